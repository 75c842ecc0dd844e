#!/usr/bin/env bash
# HTTP benchmark of the api against nginx answering the same bytes, one
# server at a time on one pinned core, wrk on the other.
#
#   bench/http/run.sh [throughput]   req/s, p50, p99 and CPU µs per request
#                                    at 1, 64 and 1024 connections
#   bench/http/run.sh idle           memory per idle kept-alive connection
#                                    (10,000 held) and latency meanwhile
#   bench/http/run.sh plot [DIR [PNG]]
#                                    plot a throughput run's results
#                                    (default: bench/out/http-latest into
#                                    docs/performance.png)
#
# Settings (environment):
#   BENCH_SECONDS=10      length of one measured wrk run
#   BENCH_ROUNDS=3        rounds; each measures every server at every count
#   BENCH_CONNS="1 64 1024"
#   BENCH_WARMUP=1        seconds of unmeasured load after each start
#   BENCH_SERVER_CPU=0    core of the server under test
#   BENCH_CLIENT_CPU=1    core of wrk (and of the idle-connection holder)
#   BENCH_IDLE_CONNS=10000
#   BENCH_NICE=-10        run servers and wrk at that nice level (root):
#                         steadier figures on a busy machine; off by default
#   BENCH_KEEP=1          keep the work folder (logs, configs) in /var/tmp
#   BENCH_API_BASE=PATH   a second api binary (say, a build of an older
#                         commit), measured as server "base" beside the
#                         api, with api ÷ base ratios
#   BENCH_SERVERS         servers measured, in the order of odd rounds
#                         (even rounds reverse it): default "api nginx",
#                         "api base nginx" with BENCH_API_BASE
#
# Results go to bench/out/http-<time>/ (results.csv, summary.md, the wrk
# outputs, performance.png) and bench/out/idle-<time>/; bench/out/http-latest
# and bench/out/idle-latest point to the newest.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
# shellcheck source=bench/http/lib.sh
source "$HERE/lib.sh"

DURATION=${BENCH_SECONDS:-10}
ROUNDS=${BENCH_ROUNDS:-3}
CONNS=${BENCH_CONNS:-"1 64 1024"}
WARMUP=${BENCH_WARMUP:-1}
SERVER_CPU=${BENCH_SERVER_CPU:-0}
CLIENT_CPU=${BENCH_CLIENT_CPU:-1}
IDLE_CONNS=${BENCH_IDLE_CONNS:-10000}
API_BASE=${BENCH_API_BASE:-}
if [[ -n $API_BASE ]]; then
  [[ -x $API_BASE ]] || die "BENCH_API_BASE: $API_BASE is not an executable"
  SERVERS=${BENCH_SERVERS:-"api base nginx"}
else
  SERVERS=${BENCH_SERVERS:-"api nginx"}
fi
OUT_ROOT=$BENCH_REPO/bench/out

setup() {
  need_packages wrk gnuplot-nox curl python3 procps util-linux iproute2
  need_nginx
  build_api
  raise_nofile 65536
  bench_init
  pg_start
}

new_out_dir() { # kind
  local dir
  dir=$OUT_ROOT/$1-$(date +%Y%m%d-%H%M%S)
  mkdir -p "$dir"
  ln -sfn "$(basename "$dir")" "$OUT_ROOT/$1-latest"
  echo "$dir"
}

describe_machine() {
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit: $(git -C "$BENCH_REPO" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    git -C "$BENCH_REPO" diff --quiet HEAD -- internal cmd 2>/dev/null || echo ' (+ local changes)'
  )"
  echo "cpu: $(nproc) x $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
  echo "kernel: $(uname -r)"
  echo "nginx: $("$NGINX_BIN" -v 2>&1 | sed 's/.*version: //')"
  echo "wrk: $(wrk -v 2>&1 | head -n 1 | awk '{ print $2 }')"
  echo "server on core $SERVER_CPU, wrk on core $CLIENT_CPU (taskset)${BENCH_NICE:+, nice $BENCH_NICE}"
  if [[ -n $API_BASE ]]; then
    echo "base: $API_BASE (commit $(git -C "$(dirname "$API_BASE")" rev-parse --short HEAD 2>/dev/null || echo unknown))"
  fi
}

# --- one server at a time ----------------------------------------------------

