#!/usr/bin/env python3
"""Prints the figures of bench/db/run.sh: ours (bench_server for the /bench/
routes, api-example for the posts routes) against the Go peer.

  summarise.py --header              the column heads of the per-run lines
  summarise.py --row CSV_ROW         one run as a line under them
  summarise.py --round N RESULTS.csv ours / go for each route and connection
                                     count of round N, and the posts routes'
                                     targets
  summarise.py RESULTS.csv           Markdown: medians over the rounds, the
                                     medians of the per-round ratios and the
                                     posts routes' targets on those medians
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

# What each route asks of the server.
LABELS = {"post": "GET /bench/post", "select1": "GET /bench/select1",
          "posts-create": "POST /v1/posts", "posts-get": "GET /v1/posts/{id}"}

# The posts routes' targets at 64 connections: ours answers at least 1.2 times
# the peer's requests per second, spends at most 0.7 times its server CPU per
# request, and costs PostgreSQL at most as much per request.
TARGET_ROUTES = ("posts-create", "posts-get")
TARGET_CONNS = 64
TARGETS = (("rps", "req/s", ">=", 1.2),
           ("server_us_per_req", "server CPU/req", "<=", 0.7),
           ("pg_backends_us_per_req", "PostgreSQL CPU/req", "<=", 1.0))


def label(route):
    return LABELS.get(route, route)


def target_cells(value_of):
    """[(ratio, met)] for each target; value_of(key) is the ratio ours / go."""
    cells = []
    for key, _, op, bound in TARGETS:
        v = value_of(key)
        cells.append((v, v >= bound if op == ">=" else v <= bound))
    return cells


def target_line(cells):
    return "; ".join(f"{name} {v:.3f} {'≥' if op == '>=' else '≤'} {bound} "
                     f"{'met' if met else 'NOT met'}"
                     for (_, name, op, bound), (v, met) in zip(TARGETS, cells))


def latency(us):
    us = float(us)
    return f"{us:.0f} µs" if us < 1000 else f"{us / 1000:.2f} ms"


def row_line(r):
    return (f"{r['server']:<5} {label(r['route']):<19} {int(r['conns']):>5} {float(r['rps']):>9,.0f}"
            f" {latency(r['p50_us']):>9} {latency(r['p99_us']):>9}"
            f" {float(r['server_us_per_req']):>9.1f} {float(r['pg_backends_us_per_req']):>9.1f}"
            f" ({float(r['pg_all_us_per_req']):>6.1f})"
            f" {float(r['log_lines_per_req']):>7.3f} {int(r['errors']) + int(r['non2xx']):>6}"
            f"  {float(r['server_core_pct']):>3.0f}% / {float(r['server_core_others_pct']):>2.0f}%"
            f"  {float(r['client_core_others_pct']):>3.0f}%")


HEADER = ("server route                conns     req/s       p50       p99  server µs"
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
        figures = ", ".join(f"{name} {ratio(pair, key):.2f}" for key, name, _ in RATIOS)
        lines.append(f"  ours ÷ go  {label(route):<19} {conns:>3} conns: {figures}")
        if route in TARGET_ROUTES and conns == TARGET_CONNS:
            cells = target_cells(lambda key: ratio(pair, key))
            lines.append(f"  target     {label(route):<19} {conns:>3} conns: "
                         + target_line(cells))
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
            f"| {server} | `{label(route)}` | {conns} | {med(group, 'rps'):,.0f} "
            f"| {latency(med(group, 'p50_us'))} | {latency(med(group, 'p99_us'))} "
            f"| {med(group, 'server_us_per_req'):.1f} | {med(group, 'pg_backends_us_per_req'):.1f} "
            f"({med(group, 'pg_all_us_per_req'):.1f}) | {med(group, 'log_lines_per_req'):.3f} "
            f"| {errors} | {med(group, 'server_core_pct'):.0f}% / "
            f"{med(group, 'server_core_others_pct'):.0f}% | {med(group, 'client_core_others_pct'):.0f}% |")

    out += ["", "ours ÷ go, median of the per-round ratios (per round in brackets); "
            + "; ".join(f"{name}: {meaning}" for _, name, meaning in RATIOS) + ":", "",
            "| route | conns | " + " | ".join(name for _, name, _ in RATIOS) + " |",
            "|---|---:|" + "---:|" * len(RATIOS)]
    targets = []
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
        out.append(f"| `{label(route)}` | {conns} | " + " | ".join(cells) + " |")
        if route in TARGET_ROUTES and conns == TARGET_CONNS:
            cells = target_cells(lambda key: statistics.median(ratio(p, key) for p in complete))
            targets.append(f"| `{label(route)}` | " + " | ".join(
                f"{v:.3f} {'met' if met else '**NOT met**'}" for v, met in cells) + " |")
    if out[-1].startswith("|---|---:|"):
        out[-4:] = ["", "No round has both servers: no ratios."]
    if targets:
        out += ["", f"Targets of the posts routes at {TARGET_CONNS} connections, on the medians "
                "of the per-round ratios ours ÷ go:", "",
                "| route | " + " | ".join(f"{name} {'≥' if op == '>=' else '≤'} {bound}"
                                         for _, name, op, bound in TARGETS) + " |",
                "|---|" + "---|" * len(TARGETS)] + targets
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
