#!/usr/bin/env python3
"""Turns the raw CSV of bench/http/run.sh into Markdown tables.

  summarise.py RESULTS.csv [PLOT.dat]   throughput: medians over rounds and
                                        api/nginx ratios, and the data the
                                        plot is drawn from
  summarise.py --idle RESULTS.csv       idle connections
"""

import csv
import statistics
import sys
from collections import defaultdict

# "base" is a second api binary (BENCH_API_BASE), such as an older build.
SERVERS = ("api", "base", "nginx")


def latency(us):
    return f"{us:.0f} µs" if us < 1000 else f"{us / 1000:.2f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def throughput(path, dat_path):
    rows = list(csv.DictReader(open(path)))
    by = defaultdict(list)  # (server, conns) -> rows
    rounds = defaultdict(dict)  # (conns, round) -> server -> row
    for r in rows:
        by[(r["server"], int(r["conns"]))].append(r)
        rounds[(int(r["conns"]), int(r["round"]))][r["server"]] = r
    conns_list = sorted({c for _, c in by})

    def med(server, conns, key):
        return statistics.median(float(r[key]) for r in by[(server, conns)])

    def ratio(conns, key, other="nginx"):
        values = [float(p["api"][key]) / float(p[other][key])
                  for (c, _), p in rounds.items()
                  if c == conns and "api" in p and other in p and float(p[other][key]) > 0]
        return statistics.median(values) if values else float("nan")

    servers = {s for s, _ in by}

    n_rounds = len({r["round"] for r in rows})
    print(f"Medians of {n_rounds} round(s); every server writes one log line per request "
          "to a file on disk.")
    print()
    print("| server | conns | req/s | p50 | p99 | CPU µs/req | server core: server / others "
          "| wrk core: wrk / others | log lines/req | errors |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for conns in conns_list:
        for server in SERVERS:
            if (server, conns) not in by:
                continue
            errors = sum(int(r["errors"]) + int(r["non2xx"]) for r in by[(server, conns)])
            print(f"| {server} | {conns} | {med(server, conns, 'rps'):,.0f} "
                  f"| {latency(med(server, conns, 'p50_us'))} "
                  f"| {latency(med(server, conns, 'p99_us'))} "
                  f"| {med(server, conns, 'cpu_us_per_req'):.2f} "
                  f"| {med(server, conns, 'server_core_pct'):.0f}% / "
                  f"{med(server, conns, 'others_core_pct'):.0f}% "
                  f"| {med(server, conns, 'wrk_core_pct'):.0f}% / "
                  f"{med(server, conns, 'others_wrk_core_pct'):.0f}% "
                  f"| {med(server, conns, 'lines_per_req'):.3f} | {errors} |")
    for other in ("base", "nginx"):
        if other not in servers or "api" not in servers:
            continue
        print()
        print(f"api ÷ {other}, measured side by side (median of the per-round ratios): "
              "above 1 is better for req/s, below 1 for CPU and p99.")
        print()
        print("| conns | req/s | CPU µs/req | p99 |")
        print("|---:|---:|---:|---:|")
        for conns in conns_list:
            print(f"| {conns} | {ratio(conns, 'rps', other):.3f} "
                  f"| {ratio(conns, 'cpu_us_per_req', other):.3f} "
                  f"| {ratio(conns, 'p99_us', other):.2f} |")

    # On a shared machine one round is often much quieter than the others:
    # show, per connection count, the round whose pair was least disturbed.
    if {"api", "nginx"} <= servers:
        least_disturbed(conns_list, rounds)
    if dat_path:
        write_plot_data(dat_path, conns_list, med, by)


def least_disturbed(conns_list, rounds):
    print()
    print("Least disturbed round per connection count (the pair with the least other load "
          "on either core):")
    print()
    print("| conns | round | others on cores, worst | api req/s | nginx req/s | api CPU µs/req "
          "| nginx CPU µs/req | api p99 | nginx p99 |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for conns in conns_list:
        pairs = [(max(float(p[s][k]) for s in ("api", "nginx")
                      for k in ("others_core_pct", "others_wrk_core_pct")), rnd, p)
                 for (c, rnd), p in rounds.items() if c == conns and "api" in p and "nginx" in p]
        if not pairs:
            continue
        worst, rnd, p = min(pairs, key=lambda t: t[0])
        a, n = p["api"], p["nginx"]
        print(f"| {conns} | {rnd} | {worst:.0f}% | {float(a['rps']):,.0f} | {float(n['rps']):,.0f} "
              f"| {float(a['cpu_us_per_req']):.2f} | {float(n['cpu_us_per_req']):.2f} "
              f"| {latency(float(a['p99_us']))} | {latency(float(n['p99_us']))} |")


# The plot compares the api with nginx; without nginx it has no rows.
def write_plot_data(dat_path, conns_list, med, by):
    with open(dat_path, "w") as out:
        out.write("# conns api_rps nginx_rps api_p99_ms nginx_p99_ms "
                  "api_cpu_us nginx_cpu_us\n")
        for conns in conns_list:
            if not all((s, conns) in by for s in ("api", "nginx")):
                continue
            out.write(f"{conns} {med('api', conns, 'rps'):.0f} "
                      f"{med('nginx', conns, 'rps'):.0f} "
                      f"{med('api', conns, 'p99_us') / 1000:.3f} "
                      f"{med('nginx', conns, 'p99_us') / 1000:.3f} "
                      f"{med('api', conns, 'cpu_us_per_req'):.2f} "
                      f"{med('nginx', conns, 'cpu_us_per_req'):.2f}\n")


def idle(path):
    rows = list(csv.DictReader(open(path)))
    held = rows[0]["held"] if rows else "?"
    print(f"| server | idle RSS (anonymous) | RSS, {int(held):,} held | KiB per held conn "
          "| held / failed / closed by server | 1 conn p50 | 1 conn p99 | 8 conns p50 "
          "| 8 conns p99 | errors |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['server']} | {mib(float(r['rss_idle_kib']))} "
              f"({mib(float(r['anon_idle_kib']))}) "
              f"| {mib(float(r['rss_held_kib']))} | {float(r['kib_per_conn']):.2f} "
              f"| {r['held']} / {r['failed']} / {r['closed_by_server']} "
              f"| {latency(float(r['c1_p50_us']))} | {latency(float(r['c1_p99_us']))} "
              f"| {latency(float(r['c8_p50_us']))} | {latency(float(r['c8_p99_us']))} "
              f"| {r['errors']} |")
    print()
    print("RSS is VmRSS; for nginx the sum of master and worker. Anonymous is RssAnon, "
          "the part that is not pages of mapped files such as shared libraries (those are "
          "shared with other processes using them). KiB per connection is "
          "the growth of the serving process (nginx: its worker) divided by the "
          "connections held. Fresh requests while they are held: wrk for 5 s on one "
          "connection (requests in sequence), then for 5 s on 8 connections.")


def main():
    args = sys.argv[1:]
    if args and args[0] == "--idle":
        idle(args[1])
    elif args:
        throughput(args[0], args[1] if len(args) > 1 else None)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