# server_up KIND: starts the api or nginx on a fresh port, pinned; sets PORT,
# SERVER_PIDS (the processes whose CPU time counts) and SERVER_LOG.
server_up() {
  PORT=$(free_port)
  case $1 in
    api)
      api_start api "$PORT" "$SERVER_CPU"
      SERVER_MAIN=$API_PID
      SERVER_PIDS=("$API_PID")
      SERVER_LOG=$BENCH_TMP/api/requests.log
      ;;
    base)
      API_BIN=$API_BASE api_start base "$PORT" "$SERVER_CPU"
      SERVER_MAIN=$API_PID
      SERVER_PIDS=("$API_PID")
      SERVER_LOG=$BENCH_TMP/base/requests.log
      ;;
    nginx)
      NGINX_CPU=$SERVER_CPU nginx_start nginx "$PORT" nginx_health_conf
      SERVER_MAIN=$NGINX_PID
      SERVER_PIDS=("$NGINX_PID" "$NGINX_WORKER")
      SERVER_LOG=$BENCH_TMP/nginx/requests.log
      ;;
  esac
}

server_down() {
  stop_pid "$SERVER_MAIN"
}

server_ticks() {
  local pid sum=0
  for pid in "${SERVER_PIDS[@]}"; do
    sum=$((sum + $(cpu_ticks "$pid")))
  done
  echo "$sum"
}

server_rss() {
  local pid sum=0
  for pid in "${SERVER_PIDS[@]}"; do
    sum=$((sum + $(rss_kib "$pid")))
  done
  echo "$sum"
}

server_anon() {
  local pid sum=0
  for pid in "${SERVER_PIDS[@]}"; do
    sum=$((sum + $(anon_kib "$pid")))
  done
  echo "$sum"
}

# The last process in SERVER_PIDS serves the connections (nginx's worker).
serving_rss() {
  rss_kib "${SERVER_PIDS[-1]}"
}

wrk_run() { # conns seconds outfile
  "${BENCH_PRIO[@]}" taskset -c "$CLIENT_CPU" wrk -t1 -c "$1" -d "${2}s" --latency --timeout 5s \
    -s "$HERE/report.lua" "http://127.0.0.1:$PORT/v1/health" >"$3" 2>&1 || true
}

# Sets variable $1 to the CPU time of this shell's finished children (user
# + system) in milliseconds: taken around a wrk run it gives wrk's own CPU
# time. "times" must run in this shell, not in a $(...) subshell.
children_cpu_ms() {
  local line
  times >"$BENCH_TMP/times"
  line=$(tail -n 1 "$BENCH_TMP/times") # "0m1.234s 0m5.678s"
  printf -v "$1" '%s' "$(awk -v l="$line" 'BEGIN {
    n = split(l, t, " "); ms = 0
    for (i = 1; i <= n; i++) { split(t[i], p, "m"); sub("s", "", p[2]); ms += (p[1] * 60 + p[2]) * 1000 }
    printf "%.0f\n", ms
  }')"
}

