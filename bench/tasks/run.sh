#!/usr/bin/env bash
# Handlers that wait, and what the rest of the server sees meanwhile.
# Starts a throw-away PostgreSQL and bench_server (the service plus /bench/
# routes that wait), then, each step bounded to a few tens of seconds:
#
#   sleep   200 connections on /bench/sleep (pg_sleep(1) through a pool of
#           30): /v1/health on other connections, p50/p99 and req/s against
#           req/s without that load; the pool's wait figures
#   user    100 connections on /bench/user (Argon2id on 2 threads): health p99
#   stream  one client reading /bench/stream (8 MiB) 1 byte per 10 ms: health p99
#   db      /bench/post and /bench/select1 at 64 connections: req/s, CPU per
#           request of the server and of PostgreSQL, the pool's wait figures
#   idle    bench/http/run.sh idle: memory per idle kept-alive connection
#
#   bench/tasks/run.sh [step...]      # default: sleep user stream db idle
#
# The server runs on core BENCH_SERVER_CPU (0); wrk, the slow reader and
# PostgreSQL on BENCH_CLIENT_CPU (1). Prints every figure with its target and
# verdict; keeps them in bench/out/tasks-<time>/summary.txt. Settings:
# BENCH_PROBE_SECONDS (8), BENCH_PROBE_CONNS (8), BENCH_DB_SECONDS (10),
# BENCH_DB_POOL (30), BENCH_NICE, BENCH_BUILD_DIR, BENCH_SERVER_BIN (a built
# bench_server to measure instead of building one), BENCH_KEEP (see ../README.md).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
# shellcheck source=bench/http/lib.sh
source "$HERE/../http/lib.sh"

# With autogroup scheduling, nice counts only inside a session; BENCH_NICE
# then also weights this script's session against the others on the machine.
if [[ -n ${BENCH_NICE:-} && -w /proc/$$/autogroup ]]; then
  echo "$BENCH_NICE" >"/proc/$$/autogroup" 2>/dev/null || true
fi

