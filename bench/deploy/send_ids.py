#!/usr/bin/env python3
"""Sends COUNT requests for /v1/health over CONNS kept-alive connections,
each with its own X-Request-Id "<prefix>-<n>", and writes the ids that were
answered 200 "Good" to --answered, one a line.

Every request also carries forged client-address headers, which a
correctly configured balancer replaces or drops before the service sees
them. Exits 1 when any request failed.
"""

import argparse
import http.client
import sys
import threading

FORGED = {
    "True-Client-IP": "203.0.113.7",
    "X-Real-IP": "192.0.2.7",
    "X-Forwarded-For": "198.51.100.7",
}


def worker(args, numbers, answered, failures, lock):
    conn = http.client.HTTPConnection(args.host, args.port, timeout=10)
    for n in numbers:
        rid = f"{args.prefix}-{n:06d}"
        try:
            conn.request("GET", "/v1/health", headers={"X-Request-Id": rid, **FORGED})
            resp = conn.getresponse()
            body = resp.read()
            ok = resp.status == 200 and body == b"Good"
        except (OSError, http.client.HTTPException) as e:
            ok = False
            body = str(e).encode()
            conn.close()
            conn = http.client.HTTPConnection(args.host, args.port, timeout=10)
        with lock:
            if ok:
                answered.append(rid)
            else:
                failures.append(f"{rid}: {body[:80]!r}")
    conn.close()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=6000)
    p.add_argument("--conns", type=int, default=16)
    p.add_argument("--prefix", default="deploy")
    p.add_argument("--answered", required=True, help="file for the answered ids")
    args = p.parse_args()

    answered, failures, lock = [], [], threading.Lock()
    threads = [
        threading.Thread(target=worker,
                         args=(args, range(i, args.count, args.conns), answered, failures, lock))
        for i in range(args.conns)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(args.answered, "w") as out:
        out.writelines(rid + "\n" for rid in sorted(answered))
    print(f"sent {args.count} answered {len(answered)} failed {len(failures)}")
    for f in failures[:5]:
        print("  failed:", f, file=sys.stderr)
    sys.exit(1 if failures or len(answered) != args.count else 0)


if __name__ == "__main__":
    main()
