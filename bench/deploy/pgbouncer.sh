#!/usr/bin/env bash
# Scale-out through PgBouncer on loopback: four instances behind nginx, each
# with the default pool of 30 connections, through one PgBouncer in
# transaction pooling mode with 20 server connections, against one
# PostgreSQL with max_connections 50 (4 × 30 would not fit without it).
#
#   bench/deploy/pgbouncer.sh
#
# 1. The api binary's start-up check passes through PgBouncer.
# 2. Load: DEPLOY_SECONDS (default 10) of store calls (/bench/post, which
#    inserts a post, and /bench/select1) through nginx over DEPLOY_CONNS
#    (default 128) connections: no error; peak server connections on
#    PostgreSQL and PgBouncer's pool figures.
# 3. A statement past its deadline (pg_sleep(10), 500 ms deadline) through
#    PgBouncer is cancelled: gone from pg_stat_activity on the server.
# 4. PgBouncer restarted mid-load: an online restart (pgbouncer -R, which
#    takes over the sockets of the running process) may cost at most the
#    requests in flight at that moment (one per load connection). Then a
#    stop and start, whose cost is printed as a figure: every request that
#    needs a new connection while PgBouncer is down fails as well.
#
# The instances are bench_server (bench/tasks): the service as api builds
# it, plus the /bench/ routes. Needs wrk, nginx and pgbouncer (installed when
# missing). Prints every figure and check; exits 1 when a check fails. About a
# minute once built. BENCH_KEEP=1 keeps the logs and configurations.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
# shellcheck source=bench/http/lib.sh
source "$HERE/../http/lib.sh"

SECONDS_LOAD=${DEPLOY_SECONDS:-10}
CONNS=${DEPLOY_CONNS:-128}
INSTANCES=4
SERVER_POOL=20
MAX_CONNECTIONS=50
SERVER_BIN=$BENCH_BUILD_DIR/bench/tasks/bench_server
PROBE_BIN=$BENCH_BUILD_DIR/bench-deploy/deadline_probe


# --- build -------------------------------------------------------------------

build_all() {
  "$BENCH_REPO/scripts/deps.sh"
  say "building api, bench_server and deadline_probe (Release) in $BENCH_BUILD_DIR"
  cmake -S "$BENCH_REPO" -B "$BENCH_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DAPI_BENCHMARKS=ON >/dev/null
  ninja -C "$BENCH_BUILD_DIR" -j "${BENCH_JOBS:-2}" api bench_server api_db >/dev/null ||
    ninja -C "$BENCH_BUILD_DIR" -j 1 api bench_server api_db
  # The probe is one file over the pool's libraries.
  local b=$BENCH_BUILD_DIR
  mkdir -p "$b/bench-deploy"
  g++ -std=c++20 -O2 -DBOOST_ASIO_NO_DEPRECATED -I"$BENCH_REPO" -I"$(pg_config --includedir)" \
    "$HERE/deadline_probe.cpp" -o "$PROBE_BIN" \
    -Wl,--start-group "$b/internal/db/libapi_db.a" "$b/internal/env/libapi_env.a" \
    "$b/internal/logs/libapi_logs.a" "$b/internal/task/libapi_task.a" \
    "$b/internal/context/libapi_context.a" "$b/internal/text/libapi_text.a" -Wl,--end-group \
    -lboost_context -lpq -lssl -lcrypto -pthread
}

# --- PgBouncer ---------------------------------------------------------------

PGB_DIR=""
PGB_PORT=""
PGB_PID=""

as_pgb_owner() { as_pg_owner "$@"; } # it refuses to run as root, like PostgreSQL

# The configuration, with why each line is there in docs/deploying.md.
pgbouncer_conf() { # password
  cat <<EOF
[databases]
bench = host=127.0.0.1 port=$PG_PORT dbname=bench

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $PGB_PORT
unix_socket_dir = $PGB_DIR
auth_type = scram-sha-256
auth_file = $PGB_DIR/userlist.txt
pool_mode = transaction
default_pool_size = $SERVER_POOL
max_client_conn = 500
ignore_startup_parameters = extra_float_digits
stats_users = bench
logfile = $PGB_DIR/pgbouncer.log
pidfile = $PGB_DIR/pgbouncer.pid
EOF
}

