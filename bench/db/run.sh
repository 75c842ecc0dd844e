#!/usr/bin/env bash
# The database routes side by side with a Go net/http + pgxpool peer.
#
# Builds bench_server (Release) and the Go peer (bench/db/peer, offline, in
# GOPATH mode against Debian's pgx v4), starts a throw-away PostgreSQL with
# internal/storage/schema.sql, and then, for each round, runs the two servers
# one after the other (the order swaps every round), each with a pool of 30
# and one request-log line per request to a file on disk. Each server in turn
# answers, for every route and connection count, a one-second warm-up and
# then a measured run of wrk:
#
#   post          GET /bench/post: INSERT INTO posts ... RETURNING (PostStorage::Create)
#   select1       GET /bench/select1: SELECT 1
#   posts-create  POST /v1/posts with a JSON post (db/posts-create.lua)
#   posts-get     GET /v1/posts/{id} over posts stored before the runs (db/posts-get.lua)
#
# Ours is bench_server for the first two and api-example for the posts
# routes; the peer serves all four.
#
# Per run: req/s, p50, p99, the server's CPU per request (utime + stime from
# /proc/PID/stat), the CPU per request of PostgreSQL's backends serving it
# (the sessions of the servers' role; all PostgreSQL processes beside it),
# request-log lines per request, and how busy each core was with anything
# else. After each round, ours ÷ Go for every route and connection count;
# at the end the medians.
#
#   bench/db/run.sh                               # 5 rounds x 8 s, ~15 minutes
#   BENCH_ROUNDS=3 BENCH_SECONDS=5 bench/db/run.sh
#   BENCH_SERVER=/path/to/bench_server bench/db/run.sh   # another build of ours
#   bench/db/run.sh check     # the posts routes' answers of both servers, no measuring
#
# The servers run on core BENCH_SERVER_CPU (0); wrk and PostgreSQL on
# BENCH_CLIENT_CPU (1). Settings: BENCH_ROUNDS (5), BENCH_SECONDS (8),
# BENCH_CONNS ("64 16"), BENCH_ROUTES ("post select1 posts-create
# posts-get"), BENCH_WARMUP (1), BENCH_DB_POOL (30), BENCH_POSTS (10000),
# BENCH_SERVER (a built bench_server instead of building one), BENCH_EXAMPLE
# (a built api-example), BENCH_PEER (a built Go peer instead of building
# one), BENCH_ONLY (ours or go: that server alone), BENCH_NICE,
# BENCH_BUILD_DIR, BENCH_KEEP (see ../README.md).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
# shellcheck source=bench/http/lib.sh
source "$HERE/../http/lib.sh"

MODE=${1:-measure}
[[ $MODE =~ ^(measure|check)$ && $# -le 1 ]] || die "usage: bench/db/run.sh [check]"
ROUNDS=${BENCH_ROUNDS:-5}
SECONDS_PER_RUN=${BENCH_SECONDS:-8}
read -ra CONNS <<<"${BENCH_CONNS:-64 16}"
read -ra ROUTES <<<"${BENCH_ROUTES:-post select1 posts-create posts-get}"
WARMUP=${BENCH_WARMUP:-1}
DB_POOL=${BENCH_DB_POOL:-30}
POSTS=${BENCH_POSTS:-10000}
SERVER_CPU=${BENCH_SERVER_CPU:-0}
CLIENT_CPU=${BENCH_CLIENT_CPU:-1}
OURS_BIN=${BENCH_SERVER:-${BENCH_SERVER_BIN:-$BENCH_BUILD_DIR/bench/tasks/bench_server}}
EXAMPLE_BIN=${BENCH_EXAMPLE:-$BENCH_BUILD_DIR/cmd/api-example/api-example}
PEER_BIN=${BENCH_PEER:-$BENCH_BUILD_DIR/bench/db/peer}
OUT_DIR=$BENCH_REPO/bench/out/db-$(date -u +%Y%m%d-%H%M%S)
CSV=$OUT_DIR/results.csv
# The servers start from their own folders.
OURS_BIN=$(realpath -m -- "$OURS_BIN")
EXAMPLE_BIN=$(realpath -m -- "$EXAMPLE_BIN")
PEER_BIN=$(realpath -m -- "$PEER_BIN")
CLIENT=(taskset -c "$CLIENT_CPU")

for v in ROUNDS SECONDS_PER_RUN WARMUP DB_POOL POSTS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for c in "${CONNS[@]}"; do
  [[ $c =~ ^[1-9][0-9]*$ ]] || die "BENCH_CONNS: not a connection count: $c"
done
# Ours is bench_server for its /bench/ routes, api-example for the posts
# routes: the two lists, each measured on one start of its server.
BENCH_SERVER_ROUTES=()
EXAMPLE_ROUTES=()
for r in "${ROUTES[@]}"; do
  case $r in
    post | select1) BENCH_SERVER_ROUTES+=("$r") ;;
    posts-create | posts-get) EXAMPLE_ROUTES+=("$r") ;;
    *) die "BENCH_ROUTES: unknown route $r (post, select1, posts-create, posts-get)" ;;
  esac