# Reads "key=value" pairs of wrk's RESULT line (report.lua) into R_<key>.
R_requests=0 R_duration_us=0 R_p50_us=0 R_p99_us=0 R_errors=0 R_non2xx=0
read_result() { # wrk-output
  local line kv
  line=$(grep '^RESULT ' "$1" | tail -n 1) || {
    cat "$1" >&2
    die "wrk gave no result"
  }
  for kv in ${line#RESULT }; do
    printf -v "R_${kv%%=*}" '%s' "${kv#*=}"
  done
}

# --- throughput --------------------------------------------------------------

measure() { # kind conns round csv dir
  local kind=$1 conns=$2 round=$3 csv=$4 dir=$5 t0 t1 c0 c1 k0 k1 w0 w1 lines threads out
  server_up "$kind"
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/${SERVER_PIDS[-1]}/status")
  if ((WARMUP > 0)); then
    wrk_run "$conns" "$WARMUP" /dev/null
  fi
  sleep 0.2
  : >"$SERVER_LOG"
  out=$dir/wrk-$kind-c$conns-r$round.txt
  children_cpu_ms w0
  k0=$(core_busy_ticks "$CLIENT_CPU")
  c0=$(core_busy_ticks "$SERVER_CPU")
  t0=$(server_ticks)
  wrk_run "$conns" "$DURATION" "$out"
  t1=$(server_ticks)
  c1=$(core_busy_ticks "$SERVER_CPU")
  k1=$(core_busy_ticks "$CLIENT_CPU")
  children_cpu_ms w1
  sleep 0.3 # lines of the last answers
  lines=$(wc -l <"$SERVER_LOG")
  server_down
  read_result "$out"
  awk -v k="$kind" -v c="$conns" -v r="$round" -v req="$R_requests" -v us="$R_duration_us" \
    -v p50="$R_p50_us" -v p99="$R_p99_us" -v ticks=$((t1 - t0)) -v hz="$CLK_TCK" \
    -v lines="$lines" -v err="$R_errors" -v non2xx="$R_non2xx" -v th="$threads" \
    -v core=$((c1 - c0)) -v ccore=$((k1 - k0)) -v wrk_ms=$((w1 - w0)) 'BEGIN {
      cpu = ticks * 1e6 / hz
      # Shares of both cores during the run: the server and wrk, and
      # whatever else the machine ran there (noise).
      busy = 100 * cpu / us
      others = 100 * (core - ticks) * 1e6 / hz / us
      wrk = 100 * wrk_ms * 1e3 / us
      cothers = 100 * ccore * 1e6 / hz / us - wrk
      if (others < 0) others = 0
      if (cothers < 0) cothers = 0
      printf "%d,%s,%d,%d,%.1f,%d,%d,%.0f,%.2f,%d,%.4f,%d,%d,%d,%d,%.1f,%.1f,%.1f,%.1f\n", r, k, c,
        req, req / (us / 1e6), p50, p99, cpu, req ? cpu / req : 0, lines, req ? lines / req : 0,
        err, non2xx, th, us, busy, others, wrk, cothers
    }' >>"$csv"
  tail -n 1 "$csv" | awk -F, '{
    printf "  round %d  %-5s c=%-5d %8.0f req/s  p50 %6.0f µs  p99 %7.0f µs  %6.2f CPU µs/req  core %d: server %3.0f%% others %3.0f%%  core %d: wrk %3.0f%% others %3.0f%%  %.3f lines/req  errors %d\n",
      $1, $2, $3, $5, $6, $7, $9, scpu, $16, $17, ccpu, $18, $19, $11, $12 + $13 }' \
    scpu="$SERVER_CPU" ccpu="$CLIENT_CPU" >&2
}

throughput() {
  setup
  local dir csv round conns kind order
  dir=$(new_out_dir http)
  csv=$dir/results.csv
  describe_machine >"$dir/machine.txt"
  echo "round,server,conns,requests,rps,p50_us,p99_us,cpu_us,cpu_us_per_req,log_lines,lines_per_req,errors,non2xx,threads,wall_us,server_core_pct,others_core_pct,wrk_core_pct,others_wrk_core_pct" >"$csv"
  say "$ROUNDS rounds of ${DURATION}s at ${CONNS// /, } connections; results in ${dir#"$BENCH_REPO"/}"
  for ((round = 1; round <= ROUNDS; round++)); do
    for conns in $CONNS; do
      # Alternate the order so drift in the machine's load does not always
      # favour the same server.
      if ((round % 2)); then order=$SERVERS; else order=$(echo "$SERVERS" | tr ' ' '\n' | tac | xargs); fi
      for kind in $order; do
        measure "$kind" "$conns" "$round" "$csv" "$dir"
      done
    done
  done
  {
    echo "Command: \`${API_BASE:+BENCH_API_BASE=$API_BASE }BENCH_SECONDS=$DURATION BENCH_ROUNDS=$ROUNDS bench/http/run.sh\`"
    echo
    sed 's/^/    /' "$dir/machine.txt"
    echo
    python3 "$HERE/summarise.py" "$csv" "$dir/summary.dat"
  } >"$dir/summary.md"
  # The plot is api against nginx.
  if [[ " $SERVERS " == *" api "* && " $SERVERS " == *" nginx "* ]]; then
    plot "$dir" "$dir/performance.png"
  fi
  echo
  cat "$dir/summary.md"
  echo
  say "raw results: ${csv#"$BENCH_REPO"/}; plot: ${dir#"$BENCH_REPO"/}/performance.png"
  say "to update the documentation's plot: bench/http/run.sh plot"
}