pgbouncer_setup() { # password
  PGB_DIR=$BENCH_TMP/pgbouncer
  mkdir -p "$PGB_DIR"
  ((EUID == 0)) && chown "$(pg_owner):" "$PGB_DIR"
  PGB_PORT=$(free_port)
  pgbouncer_conf >"$PGB_DIR/pgbouncer.ini"
  echo "\"bench\" \"$1\"" >"$PGB_DIR/userlist.txt"
  chmod 600 "$PGB_DIR/userlist.txt"
  ((EUID == 0)) && chown "$(pg_owner):" "$PGB_DIR/pgbouncer.ini" "$PGB_DIR/userlist.txt"
  return 0
}

wait_pgbouncer() {
  local i
  for ((i = 0; i < 100; i++)); do
    port_in_use "$PGB_PORT" && [[ -s $PGB_DIR/pgbouncer.pid ]] && return 0
    sleep 0.05
  done
  tail -n 20 "$PGB_DIR/pgbouncer.log" >&2
  die "PgBouncer did not start"
}

# Starts PgBouncer in the foreground as a child; with -R, an online restart
# that takes over the running one's sockets.
pgbouncer_start() { # [-R]
  as_pgb_owner "$PGBOUNCER_BIN" "$@" "$PGB_DIR/pgbouncer.ini" >>"$PGB_DIR/stdout.log" 2>&1 &
  PGB_PID=$!
  BENCH_PIDS+=("$PGB_PID")
}

pgbouncer_pid() { cat "$PGB_DIR/pgbouncer.pid" 2>/dev/null; }

pgb_admin() { # SQL on PgBouncer's admin console
  PGPASSWORD=$BENCH_PASSWORD "$PGBIN/psql" -X -A -t -F' ' -h 127.0.0.1 -p "$PGB_PORT" -U bench \
    pgbouncer -c "$1" 2>/dev/null || true
}

# SHOW POOLS of the bench database: clients (active + waiting), waiting
# clients, active server connections, longest wait in ms.
pool_sample() {
  pgb_admin "SHOW POOLS" | awk '$1 == "bench" { printf "%d %d %d %.0f\n", $3 + $4, $4, $7, $14 * 1000 + $15 / 1000 }'
}

pg_super() { # SQL as the superuser on the real server
  as_pg_owner "$PGBIN/psql" -X -A -t -q -h "$PG_DIR" -p "$PG_PORT" -U "$(pg_owner)" -d postgres -c "$1"
}

server_sessions() { # client sessions on the server, without this one
  pg_super "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()"
}

# --- load ----------------------------------------------------------------

# wrk through nginx, /bench/post and /bench/select1 in turns; sets LOAD_OUT.
load_start() { # seconds out-file
  wrk -t 2 -c "$CONNS" -d "$1s" --latency --timeout 10s -s "$HERE/store_calls.lua" \
    "http://127.0.0.1:$PORT_LB" >"$2" 2>&1 &
  LOAD_PID=$!
  BENCH_PIDS+=("$LOAD_PID")
}

load_wait() { # out-file: prints the summary line, sets LOAD_REQS and LOAD_ERRORS
  wait "$LOAD_PID" || true
  forget_pid "$LOAD_PID"
  LOAD_REQS=$(awk '/requests in/ { print $1 }' "$1")
  local non2xx socket
  non2xx=$(awk '/Non-2xx/ { print $NF }' "$1")
  socket=$(awk -F'[ ,]+' '/Socket errors/ { print $4 + $6 + $8 + $10 }' "$1")
  LOAD_ERRORS=$((${non2xx:-0} + ${socket:-0}))
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ { print $2 }' "$1")
  p50=$(awk '$1 == "50%" { print $2 }' "$1")
  p99=$(awk '$1 == "99%" { print $2 }' "$1")
  echo "  $LOAD_REQS requests, $rps req/s, p50 $p50, p99 $p99, errors $LOAD_ERRORS (non-2xx ${non2xx:-0}, socket ${socket:-0})"
}