done
if [[ $MODE == check ]]; then
  ROUTES=(posts-create posts-get)
  BENCH_SERVER_ROUTES=()
  EXAMPLE_ROUTES=(posts-create posts-get)
fi
case ${BENCH_ONLY:-} in
  "") SERVERS=(ours go) ;;
  ours | go) SERVERS=("$BENCH_ONLY") ;;
  *) die "BENCH_ONLY must be ours or go, not '$BENCH_ONLY'" ;;
esac
runs() { [[ " ${SERVERS[*]} " == *" $1 "* ]]; }
# Two servers' pools must fit below the cluster's max_connections (40) only
# one at a time: each server's sessions end before the other starts.
((DB_POOL <= 35)) || die "BENCH_DB_POOL must be at most 35 (the cluster allows 40 sessions)"

# With autogroup scheduling, nice counts only inside a session; BENCH_NICE
# then also weights this script's session against the others on the machine.
if [[ -n ${BENCH_NICE:-} && -w /proc/$$/autogroup ]]; then
  echo "$BENCH_NICE" >"/proc/$$/autogroup" 2>/dev/null || true
fi

# --- building ----------------------------------------------------------------

build_ours() {
  "$BENCH_REPO/scripts/deps.sh"
  say "building bench_server (Release) in $BENCH_BUILD_DIR"
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$BENCH_REPO" -B "$BENCH_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DAPI_BENCHMARKS=ON "${launcher[@]}" >/dev/null
  ninja -C "$BENCH_BUILD_DIR" -j "${BENCH_JOBS:-2}" bench_server >/dev/null ||
    ninja -C "$BENCH_BUILD_DIR" -j 1 bench_server
}

# api-example, like api, in the same build folder.
build_example() {
  "$BENCH_REPO/scripts/deps.sh"
  say "building api-example (Release) in $BENCH_BUILD_DIR"
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$BENCH_REPO" -B "$BENCH_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "${launcher[@]}" >/dev/null
  ninja -C "$BENCH_BUILD_DIR" -t targets all 2>/dev/null | grep -q '^api-example:' ||
    die "the build has no target api-example: leave posts-create and posts-get out of BENCH_ROUTES, or set BENCH_EXAMPLE"
  ninja -C "$BENCH_BUILD_DIR" -j "${BENCH_JOBS:-2}" api-example >/dev/null ||
    ninja -C "$BENCH_BUILD_DIR" -j 1 api-example
}

# Offline: GOPATH mode against the packaged sources, no module proxy.
build_peer() {
  say "building the Go peer in $(dirname "$PEER_BIN")"
  mkdir -p "$(dirname "$PEER_BIN")"
  (cd "$HERE/peer" &&
    GOPATH=/usr/share/gocode GO111MODULE=off GOPROXY=off GOFLAGS='' \
      GOCACHE=${GOCACHE:-$BENCH_BUILD_DIR/go-cache} \
      go build -trimpath -o "$PEER_BIN" .)
}

# --- the servers ---------------------------------------------------------------

# server_start NAME: bench_server, api-example or go, pinned to the server's
# core, request log (standard output) to NAME/requests.log on disk, started
# in NAME/ beside a .env of one comment (api-example needs the file; the
# settings come from the environment). Sets SERVER_PID, URL, LOG.
server_start() {
  local name=$1 dir=$BENCH_TMP/$1 port bin
  mkdir -p "$dir"
  port=$(free_port)
  case $name in
    bench_server) bin=$OURS_BIN ;;
    api-example) bin=$EXAMPLE_BIN ;;
    go) bin=$PEER_BIN ;;
  esac
  echo "# Settings come from the environment (bench/db/run.sh)." >"$dir/.env"
  LOG=$dir/requests.log
  : >"$LOG"
  (cd "$dir" && ADDR=127.0.0.1:$port DB_DSN=$BENCH_DSN DB_MAX_OPEN_CONNS=$DB_POOL \
    DB_MAX_IDLE_CONNS=$DB_POOL exec "${BENCH_PRIO[@]}" taskset -c "$SERVER_CPU" "$bin" \
    >>"$LOG" 2>>"$dir/process.log") &
  SERVER_PID=$!
  BENCH_PIDS+=("$SERVER_PID")
  if ! wait_http "$port" "$SERVER_PID" "$name"; then
    tail -n 20 "$dir/process.log" >&2
    die "$name ($bin) did not start"
  fi
  URL=http://127.0.0.1:$port
}

