#!/usr/bin/env bash
# System calls per request of bench_server on one database route.
#
# Starts a throw-away PostgreSQL with internal/storage/schema.sql, runs
# bench_server under `strace -c -f` (every thread) with a pool of 30 and its
# request log on disk, sends it BENCH_SECONDS of wrk load at BENCH_CONNS
# connections, stops it, and prints each system call's count per request
# (requests counted by request-log lines, start-up and shutdown included, so
# a longer run reads closer to the steady state).
#
#   bench/db/syscalls.sh                               # /bench/post, 64 connections, 5 s
#   BENCH_ROUTE=select1 BENCH_CONNS=16 bench/db/syscalls.sh
#   BENCH_SERVER=/path/to/bench_server bench/db/syscalls.sh   # another build
#
# strace slows the server several times over: the counts per request are the
# figure, not the rate. The server runs on core BENCH_SERVER_CPU (0), wrk and
# PostgreSQL on BENCH_CLIENT_CPU (1).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
# shellcheck source=bench/http/lib.sh
source "$HERE/../http/lib.sh"

ROUTE=${BENCH_ROUTE:-post}
CONNS=${BENCH_CONNS:-64}
SECS=${BENCH_SECONDS:-5}
DB_POOL=${BENCH_DB_POOL:-30}
SERVER_CPU=${BENCH_SERVER_CPU:-0}
CLIENT_CPU=${BENCH_CLIENT_CPU:-1}
BIN=$(realpath -m -- "${BENCH_SERVER:-$BENCH_BUILD_DIR/bench/tasks/bench_server}")
[[ $ROUTE =~ ^(post|select1)$ ]] || die "BENCH_ROUTE: unknown route $ROUTE (post, select1)"
command -v strace >/dev/null || die "strace is not installed"
[[ -x $BIN ]] || die "no bench_server at $BIN (build it, or set BENCH_SERVER)"

bench_init
pg_start
"$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$BENCH_DSN" \
  -f "$BENCH_REPO/internal/storage/schema.sql" >/dev/null

dir=$BENCH_TMP/ours
mkdir -p "$dir"
port=$(free_port)
(cd "$dir" && ADDR=127.0.0.1:$port DB_DSN=$BENCH_DSN DB_MAX_OPEN_CONNS=$DB_POOL \
  DB_MAX_IDLE_CONNS=$DB_POOL exec taskset -c "$SERVER_CPU" strace -c -f -o "$dir/strace.txt" \
  "$BIN" >"$dir/requests.log" 2>"$dir/process.log") &
STRACE_PID=$!
BENCH_PIDS+=("$STRACE_PID")
wait_http "$port" "$STRACE_PID" bench_server || {
  tail -n 20 "$dir/process.log" >&2
  die "bench_server did not start"
}
taskset -c "$CLIENT_CPU" wrk -t1 -c "$CONNS" -d "${SECS}s" --timeout 5s \
  "http://127.0.0.1:$port/bench/$ROUTE" >"$dir/wrk.txt" 2>&1 || true
# The server ends on TERM; strace then writes its table.
pkill -TERM -P "$STRACE_PID" 2>/dev/null || true
wait "$STRACE_PID" 2>/dev/null || true
forget_pid "$STRACE_PID"

requests=$(grep -c . "$dir/requests.log" || true)
((requests > 0)) || die "no request was logged (see $dir/process.log)"
echo "bench_server on /bench/$ROUTE at $CONNS connections: $requests requests under strace"
# Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
awk -v n="$requests" 'NF >= 5 && $1 ~ /^[0-9.]+$/ && $NF != "total" {
  printf "%-20s %8.3f per request\n", $NF, $4 / n
}' "$dir/strace.txt" | sort -k2 -rn