STEPS=("$@")
((${#STEPS[@]})) || STEPS=(sleep user stream db idle)
for s in "${STEPS[@]}"; do
  [[ $s =~ ^(sleep|user|stream|db|idle)$ ]] || die "unknown step: $s (sleep, user, stream, db, idle)"
done
SERVER_CPU=${BENCH_SERVER_CPU:-0}
CLIENT_CPU=${BENCH_CLIENT_CPU:-1}
PROBE_SECONDS=${BENCH_PROBE_SECONDS:-8}
PROBE_CONNS=${BENCH_PROBE_CONNS:-8}
DB_SECONDS=${BENCH_DB_SECONDS:-10}
DB_POOL=${BENCH_DB_POOL:-30}
# Absolute: the server starts from its own folder.
SERVER_BIN=$(realpath -m -- "${BENCH_SERVER_BIN:-$BENCH_BUILD_DIR/bench/tasks/bench_server}")
OUT_DIR=$BENCH_REPO/bench/out/tasks-$(date -u +%Y%m%d-%H%M%S)
CLIENT=(taskset -c "$CLIENT_CPU")
failed=0

need_server_steps() {
  local s
  for s in "${STEPS[@]}"; do [[ $s != idle ]] && return 0; done
  return 1
}

# --- figures -----------------------------------------------------------------

# figure TEXT VALUE OP TARGET UNIT: one line with the verdict, also kept in
# the summary. OP is <= or >=.
figure() {
  local text=$1 value=$2 op=$3 target=$4 unit=$5 verdict
  if [[ -z $value ]]; then
    verdict="NOT met (no figure)"
  elif awk -v v="$value" -v t="$target" -v op="$op" \
    'BEGIN { exit !((op == "<=") ? v <= t : v >= t) }'; then
    verdict=met
  else
    verdict="NOT met"
  fi
  [[ $verdict == met ]] || failed=1
  printf '%-58s %10s %-4s (target %s %s %s): %s\n' "$text" "$value" "$unit" "$op" "$target" \
    "$unit" "$verdict" | tee -a "$OUT_DIR/summary.txt"
}

# note TEXT: a figure without a target.
note() { echo "$*" | tee -a "$OUT_DIR/summary.txt"; }

ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }

# --- the server and its load -------------------------------------------------

server_start() {
  local dir=$BENCH_TMP/server port
  mkdir -p "$dir"
  port=$(free_port)
  (cd "$dir" && ADDR=127.0.0.1:$port DB_DSN=$BENCH_DSN DB_MAX_OPEN_CONNS=$DB_POOL \
    DB_MAX_IDLE_CONNS=$DB_POOL exec "${BENCH_PRIO[@]}" taskset -c "$SERVER_CPU" "$SERVER_BIN" \
    >"$dir/requests.log" 2>"$dir/process.log") &
  SERVER_PID=$!
  BENCH_PIDS+=("$SERVER_PID")
  if ! wait_http "$port" "$SERVER_PID" bench_server; then
    tail -n 20 "$dir/process.log" >&2
    die "bench_server did not start"
  fi
  PORT=$port
  URL=http://127.0.0.1:$PORT
  say "$(grep -m1 'listening on' "$dir/process.log" | sed 's/^.*bench_server: //'), pid $SERVER_PID"
}

# wrk_run NAME CONNS SECONDS PATH [TIMEOUT]: in the foreground; sets R_REQS,
# R_RPS, R_P50, R_P99 (µs), R_ERR.
wrk_run() {
  local name=$1 conns=$2 secs=$3 path=$4 timeout=${5:-2s} line
  "${BENCH_PRIO[@]}" "${CLIENT[@]}" wrk -t1 -c "$conns" -d "${secs}s" --timeout "$timeout" \
    -s "$BENCH_REPO/bench/http/report.lua" "$URL$path" >"$OUT_DIR/wrk-$name.txt" 2>&1 || true
  line=$(grep -m1 '^RESULT ' "$OUT_DIR/wrk-$name.txt" || true)
  R_REQS=$(sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$line")
  local dur
  dur=$(sed -n 's/.* duration_us=\([0-9]*\).*/\1/p' <<<"$line")
  R_P50=$(sed -n 's/.* p50_us=\([0-9]*\).*/\1/p' <<<"$line")
  R_P99=$(sed -n 's/.* p99_us=\([0-9]*\).*/\1/p' <<<"$line")
  R_ERR=$(sed -n 's/.* errors=\([0-9]*\) non2xx=\([0-9]*\).*/\1 errors, \2 non-2xx/p' <<<"$line")
  R_RPS=""
  [[ -n $dur && $dur -gt 0 ]] && R_RPS=$(awk -v n="$R_REQS" -v d="$dur" 'BEGIN { printf "%.0f", n * 1e6 / d }')
  return 0
}

# load_start NAME CONNS SECONDS PATH: wrk in the background, long timeout
# since these requests queue on purpose; sets LOAD_PID.
load_start() {
  local name=$1 conns=$2 secs=$3 path=$4
  "${BENCH_PRIO[@]}" "${CLIENT[@]}" wrk -t1 -c "$conns" -d "${secs}s" --timeout 30s \
    -s "$BENCH_REPO/bench/http/report.lua" "$URL$path" >"$OUT_DIR/wrk-$name.txt" 2>&1 &
  LOAD_PID=$!
  BENCH_PIDS+=("$LOAD_PID")
}

load_wait() {
  wait "$LOAD_PID" 2>/dev/null || true
  forget_pid "$LOAD_PID"
  local line
  line=$(grep -m1 '^RESULT ' "$OUT_DIR/wrk-$1.txt" || true)
  L_REQS=$(sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$line")
  L_P50=$(sed -n 's/.* p50_us=\([0-9]*\).*/\1/p' <<<"$line")
  L_ERR=$(sed -n 's/.* errors=\([0-9]*\) non2xx=\([0-9]*\).*/\1 errors, \2 non-2xx/p' <<<"$line")
}

stats() { curl -fsS --max-time 2 "$URL/bench/stats" 2>/dev/null || echo "unavailable"; }
stat_field() { sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p" <<<"$2"; }

# Requests abandoned by a load that ended still run to their end (a queued
# pg_sleep, a hash): waits until the pool is back to idle, at most 30 s.
wait_drained() {
  local i s
  for ((i = 0; i < 300; i++)); do
    s=$(stats)
    [[ $(stat_field inUse "$s") == 0 ]] && return 0
    sleep 0.1
  done
  say "the pool still has connections in use after 30 s: $s"
}

# Abandoned hashes also run on after their clients left, on the server's
# own threads: waits until the server is near idle, at most 60 s.
wait_quiet() {
  local i t0 t1
  for ((i = 0; i < 120; i++)); do
    t0=$(cpu_ticks "$SERVER_PID") || return 0
    sleep 0.5
    t1=$(cpu_ticks "$SERVER_PID") || return 0
    ((t1 - t0 <= CLK_TCK / 20)) && return 0
  done
  say "bench_server still busy after 60 s"
}

# A server that died in a step is reported and replaced for the next one.
check_server() {
  kill -0 "$SERVER_PID" 2>/dev/null && return 0
  local status=0
  wait "$SERVER_PID" 2>/dev/null || status=$?
  forget_pid "$SERVER_PID"
  figure "bench_server still running after: $1 (exit status $status)" "" "<=" 0 ""
  tail -n 5 "$BENCH_TMP/server/process.log" | tee -a "$OUT_DIR/summary.txt"
  mv "$BENCH_TMP/server" "$BENCH_TMP/server-died-$(date +%s)"
  server_start
}

# Ticks core N was busy and the server's ticks, before a measured span.
span_start() {
  SPAN_CORE=$(core_busy_ticks "$SERVER_CPU")
  SPAN_SERVER=$(cpu_ticks "$SERVER_PID" 2>/dev/null || echo 0)
  SPAN_T0=$(date +%s%N)
}

# Prints "server X%, others Y%" for the server's core since span_start.
span_load() {
  local core server elapsed_ticks
  core=$(($(core_busy_ticks "$SERVER_CPU") - SPAN_CORE))
  server=$(($(cpu_ticks "$SERVER_PID" 2>/dev/null || echo "$SPAN_SERVER") - SPAN_SERVER))
  elapsed_ticks=$(awk -v t0="$SPAN_T0" -v t1="$(date +%s%N)" -v hz="$CLK_TCK" \
    'BEGIN { printf "%.0f", (t1 - t0) / 1e9 * hz }')
  awk -v c="$core" -v s="$server" -v e="$elapsed_ticks" -v cpu="$SERVER_CPU" 'BEGIN {
    o = c - s; if (o < 0) o = 0
    printf "core %s: server %.0f%%, others %.0f%%", cpu, 100 * s / e, 100 * o / e }'
}

# The baseline: health alone.
BASE_RPS=""
baseline() {
  [[ -n $BASE_RPS ]] && return 0
  wrk_run health-warmup "$PROBE_CONNS" 1 /v1/health
  span_start
  wrk_run health-alone "$PROBE_CONNS" "$PROBE_SECONDS" /v1/health
  BASE_RPS=$R_RPS
  note "health alone, $PROBE_CONNS conns, ${PROBE_SECONDS}s: $R_RPS req/s, p50 $(ms "$R_P50") ms," \
    "p99 $(ms "$R_P99") ms, $R_ERR ($(span_load))"
}

# probe NAME: health on other connections while a load runs.
probe() {
  span_start
  wrk_run "health-$1" "$PROBE_CONNS" "$PROBE_SECONDS" /v1/health
  PROBE_LOAD=$(span_load)
  note "health during $1, $PROBE_CONNS conns, ${PROBE_SECONDS}s: $R_RPS req/s, p50" \
    "$(ms "$R_P50") ms, p99 $(ms "$R_P99") ms, $R_ERR ($PROBE_LOAD)"
}

# --- steps -------------------------------------------------------------------

step_sleep() {
  note ""
  note "== 200 concurrent /bench/sleep (SELECT pg_sleep(1), pool of $DB_POOL)"
  baseline
  local before after during secs=$((PROBE_SECONDS + 4))
  before=$(stats)
  load_start sleep 200 "$secs" /bench/sleep
  sleep 2
  during=$(stats)
  probe sleep
  load_wait sleep
  after=$(stats)
  figure "health p99 during 200 waiting /bench/sleep" "$(ms "$R_P99")" "<=" 5 ms
  figure "health req/s during it, % of health alone" \
    "$(awk -v a="$R_RPS" -v b="$BASE_RPS" 'BEGIN { if (b > 0) printf "%.1f", 100 * a / b }')" ">=" 90 "%"
  note "  /bench/sleep answered: $L_REQS in ${secs}s (median $(ms "${L_P50:-0}") ms), $L_ERR;" \
    "the pool can finish at most $DB_POOL per second"
  note "  pool during the load: $during"
  note "  waitCount over the step: $(($(stat_field waitCount "$after") - $(stat_field waitCount "$before")))"
  wait_drained
}

step_user() {
  note ""
  note "== 100 concurrent /bench/user (Argon2id on 2 threads, then INSERT)"
  baseline
  local secs=$((PROBE_SECONDS + 4))
  load_start user 100 "$secs" /bench/user
  sleep 2
  probe user
  load_wait user
  figure "health p99 during 100 /bench/user" "$(ms "$R_P99")" "<=" 5 ms
  note "  /bench/user answered: $L_REQS in ${secs}s, $L_ERR"
  wait_drained
  wait_quiet
}

step_stream() {
  note ""
  note "== one client reading /bench/stream (8 MiB) 1 byte per 10 ms"
  baseline
  local secs=$((PROBE_SECONDS + 2)) reader_pid
  "${CLIENT[@]}" python3 "$HERE/slow_reader.py" "$PORT" /bench/stream "$secs" 10 \
    >"$OUT_DIR/slow-reader.txt" 2>&1 &
  reader_pid=$!
  BENCH_PIDS+=("$reader_pid")
  sleep 1
  probe stream
  wait "$reader_pid" 2>/dev/null || true
  forget_pid "$reader_pid"
  figure "health p99 with a reader at 1 byte per 10 ms" "$(ms "$R_P99")" "<=" 5 ms
  note "  $(cat "$OUT_DIR/slow-reader.txt")"
}

db_run() { # name path
  local name=$1 path=$2 s0 s1 pg0 pg1 srv0 srv1
  wrk_run "$name-warmup" 64 1 "$path"
  kill -0 "$SERVER_PID" 2>/dev/null || {
    note "$path, 64 conns: bench_server died during the one-second warm-up"
    DB_ERR="1 0 0"
    return 0
  }
  s0=$(stats)
  srv0=$(cpu_ticks "$SERVER_PID")
  pg0=$(pg_ticks)
  span_start
  wrk_run "$name" 64 "$DB_SECONDS" "$path"
  local load
  load=$(span_load)
  srv1=$(cpu_ticks "$SERVER_PID" 2>/dev/null || true)
  if [[ -z $srv1 ]]; then
    note "$path, 64 conns: bench_server died during the run (after $R_REQS requests); see below"
    DB_ERR="1 0 0"
    return 0
  fi
  pg1=$(pg_ticks)
  s1=$(stats)
  local us_server us_backends us_pg
  us_server=$(awk -v t=$((srv1 - srv0)) -v n="$R_REQS" -v hz="$CLK_TCK" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  us_backends=$(awk -v t="$(pg_delta "$pg0" "$pg1" 1)" -v n="$R_REQS" -v hz="$CLK_TCK" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  us_pg=$(awk -v t="$(pg_delta "$pg0" "$pg1" all)" -v n="$R_REQS" -v hz="$CLK_TCK" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  note "$path, 64 conns, ${DB_SECONDS}s: $R_RPS req/s, p50 $(ms "$R_P50") ms, p99 $(ms "$R_P99") ms, $R_ERR"
  note "  CPU per request: server $us_server µs, PostgreSQL backends $us_backends µs" \
    "(all PostgreSQL processes $us_pg µs); $load"
  note "  pool after: $s1; callers that waited for a connection during the run:" \
    "$(($(stat_field waitCount "$s1") - $(stat_field waitCount "$s0")))"
  DB_ERR=$R_ERR
}

# db_tries NAME PATH: a run in which the server died is reported, and taken
# again on a fresh server, up to three times.
db_tries() {
  local try
  for try in 1 2 3; do
    db_run "$1" "$2"
    kill -0 "$SERVER_PID" 2>/dev/null && break
    check_server "$2 at 64 connections, attempt $try"
  done
  figure "$2 errors" "$(awk '{ print $1 + $3 }' <<<"$DB_ERR")" "<=" 0 ""
}

step_db() {
  note ""
  note "== database-backed throughput (pool of $DB_POOL; PostgreSQL on core $CLIENT_CPU with wrk)"
  db_tries post /bench/post
  db_tries select1 /bench/select1
}

step_idle() {
  note ""
  note "== 10,000 idle kept-alive connections (bench/http/run.sh idle)"
  "$BENCH_REPO/bench/http/run.sh" idle >"$OUT_DIR/idle.txt" 2>&1 || true
  local csv=$BENCH_REPO/bench/out/idle-latest/results.csv kib
  kib=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $col["server"] == "api" { print $col["kib_per_conn"] }' "$csv" 2>/dev/null || true)
  figure "memory per idle kept-alive connection (api)" "$kib" "<=" 2 KiB
  [[ -f $BENCH_REPO/bench/out/idle-latest/summary.md ]] &&
    sed -n '/^| api /p' "$BENCH_REPO/bench/out/idle-latest/summary.md" | tee -a "$OUT_DIR/summary.txt"
}

# --- main --------------------------------------------------------------------

mkdir -p "$OUT_DIR"
ln -sfn "$(basename "$OUT_DIR")" "$BENCH_REPO/bench/out/tasks-latest"
need_packages wrk curl
if need_server_steps; then
  bench_init
  raise_nofile 4096
  if [[ -z ${BENCH_SERVER_BIN:-} ]]; then
    "$BENCH_REPO/scripts/deps.sh"
    say "building bench_server (Release) in $BENCH_BUILD_DIR"
    cmake -S "$BENCH_REPO" -B "$BENCH_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DAPI_BENCHMARKS=ON >/dev/null
    ninja -C "$BENCH_BUILD_DIR" -j "${BENCH_JOBS:-2}" bench_server >/dev/null ||
      ninja -C "$BENCH_BUILD_DIR" -j 1 bench_server
  fi
  [[ -x $SERVER_BIN ]] || die "no bench_server at $SERVER_BIN"
  pg_start
  "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$BENCH_DSN" \
    -f "$BENCH_REPO/internal/storage/schema.sql" >/dev/null
  # Backends are forked from the postmaster and keep its affinity.
  taskset -a -p -c "$CLIENT_CPU" "$(head -n 1 "$PG_DIR/data/postmaster.pid")" >/dev/null
  server_start
fi

{
  echo "bench/tasks/run.sh, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$BENCH_REPO" rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "server on core $SERVER_CPU; wrk, the slow reader and PostgreSQL on core $CLIENT_CPU${BENCH_NICE:+; nice $BENCH_NICE}"
  echo "a shared machine: other jobs may run on both cores; the 'others' share of the server's core is shown with each probe"
} | tee "$OUT_DIR/summary.txt"

with_idle=0
for s in "${STEPS[@]}"; do
  case $s in
    sleep | user | stream | db)
      "step_$s"
      check_server "$s"
      ;;
    idle) with_idle=1 ;;
  esac
done
if need_server_steps; then
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    note "bench_server is no longer running"
    failed=1
  fi
  # The idle step starts servers of its own; nothing of ours may run beside it.
  stop_pid "$SERVER_PID"
  pg_stop
fi
((with_idle)) && step_idle
note ""
note "summary: $OUT_DIR/summary.txt"
exit "$failed"