# Stops the server and waits, at most 10 s, until its sessions have left
# PostgreSQL, so that the next server finds the cluster as this one did.
server_stop() {
  local i
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  forget_pid "$SERVER_PID"
  for ((i = 0; i < 100; i++)); do
    (($(pg_backends) == 0)) && return 0
    sleep 0.1
  done
  say "PostgreSQL still has sessions of the last server after 10 s"
}

# --- one measured run ----------------------------------------------------------

# route_request ROUTE: sets PATH_OF (the URL's path), SCRIPT (wrk's Lua
# script, which ends with report.lua's hook) and SCRIPT_ARGS for it.
route_request() {
  SCRIPT=$BENCH_REPO/bench/http/report.lua
  SCRIPT_ARGS=()
  case $1 in
    post | select1) PATH_OF=/bench/$1 ;;
    posts-create)
      PATH_OF=/v1/posts
      SCRIPT=$HERE/posts-create.lua
      SCRIPT_ARGS=("$AUTHOR_ID")
      ;;
    posts-get)
      PATH_OF=/v1/posts/
      SCRIPT=$HERE/posts-get.lua
      SCRIPT_ARGS=("$FIRST_POST" "$LAST_POST")
      ;;
  esac
}

# wrk_run OUT CONNS SECONDS ROUTE: wrk on the client core, in the
# foreground (it stops by itself after SECONDS; a request that takes longer
# than 5 s counts as an error). Sets WRK_RESULT (the report.lua line) and
# WRK_US, wrk's own CPU time in µs: the shell's children's times from its
# `times` builtin, taken in this shell (no subshell) around wrk alone.
wrk_run() {
  local out=$1 conns=$2 secs=$3
  route_request "$4"
  times >"$BENCH_TMP/times.before"
  "${BENCH_PRIO[@]}" "${CLIENT[@]}" wrk -t1 -c "$conns" -d "${secs}s" --timeout 5s \
    -s "$SCRIPT" "$URL$PATH_OF" -- "${SCRIPT_ARGS[@]}" >"$out" 2>&1 || true
  times >"$BENCH_TMP/times.after"
  WRK_US=$(awk 'function us(t, m) { split(t, m, /[ms]/); return (m[1] * 60 + m[2]) * 1e6 }
    FNR == 2 { v = us($1) + us($2); if (NR == FNR) before = v; else after = v }
    END { printf "%.0f", after - before }' "$BENCH_TMP/times.before" "$BENCH_TMP/times.after")
  WRK_RESULT=$(grep -m1 '^RESULT ' "$out" || true)
}

field() { sed -n "s/.* $1=\\([0-9]*\\).*/\\1/p" <<<"$WRK_RESULT"; }

# measure ROUND SERVER ROUTE CONNS: a warm-up, then the measured run; appends
# a row to the CSV and prints a line.
measure() {
  local round=$1 server=$2 route=$3 conns=$4 path
  local tag="r$round-$server-$route-c$conns"
  route_request "$route"
  path=$PATH_OF
  wrk_run "$OUT_DIR/wrk-$tag-warmup.txt" "$conns" "$WARMUP" "$route"

  # The readings closest to wrk's span are the cheapest ones.
  local srv0 pg0 c0_0 c1_0 lines0 t0
  lines0=$(wc -l <"$LOG")
  pg0=$(pg_ticks)
  srv0=$(cpu_ticks "$SERVER_PID")
  c0_0=$(core_busy_ticks "$SERVER_CPU")
  c1_0=$(core_busy_ticks "$CLIENT_CPU")
  t0=$(date +%s%N)
  wrk_run "$OUT_DIR/wrk-$tag.txt" "$conns" "$SECONDS_PER_RUN" "$route"
  local t1 srv1 pg1 c0_1 c1_1 lines1
  t1=$(date +%s%N)
  c0_1=$(core_busy_ticks "$SERVER_CPU")
  c1_1=$(core_busy_ticks "$CLIENT_CPU")
  if ! srv1=$(cpu_ticks "$SERVER_PID" 2>/dev/null); then
    tail -n 20 "$(dirname "$LOG")/process.log" >&2
    die "$server died during $path at $conns connections"
  fi
  pg1=$(pg_ticks)
  lines1=$(wc -l <"$LOG")

  local reqs dur
  reqs=$(field requests)
  dur=$(field duration_us)
  if [[ -z $reqs || -z $dur || $reqs == 0 ]]; then
    tail -n 5 "$OUT_DIR/wrk-$tag.txt" >&2
    die "$server answered no request on $path at $conns connections (see $OUT_DIR/wrk-$tag.txt)"
  fi
  local row
  row=$(awk -v round="$round" -v server="$server" -v route="$route" -v conns="$conns" \
    -v secs="$SECONDS_PER_RUN" -v reqs="$reqs" -v dur="$dur" \
    -v p50="$(field p50_us)" -v p99="$(field p99_us)" \
    -v errors="$(field errors)" -v non2xx="$(field non2xx)" \
    -v srv=$((srv1 - srv0)) -v pgb="$(pg_delta "$pg0" "$pg1" 1)" -v pga="$(pg_delta "$pg0" "$pg1" all)" \
    -v c0=$((c0_1 - c0_0)) -v c1=$((c1_1 - c1_0)) -v wrk_us="$WRK_US" \
    -v lines=$((lines1 - lines0)) -v elapsed=$(((t1 - t0) / 1000)) -v hz="$CLK_TCK" 'BEGIN {
      us = 1e6 / hz                     # µs per tick
      e = elapsed / 1e6 * hz            # ticks the span lasted
      o0 = c0 - srv; if (o0 < 0) o0 = 0
      o1 = c1 - wrk_us / us - pga; if (o1 < 0) o1 = 0
      printf "%d,%s,%s,%d,%d,%d,%.0f,%d,%d,%d,%d,%.1f,%.1f,%.1f,%.3f,%.0f,%.0f,%.0f\n",
        round, server, route, conns, secs, reqs, reqs * 1e6 / dur, p50, p99, errors, non2xx,
        srv * us / reqs, pgb * us / reqs, pga * us / reqs, lines / reqs,
        100 * srv / e, 100 * o0 / e, 100 * o1 / e }')
  echo "$row" >>"$CSV"
  python3 "$HERE/summarise.py" --row "$row" | tee -a "$OUT_DIR/summary.txt"
}

# --- main --------------------------------------------------------------------

need_packages wrk curl golang-go golang-github-jackc-pgx-v4-dev
bench_init
raise_nofile 4096
if runs ours && ((${#BENCH_SERVER_ROUTES[@]} > 0)); then
  [[ -n ${BENCH_SERVER:-${BENCH_SERVER_BIN:-}} ]] || build_ours
  [[ -x $OURS_BIN ]] || die "no bench_server at $OURS_BIN"
fi
if runs ours && ((${#EXAMPLE_ROUTES[@]} > 0)); then
  [[ -n ${BENCH_EXAMPLE:-} ]] || build_example
  [[ -x $EXAMPLE_BIN ]] || die "no api-example at $EXAMPLE_BIN"
fi
if runs go; then
  [[ -n ${BENCH_PEER:-} ]] || build_peer
  [[ -x $PEER_BIN ]] || die "no Go peer at $PEER_BIN"
fi

pg_start
"$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$BENCH_DSN" \
  -f "$BENCH_REPO/internal/storage/schema.sql" >/dev/null
# The author of the posts that posts-create sends, and the posts posts-get
# reads (ids FIRST_POST to LAST_POST), written directly before any server
# starts. posts-create's rows only follow them.
read -r AUTHOR_ID FIRST_POST LAST_POST < <("$PGBIN/psql" -X -q -A -t -F ' ' -v ON_ERROR_STOP=1 \
  "$BENCH_DSN" <<EOF
WITH author AS (
  INSERT INTO users (username, email, password_hash)
  VALUES ('bench-author', 'bench-author@bench.invalid', 'no login: the author of benchmark posts')
  RETURNING id
), stored AS (
  INSERT INTO posts (title, content, user_id, tags)
  SELECT 'stored post ' || n, repeat('The text of a stored post. ', 8), author.id,
         ARRAY['bench', 'stored', 'tag' || (n % 10)]
  FROM author, generate_series(1, $POSTS) AS n
  RETURNING id, user_id
)
SELECT min(user_id), min(id), max(id) FROM stored;
EOF
)
[[ $AUTHOR_ID =~ ^[0-9]+$ && $FIRST_POST =~ ^[0-9]+$ && $LAST_POST =~ ^[0-9]+$ ]] ||
  die "could not store the author and the posts"
"$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$BENCH_DSN" -c "VACUUM ANALYZE users, posts" >/dev/null
# Backends are forked from the postmaster and keep its affinity.
taskset -a -p -c "$CLIENT_CPU" "$(head -n 1 "$PG_DIR/data/postmaster.pid")" >/dev/null

# check: the answers of each server to the posts routes (contract.py).
if [[ $MODE == check ]]; then
  status=0
  for server in "${SERVERS[@]}"; do
    name=go
    [[ $server == ours ]] && name=api-example
    server_start "$name"
    echo "== $name ($([[ $name == go ]] && echo "$PEER_BIN" || echo "$EXAMPLE_BIN"))"
    python3 "$HERE/contract.py" "$URL" "$AUTHOR_ID" || status=1
    server_stop
  done
  exit "$status"
fi

mkdir -p "$OUT_DIR"
ln -sfn "$(basename "$OUT_DIR")" "$BENCH_REPO/bench/out/db-latest"
echo "round,server,route,conns,seconds,requests,rps,p50_us,p99_us,errors,non2xx,server_us_per_req,pg_backends_us_per_req,pg_all_us_per_req,log_lines_per_req,server_core_pct,server_core_others_pct,client_core_others_pct" >"$CSV"

{
  echo "bench/db/run.sh, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$BENCH_REPO" rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if runs ours && ((${#BENCH_SERVER_ROUTES[@]} > 0)); then
    echo "ours: $OURS_BIN (${BENCH_SERVER_ROUTES[*]})"
  fi
  if runs ours && ((${#EXAMPLE_ROUTES[@]} > 0)); then
    echo "ours: $EXAMPLE_BIN (${EXAMPLE_ROUTES[*]})"
  fi
  if runs go; then
    echo "go:   $PEER_BIN ($(go version 2>/dev/null | cut -d' ' -f3), pgx v4 $(dpkg-query -W -f '${Version}' golang-github-jackc-pgx-v4-dev 2>/dev/null))"
  fi
  echo "PostgreSQL $("$PGBIN/postgres" --version | awk '{ print $3 }'), pool of $DB_POOL for each server; $POSTS posts stored for posts-get"
  echo "servers on core $SERVER_CPU; wrk and PostgreSQL on core $CLIENT_CPU${BENCH_NICE:+; nice $BENCH_NICE}"
  echo "$ROUNDS rounds; per server, route and connection count: ${WARMUP} s warm-up, then ${SECONDS_PER_RUN} s measured"
  echo "CPU columns: µs of CPU time per request; 'others': how busy each core was with anything else"
} | tee "$OUT_DIR/summary.txt"

# measure_on SERVER PROGRAM ROUTES...: one start of PROGRAM (bench_server,
# api-example or go) measured as SERVER (ours or go) on those routes.
measure_on() {
  local server=$1 program=$2 route conns
  shift 2
  (($# > 0)) || return 0
  server_start "$program"
  for route in "$@"; do
    for conns in "${CONNS[@]}"; do
      measure "$round" "$server" "$route" "$conns"
    done
  done
  server_stop
}

for ((round = 1; round <= ROUNDS; round++)); do
  order=("${SERVERS[@]}")
  if ((round % 2 == 0 && ${#SERVERS[@]} == 2)); then order=(go ours); fi
  {
    echo ""
    echo "== round $round of $ROUNDS (${order[0]} first)"
    python3 "$HERE/summarise.py" --header
  } | tee -a "$OUT_DIR/summary.txt"
  for server in "${order[@]}"; do
    if [[ $server == ours ]]; then
      measure_on ours bench_server "${BENCH_SERVER_ROUTES[@]}"
      measure_on ours api-example "${EXAMPLE_ROUTES[@]}"
    else
      measure_on go go "${ROUTES[@]}"
    fi
  done
  python3 "$HERE/summarise.py" --round "$round" "$CSV" | tee -a "$OUT_DIR/summary.txt"
done

{
  echo ""
  python3 "$HERE/summarise.py" "$CSV"
} | tee -a "$OUT_DIR/summary.txt"
python3 "$HERE/summarise.py" "$CSV" >"$OUT_DIR/summary.md"
say "results: $OUT_DIR (summary.txt, summary.md, results.csv, wrk reports)"
