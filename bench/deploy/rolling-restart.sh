#!/usr/bin/env bash
# Rolling restart on loopback: two api instances with SHUTDOWN_GRACE behind
# nginx, restarted one after the other under steady load, with no request
# lost.
#
#   bench/deploy/rolling-restart.sh
#
# Starts a throw-away PostgreSQL, instances "a" and "b" (SHUTDOWN_GRACE,
# DEPLOY_GRACE, default 10s) and nginx in front, then runs wrk through nginx
# for DEPLOY_SECONDS (default 16) over DEPLOY_CONNS (default 8) kept-alive
# connections. Meanwhile it sends SIGTERM to "a", waits for it to end, starts
# a new "a" on the same port, and then does the same to "b". Checks: every
# request answered 200 (no socket error, no other status); each old
# instance ended by SIGTERM, within the grace; both new instances took
# requests. Exits 0 when every check holds. BENCH_KEEP=1 keeps the logs.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
# shellcheck source=bench/http/lib.sh
source "$HERE/../http/lib.sh"

SECONDS_LOAD=${DEPLOY_SECONDS:-16}
CONNS=${DEPLOY_CONNS:-8}
export SHUTDOWN_GRACE=${DEPLOY_GRACE:-10s}

# Round robin over both; a refused connection or a connection an instance
# closed is retried on the other one at once (GET /v1/health is safe to
# retry), and an instance is tried again a second after it failed.
nginx_rolling_conf() { # dir port port-a port-b
  local dir=$1 port=$2 pa=$3 pb=$4
  nginx_conf_head "$dir"
  cat <<CONF
http {
$(nginx_temp_paths "$dir")
  server_tokens off;
  log_format lb '\$time_local "\$request" -> \$upstream_addr \$upstream_status \$status \${request_time}s';
  access_log $dir/requests.log lb;
  upstream api {
    server 127.0.0.1:$pa max_fails=1 fail_timeout=1s;
    server 127.0.0.1:$pb max_fails=1 fail_timeout=1s;
    keepalive 32;
    keepalive_requests 100000;
    keepalive_timeout 50s;
  }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://api;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_next_upstream error timeout http_502 http_503;
      proxy_connect_timeout 2s;
    }
  }
}
CONF
}


# Sends SIGTERM to the instance, waits for its end and starts a new one on
# the same port; sets END_STATUS and DRAIN_MS.
restart() { # name port pid
  local name=$1 port=$2 pid=$3 t0 t1 status=0
  t0=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" || status=$?
  t1=$(date +%s%N)
  forget_pid "$pid"
  DRAIN_MS=$(((t1 - t0) / 1000000))
  END_STATUS=$status
  local how="not by SIGTERM"
  ((status == 143)) && how="by SIGTERM"
  echo "  $name: SIGTERM -> ended with status $status ($how) after ${DRAIN_MS} ms"
  mv "$BENCH_TMP/$name/requests.log" "$BENCH_TMP/$name/requests-old.log"
  api_start "$name" "$port"
}

need_packages curl procps iproute2 wrk
need_nginx
build_api
raise_nofile 8192
bench_init
pg_start

PORT_A=$(free_port)
PORT_B=$(free_port)
PORT_LB=$(free_port)
api_start a "$PORT_A"
PID_A=$API_PID
api_start b "$PORT_B"
PID_B=$API_PID
nginx_start lb "$PORT_LB" nginx_rolling_conf "$PORT_A" "$PORT_B"
say "instances on 127.0.0.1:$PORT_A (a) and 127.0.0.1:$PORT_B (b), SHUTDOWN_GRACE=$SHUTDOWN_GRACE, nginx on 127.0.0.1:$PORT_LB"
: >"$BENCH_TMP/lb/requests.log"

echo "== ${SECONDS_LOAD}s of GET /v1/health through nginx, $CONNS connections; a then b restarted"
wrk -t 1 -c "$CONNS" -d "${SECONDS_LOAD}s" --latency --timeout 5s \
  "http://127.0.0.1:$PORT_LB/v1/health" >"$BENCH_TMP/load.txt" 2>&1 &
LOAD_PID=$!
BENCH_PIDS+=("$LOAD_PID")
sleep $((SECONDS_LOAD / 4))
restart a "$PORT_A" "$PID_A"
STATUS_A=$END_STATUS DRAIN_A=$DRAIN_MS
sleep $((SECONDS_LOAD / 4))
restart b "$PORT_B" "$PID_B"
STATUS_B=$END_STATUS DRAIN_B=$DRAIN_MS
wait "$LOAD_PID" || true
forget_pid "$LOAD_PID"

reqs=$(awk '/requests in/ { print $1 }' "$BENCH_TMP/load.txt")
rps=$(awk '/Requests\/sec/ { print $2 }' "$BENCH_TMP/load.txt")
p99=$(awk '$1 == "99%" { print $2 }' "$BENCH_TMP/load.txt")
non2xx=$(awk '/Non-2xx/ { print $NF }' "$BENCH_TMP/load.txt")
socket=$(awk -F'[ ,]+' '/Socket errors/ { print $4 + $6 + $8 + $10 }' "$BENCH_TMP/load.txt")
old_a=$(wc -l <"$BENCH_TMP/a/requests-old.log")
new_a=$(wc -l <"$BENCH_TMP/a/requests.log")
old_b=$(wc -l <"$BENCH_TMP/b/requests-old.log")
new_b=$(wc -l <"$BENCH_TMP/b/requests.log")
lb_ok=$(grep -c ' 200 200 ' "$BENCH_TMP/lb/requests.log" || true)
echo "  $reqs requests, $rps req/s, p99 $p99; non-2xx ${non2xx:-0}, socket errors ${socket:-0}"
echo "  answered by old a $old_a, new a $new_a, old b $old_b, new b $new_b; nginx logged $lb_ok answers 200"
check "every request answered 200" test "${non2xx:-0}" -eq 0 -a "${socket:-0}" -eq 0 -a "${reqs:-0}" -gt 0
check "each old instance ended by SIGTERM" test "$STATUS_A" -eq 143 -a "$STATUS_B" -eq 143
check "each drain within the grace" test "$DRAIN_A" -lt 10000 -a "$DRAIN_B" -lt 10000
check "both new instances took requests" test "$new_a" -gt 0 -a "$new_b" -gt 0

if ((FAILED)); then
  say "some checks failed (BENCH_KEEP=1 keeps the logs)"
  exit 1
fi
say "all checks passed"
