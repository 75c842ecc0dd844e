#!/usr/bin/env python3
"""Prints the figures of bench/db/run.sh: ours (bench_server) against the Go peer.

  summarise.py --header              the column heads of the per-run lines
  summarise.py --row CSV_ROW         one run as a line under them
  summarise.py --round N RESULTS.csv ours / go for each route and connection
                                     count of round N
  summarise.py RESULTS.csv           Markdown: medians over the rounds and the
                                     medians of the per-round ratios
"""

import csv
import io
import statistics
import sys
from collections import defaultdict

COLUMNS = ("round,server,route,conns,seconds,requests,rps,p50_us,p99_us,errors,non2xx,"
           "server_us_per_req,pg_backends_us_per_req,pg_all_us_per_req,log_lines_per_req,"
           "server_core_pct,server_core_others_pct,client_core_others_pct").split(",")

# Ratios ours / go; what "better" means for each.
RATIOS = (("rps", "req/s", "above 1: ours answers more"),
          ("server_us_per_req", "server CPU/req", "below 1: ours spends less"),
          ("pg_backends_us_per_req", "PostgreSQL CPU/req", "below 1: PostgreSQL spends less on ours"),
          ("p99_us", "p99", "below 1: ours is faster"))


def latency(us):
    us = float(us)
    return f"{us:.0f} µs" if us < 1000 else f"{us / 1000:.2f} ms"


def row_line(r):
    return (f"{r['server']:<5} /bench/{r['route']:<8} {int(r['conns']):>5} {float(r['rps']):>9,.0f}"
            f" {latency(r['p50_us']):>9} {latency(r['p99_us']):>9}"
            f" {float(r['server_us_per_req']):>9.1f} {float(r['pg_backends_us_per_req']):>9.1f}"
            f" ({float(r['pg_all_us_per_req']):>6.1f})"
            f" {float(r['log_lines_per_req']):>7.3f} {int(r['errors']) + int(r['non2xx']):>6}"
            f"  {float(r['server_core_pct']):>3.0f}% / {float(r['server_core_others_pct']):>2.0f}%"
            f"  {float(r['client_core_others_pct']):>3.0f}%")


HEADER = ("server route           conns     req/s       p50       p99  server µs"
          "  PG µs/req (all PG)  lines/req errors  core 0: server/others  core 1: others")


def read(path):
    with open(path) as f:
        return list(csv.DictReader(f))


def pairs(rows):
    """(route, conns) -> round -> {server: row}"""
    by = defaultdict(lambda: defaultdict(dict))
    for r in rows:
        by[(r["route"], int(r["conns"]))][int(r["round"])][r["server"]] = r
    return by


def ratio(pair, key):
    go = float(pair["go"][key])
    return float(pair["ours"][key]) / go if go > 0 else float("nan")


def round_ratios(path, n):
    lines = []
    for (route, conns), rounds in sorted(pairs(read(path)).items()):
        pair = rounds.get(n, {})
        if "ours" not in pair or "go" not in pair:
            continue
        figures = ", ".join(f"{label} {ratio(pair, key):.2f}" for key, label, _ in RATIOS)
        lines.append(f"  ours ÷ go  /bench/{route:<8} {conns:>3} conns: {figures}")
    return "\n".join(lines)


def markdown(path):
    rows = read(path)
    by = defaultdict(list)
    for r in rows:
        by[(r["route"], int(r["conns"]), r["server"])].append(r)
    rounds = max((int(r["round"]) for r in rows), default=0)
    out = [f"Medians of {rounds} rounds:", "",
           "| server | route | conns | req/s | p50 | p99 | server CPU µs/req | PostgreSQL backends "
           "CPU µs/req (all PostgreSQL) | log lines/req | errors | core 0: server / others "
           "| core 1: others |",
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]

    def med(group, key):
        return statistics.median(float(r[key]) for r in group)

    for (route, conns, server), group in sorted(by.items(), key=lambda kv: (kv[0][0], -kv[0][1],
                                                                            kv[0][2] != "ours")):
        errors = sum(int(r["errors"]) + int(r["non2xx"]) for r in group)
        out.append(
            f"| {server} | `/bench/{route}` | {conns} | {med(group, 'rps'):,.0f} "
            f"| {latency(med(group, 'p50_us'))} | {latency(med(group, 'p99_us'))} "
            f"| {med(group, 'server_us_per_req'):.1f} | {med(group, 'pg_backends_us_per_req'):.1f} "
            f"({med(group, 'pg_all_us_per_req'):.1f}) | {med(group, 'log_lines_per_req'):.3f} "
            f"| {errors} | {med(group, 'server_core_pct'):.0f}% / "
            f"{med(group, 'server_core_others_pct'):.0f}% | {med(group, 'client_core_others_pct'):.0f}% |")

    out += ["", "ours ÷ go, median of the per-round ratios (per round in brackets); "
            + "; ".join(f"{label}: {meaning}" for _, label, meaning in RATIOS) + ":", "",
            "| route | conns | " + " | ".join(label for _, label, _ in RATIOS) + " |",
            "|---|---:|" + "---:|" * len(RATIOS)]
    for (route, conns), by_round in sorted(pairs(rows).items(), key=lambda kv: (kv[0][0],
                                                                               -kv[0][1])):
        complete = [p for _, p in sorted(by_round.items()) if "ours" in p and "go" in p]
        if not complete:
            continue
        cells = []
        for key, _, _ in RATIOS:
            values = [ratio(p, key) for p in complete]
            cells.append(f"**{statistics.median(values):.2f}** "
                         f"({', '.join(f'{v:.2f}' for v in values)})")
        out.append(f"| `/bench/{route}` | {conns} | " + " | ".join(cells) + " |")
    return "\n".join(out)


def main(argv):
    if argv[1:2] == ["--header"]:
        print(HEADER)
    elif argv[1:2] == ["--row"] and len(argv) == 3:
        print(row_line(next(csv.DictReader(io.StringIO(argv[2]), fieldnames=COLUMNS))))
    elif argv[1:2] == ["--round"] and len(argv) == 4:
        print(round_ratios(argv[3], int(argv[2])))
    elif len(argv) == 2:
        print(markdown(argv[1]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