nginx_lb_conf() { # dir port ports...
  local dir=$1 port=$2 p
  shift 2
  nginx_conf_head "$dir"
  cat <<EOF
http {
$(nginx_temp_paths "$dir")
  server_tokens off;
  access_log off;
  upstream api {
EOF
  for p in "$@"; do echo "    server 127.0.0.1:$p max_fails=0;"; done
  cat <<EOF
    keepalive 64;
    keepalive_requests 1000000;
    keepalive_timeout 50s;
  }
  server {
    listen 127.0.0.1:$port backlog=4096;
    location / {
      proxy_pass http://api;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # Store calls write: a failure is counted, never retried elsewhere.
      proxy_next_upstream off;
      proxy_read_timeout 30s;
    }
  }
}
EOF
}

# --- main ----------------------------------------------------------------

need_packages curl procps iproute2 wrk pgbouncer
need_nginx
PGBOUNCER_BIN=$(command -v pgbouncer || echo /usr/sbin/pgbouncer)
build_all
raise_nofile 8192
bench_init
# PgBouncer is stopped by its own process id (the one started last may be
# the child of an online restart), then everything else.
trap 'kill -TERM "$(pgbouncer_pid)" 2>/dev/null || true; bench_cleanup' EXIT
pg_start
BENCH_PASSWORD=$(sed -n 's|^postgres://bench:\([^@]*\)@.*|\1|p' <<<"$BENCH_DSN")
pg_super "ALTER SYSTEM SET max_connections = $MAX_CONNECTIONS" >/dev/null
as_pg_owner "$PGBIN/pg_ctl" -D "$PG_DIR/data" -w -s -m fast restart >/dev/null
"$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$BENCH_DSN" -f "$BENCH_REPO/internal/storage/schema.sql" >/dev/null
say "PostgreSQL max_connections $(pg_super 'SHOW max_connections')"

pgbouncer_setup "$BENCH_PASSWORD"
pgbouncer_start
wait_pgbouncer
# Transaction pooling moves clients between server connections, which do not
# share prepared statements: the service runs its statements unnamed there.
VIA_DSN="postgres://bench:$BENCH_PASSWORD@127.0.0.1:$PGB_PORT/bench?sslmode=disable&statement_cache=off"
say "PgBouncer $("$PGBOUNCER_BIN" --version | head -n 1 | awk '{ print $2 }') on 127.0.0.1:$PGB_PORT, transaction pooling, $SERVER_POOL server connections"

echo "== the api binary's start-up check through PgBouncer"
BENCH_DSN_DIRECT=$BENCH_DSN
BENCH_DSN=$VIA_DSN
BENCH_DB_CONNS=30
check_port=$(free_port)
api_start api "$check_port"
check "api started and answers /v1/health through PgBouncer" \
  curl -fsS -o /dev/null "http://127.0.0.1:$check_port/v1/health"
stop_pid "$API_PID"

# The instances: bench_server with the default pool, DB_DSN naming PgBouncer.
PORTS=()
for ((i = 1; i <= INSTANCES; i++)); do
  dir=$BENCH_TMP/i$i
  mkdir -p "$dir"
  port=$(free_port)
  ADDR=127.0.0.1:$port DB_DSN=$VIA_DSN DB_MAX_OPEN_CONNS=30 DB_MAX_IDLE_CONNS=30 \
    "$SERVER_BIN" >"$dir/requests.log" 2>"$dir/process.log" &
  BENCH_PIDS+=("$!")
  wait_http "$port" "$!" "instance $i" || {
    tail -n 20 "$dir/process.log" >&2
    die "instance $i did not start"
  }
  PORTS+=("$port")
