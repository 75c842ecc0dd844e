#!/usr/bin/env python3
"""Opens many kept-alive connections to a loopback HTTP server, sends one
GET on each, reads the answer, then holds them all open until SIGTERM,
SIGINT or end of standard input.

Prints "held N failed F seconds S" once every connection has been answered
(or has failed), and on exit "closed_by_server C held_at_exit H".
"""

import argparse
import errno
import selectors
import signal
import socket
import sys
import time


class Conn:
    __slots__ = ("sock", "state", "out", "inbox")

    def __init__(self, sock):
        self.sock = sock
        self.state = "connecting"  # -> sending -> reading -> held | failed
        self.out = b""
        self.inbox = b""


def answer_complete(inbox):
    """Returns None while the answer is incomplete, else its status code."""
    head_end = inbox.find(b"\r\n\r\n")
    if head_end < 0:
        return None
    head = inbox[:head_end].decode("latin-1").split("\r\n")
    try:
        status = int(head[0].split(" ")[1])
    except (IndexError, ValueError):
        return -1
    length = 0
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if len(inbox) < head_end + 4 + length:
        return None
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--path", default="/v1/health")
    parser.add_argument("--in-flight", type=int, default=256,
                        help="connections being set up at once")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds to get every answer")
    args = parser.parse_args()

    request = (f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
               "User-Agent: holder\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    stop = False

    def on_signal(signum, frame):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    started = time.monotonic()
    opened = 0
    busy = 0
    held = []
    failed = 0
    closed = 0

    def still_open(c):
        """Reads from a held socket; closes it and says False when the server did."""
        try:
            data = c.sock.recv(4096)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        if data:
            return True
        sel.unregister(c.sock)
        c.sock.close()
        c.state = "closed"
        return False

    def fail(c):
        nonlocal busy, failed
        sel.unregister(c.sock)
        c.sock.close()
        c.state = "failed"
        busy -= 1
        failed += 1

    while (opened < args.count or busy > 0) and not stop:
        while opened < args.count and busy < args.in_flight:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex((args.host, args.port))
            c = Conn(s)
            opened += 1
            busy += 1
            if err not in (0, errno.EINPROGRESS):
                sel.register(s, selectors.EVENT_WRITE, c)
                fail(c)
                continue
            sel.register(s, selectors.EVENT_WRITE, c)
        if time.monotonic() - started > args.timeout:
            for key in list(sel.get_map().values()):
                c = key.data
                if c.state not in ("held", "closed"):
                    fail(c)
            break
        for key, events in sel.select(timeout=0.5):
            c = key.data
            if c.state == "held":
                if not still_open(c):
                    closed += 1
                continue
            if c.state == "connecting":
                if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    fail(c)
                    continue
                c.state = "sending"
                c.out = request
            if c.state == "sending":
                try:
                    n = c.sock.send(c.out)
                except OSError:
                    fail(c)
                    continue
                c.out = c.out[n:]
                if not c.out:
                    c.state = "reading"
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                continue
            if c.state == "reading":
                try:
                    data = c.sock.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    fail(c)
                    continue
                if not data:
                    fail(c)
                    continue
                c.inbox += data
                status = answer_complete(c.inbox)
                if status is None:
                    continue
                if status != 200:
                    fail(c)
                    continue
                c.state = "held"
                c.inbox = b""
                busy -= 1
                held.append(c)

    print(f"held {len(held) - closed} failed {failed} seconds {time.monotonic() - started:.2f}",
          flush=True)

    # Hold: every held socket stays registered for reading, so a server
    # that closes one is noticed; standard input ending also stops us.
    try:
        sel.register(sys.stdin, selectors.EVENT_READ, None)
    except (ValueError, PermissionError, OSError):
        pass  # not a pollable stdin (e.g. /dev/null): signals only
    while not stop:
        for key, events in sel.select(timeout=0.5):
            if key.data is None:
                if not sys.stdin.buffer.read1(4096):
                    stop = True
                continue
            if not still_open(key.data):
                closed += 1
    print(f"closed_by_server {closed} held_at_exit {len(held) - closed}", flush=True)


if __name__ == "__main__":
    main()
