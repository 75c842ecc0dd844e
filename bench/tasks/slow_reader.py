#!/usr/bin/env python3
"""One client that asks for a long answer and reads it 1 byte at a time.

    slow_reader.py PORT [PATH] [SECONDS] [INTERVAL_MS]

With a small receive buffer, the server's writes soon find the socket full,
so its handler has to wait for this reader. Reads one byte every
INTERVAL_MS (10) for SECONDS (5), then closes, and prints one line:
"slow_reader: read N bytes in S s, status LINE".
"""
import socket
import sys
import time


def main():
    port = int(sys.argv[1])
    path = sys.argv[2] if len(sys.argv) > 2 else "/bench/stream"
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    interval = (float(sys.argv[4]) if len(sys.argv) > 4 else 10.0) / 1000.0

    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Before connecting, so the advertised window stays small as well.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())

    got = bytearray()
    start = time.monotonic()
    deadline = start + seconds
    next_read = start
    while time.monotonic() < deadline:
        b = s.recv(1)
        if not b:
            break
        got += b
        next_read += interval
        pause = next_read - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    elapsed = time.monotonic() - start
    s.close()
    status = bytes(got).split(b"\r\n", 1)[0].decode("latin-1")
    print(f"slow_reader: read {len(got)} bytes in {elapsed:.1f} s, status {status!r}")


if __name__ == "__main__":
    main()