done
PORT_LB=$(free_port)
nginx_start lb "$PORT_LB" nginx_lb_conf "${PORTS[@]}"
say "instances on ${PORTS[*]}, nginx on 127.0.0.1:$PORT_LB"

echo "== load: ${SECONDS_LOAD}s of store calls through nginx, $CONNS connections"
load_start "$SECONDS_LOAD" "$BENCH_TMP/load.txt"
peak=0 clients=0 waiting=0 active=0 wait_ms=0
for ((t = 0; t < SECONDS_LOAD * 4; t++)); do
  sleep 0.25
  n=$(server_sessions)
  ((n > peak)) && peak=$n
  read -r c w a m < <(pool_sample) || continue
  ((c > clients)) && clients=$c
  ((w > waiting)) && waiting=$w
  ((a > active)) && active=$a
  ((m > wait_ms)) && wait_ms=$m
done
load_wait "$BENCH_TMP/load.txt"
echo "  PgBouncer, highest of 4 samples a second: $clients client connections, $waiting waiting for a server connection, $active server connections busy, longest wait ${wait_ms} ms"
echo "  peak client sessions on PostgreSQL: $peak (max_connections $MAX_CONNECTIONS, PgBouncer's server pool $SERVER_POOL)"
check "no request failed" test "${LOAD_ERRORS:-1}" -eq 0 -a "${LOAD_REQS:-0}" -gt 0
check "PostgreSQL never saw more sessions than PgBouncer's server pool" test "$peak" -le "$SERVER_POOL"

echo "== a statement past its deadline, through PgBouncer"
probe_status=0
"$PROBE_BIN" "$VIA_DSN" "$BENCH_DSN_DIRECT" 500 || probe_status=$?
check "cancelled through PgBouncer: gone from pg_stat_activity" test "$probe_status" -eq 0

restart_mid_load() { # what, strict or note, then the command that restarts
  local what=$1 strict=$2
  shift 2
  echo "== PgBouncer $what mid-load"
  load_start "$SECONDS_LOAD" "$BENCH_TMP/load-$what.txt"
  sleep $((SECONDS_LOAD / 2))
  local inflight
  inflight=$(pgb_admin "SHOW POOLS" | awk '$1 == "bench" { print $7 }')
  "$@"
  load_wait "$BENCH_TMP/load-$what.txt"
  echo "  statements on server connections just before: ${inflight:-?}; bound: $CONNS requests in flight (one per load connection)"
  if [[ $strict == strict ]]; then
    check "the $what cost at most the requests in flight" test "$LOAD_ERRORS" -le "$CONNS"
  else
    # Known: the pool fails a request at once when it cannot open a
    # connection, so every request that needs one while PgBouncer is down
    # fails too. A figure, not a check.
    echo "  note $LOAD_ERRORS failed: the requests in flight and those that needed a new connection while PgBouncer was down"
  fi
  echo "  after: $(server_sessions) client sessions on PostgreSQL"
}

online_restart() {
  local old
  old=$(pgbouncer_pid)
  pgbouncer_start -R
  local i
  for ((i = 0; i < 100; i++)); do
    [[ $(pgbouncer_pid) != "$old" ]] && ! kill -0 "$old" 2>/dev/null && break
    sleep 0.05
  done
  echo "  online restart: pid $old -> $(pgbouncer_pid)"
}

stop_and_start() {
  local old t0 t1
  old=$(pgbouncer_pid)
  t0=$(date +%s%N)
  kill -TERM "$old"
  while kill -0 "$old" 2>/dev/null; do sleep 0.01; done
  pgbouncer_start
  wait_pgbouncer
  t1=$(date +%s%N)
  echo "  stopped pid $old and started $(pgbouncer_pid): $(((t1 - t0) / 1000000)) ms without PgBouncer"
}

restart_mid_load "online restart" strict online_restart
restart_mid_load "stop and start" note stop_and_start

if ((FAILED)); then
  say "some checks failed (BENCH_KEEP=1 keeps the logs)"
  exit 1
fi
say "all checks passed"