plot() { # dir png
  local dir=${1:-$OUT_ROOT/http-latest} png=${2:-$BENCH_REPO/docs/performance.png}
  [[ -f $dir/summary.dat ]] || python3 "$HERE/summarise.py" "$dir/results.csv" "$dir/summary.dat" >/dev/null
  command -v gnuplot >/dev/null || need_packages gnuplot-nox
  gnuplot -e "data='$dir/summary.dat'; out='$png'" "$HERE/plot.gp"
}

# --- idle connections --------------------------------------------------------

idle_one() { # kind csv dir
  local kind=$1 csv=$2 dir=$3 rss0 rss_all0 anon0 rss1 rss_all1 holder held_line wait_s out
  server_up "$kind"
  sleep 1
  rss0=$(serving_rss)
  rss_all0=$(server_rss)
  anon0=$(server_anon)
  local hold_out=$dir/holder-$kind.txt
  # It holds until SIGTERM (standard input /dev/null cannot end the hold).
  taskset -c "$CLIENT_CPU" python3 "$HERE/holder.py" --port "$PORT" --count "$IDLE_CONNS" \
    </dev/null >"$hold_out" 2>&1 &
  holder=$!
  BENCH_PIDS+=("$holder")
  for ((wait_s = 0; wait_s < 300; wait_s++)); do
    grep -qs '^held ' "$hold_out" && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.2
  done
  held_line=$(grep '^held ' "$hold_out") || {
    cat "$hold_out" >&2
    die "the holder did not report"
  }
  sleep 1
  rss1=$(serving_rss)
  rss_all1=$(server_rss)
  # Fresh requests meanwhile: one connection asking in sequence, then eight.
  out=$dir/wrk-$kind-c1-while-held.txt
  wrk_run 1 5 "$out"
  read_result "$out"
  local p50_seq=$R_p50_us p99_seq=$R_p99_us err_seq=$R_errors
  out=$dir/wrk-$kind-c8-while-held.txt
  wrk_run 8 5 "$out"
  read_result "$out"
  local after
  after=$(serving_rss)
  stop_pid "$holder"
  local closed
  closed=$(awk '/^closed_by_server/ { print $2 }' "$hold_out")
  server_down
  local held failed setup_s
  read -r _ held _ failed _ setup_s <<<"$held_line" # "held N failed F seconds S"
  awk -v k="$kind" -v r0="$rss_all0" -v r1="$rss_all1" -v s0="$rss0" -v s1="$rss1" -v after="$after" \
    -v held="$held" -v failed="$failed" -v setup="$setup_s" -v closed="${closed:-0}" \
    -v p50s="$p50_seq" -v p99s="$p99_seq" -v p50="$R_p50_us" -v p99="$R_p99_us" \
    -v err=$((err_seq + R_errors)) -v anon="$anon0" 'BEGIN {
      printf "%s,%d,%d,%d,%d,%d,%.2f,%d,%d,%.2f,%d,%d,%d,%d,%d,%d,%d\n", k, r0, r1, s0, s1, after,
        held ? (s1 - s0) / held : 0, held, failed, setup, closed, p50s, p99s, p50, p99, err, anon
    }' >>"$csv"
}

idle() {
  setup
  local dir csv
  dir=$(new_out_dir idle)
  csv=$dir/results.csv
  describe_machine >"$dir/machine.txt"
  echo "server,rss_idle_kib,rss_held_kib,serving_rss_idle_kib,serving_rss_held_kib,serving_rss_after_load_kib,kib_per_conn,held,failed,setup_s,closed_by_server,c1_p50_us,c1_p99_us,c8_p50_us,c8_p99_us,errors,anon_idle_kib" >"$csv"
  say "holding $IDLE_CONNS connections to each server; results in ${dir#"$BENCH_REPO"/}"
  idle_one api "$csv" "$dir"
  idle_one nginx "$csv" "$dir"
  {
    echo "Command: \`bench/http/run.sh idle\`"
    echo
    sed 's/^/    /' "$dir/machine.txt"
    echo
    python3 "$HERE/summarise.py" --idle "$csv"
  } >"$dir/summary.md"
  echo
  cat "$dir/summary.md"
}

case ${1:-throughput} in
  throughput) throughput ;;
  idle) idle ;;
  plot)
    shift
    plot "$@"
    ;;
  *)
    sed -n '2,34p' "$0" >&2
    exit 2
    ;;
esac
