#!/usr/bin/env bash
# Scale-out example on loopback: two api instances sharing one PostgreSQL,
# nginx in front as their load balancer, and a check that every request
# sent through it was answered and logged by exactly one instance.
#
#   bench/deploy/two-instances.sh
#
# 1. Starts a throw-away PostgreSQL, instances "a" and "b" on two ports and
#    nginx (upstream with kept-alive connections) on a third.
# 2. Sends DEPLOY_REQUESTS (default 6000) requests through nginx over 16
#    connections, each with its own X-Request-Id and with forged
#    client-address headers, and checks: every request answered 200; the
#    two request logs together hold exactly that many lines; every id
#    appears in exactly one of them, once; both instances took a share;
#    every line names the balancer's address, not the forged ones.
# 3. Stops instance "b" and sends 1000 more: all must be answered, by "a".
#
# Exits 0 when every check holds, 1 otherwise. BENCH_KEEP=1 keeps the logs.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
# shellcheck source=bench/http/lib.sh
source "$HERE/../http/lib.sh"

COUNT=${DEPLOY_REQUESTS:-6000}
AFTER_STOP=1000

# The balancer. Instances are interchangeable (no state of their own), so
# plain round robin; connections to them are kept alive and reused.
nginx_lb_conf() { # dir port port-a port-b
  local dir=$1 port=$2 pa=$3 pb=$4
  nginx_conf_head "$dir"
  cat <<EOF
http {
$(nginx_temp_paths "$dir")
  server_tokens off;

  # Keep the caller's request id, or make one; the instances log it.
  map \$http_x_request_id \$req_id {
    ""      \$request_id;
    default \$http_x_request_id;
  }
  log_format lb '\$time_local [\$req_id] "\$request" from \$remote_addr -> \$upstream_addr \$upstream_status \$status \${request_time}s';
  access_log $dir/requests.log lb;

  upstream api {
    server 127.0.0.1:$pa max_fails=1 fail_timeout=10s;
    server 127.0.0.1:$pb max_fails=1 fail_timeout=10s;
    keepalive 32;
    keepalive_requests 100000;
    # Below the instances' 60-second idle limit, so nginx closes an idle
    # connection before an instance does.
    keepalive_timeout 50s;
  }

  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://api;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Request-Id \$req_id;
      # The service believes these headers as given, True-Client-IP first:
      # drop the client's and state the address nginx saw.
      proxy_set_header True-Client-IP "";
      proxy_set_header X-Real-IP \$remote_addr;
      proxy_set_header X-Forwarded-For \$remote_addr;
      # GET /v1/health is safe to retry on the other instance.
      proxy_next_upstream error timeout http_502 http_503;
      proxy_connect_timeout 2s;
    }
  }
}
EOF
}

ids_in() { # request log -> the ids it names, one a line
  sed -n 's/^[0-9/]* [0-9:]* \[\([^]]*\)\] .*/\1/p' "$1"
}


need_packages curl python3 procps iproute2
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
nginx_start lb "$PORT_LB" nginx_lb_conf "$PORT_A" "$PORT_B"
say "instances on 127.0.0.1:$PORT_A (a) and 127.0.0.1:$PORT_B (b), nginx on 127.0.0.1:$PORT_LB"

LOG_A=$BENCH_TMP/a/requests.log
LOG_B=$BENCH_TMP/b/requests.log
LOG_LB=$BENCH_TMP/lb/requests.log
# Only the requests sent below count: drop the start-up probes.
: >"$LOG_A"
: >"$LOG_B"
: >"$LOG_LB"

echo "== $COUNT requests through nginx, 16 connections, distinct X-Request-Id"
send_status=0
python3 "$HERE/send_ids.py" --port "$PORT_LB" --count "$COUNT" --conns 16 --prefix spread \
  --answered "$BENCH_TMP/answered.txt" || send_status=$?
sleep 0.3 # the last lines

lines_a=$(wc -l <"$LOG_A")
lines_b=$(wc -l <"$LOG_B")
answered=$(wc -l <"$BENCH_TMP/answered.txt")
echo "  instance a: $lines_a lines; instance b: $lines_b lines; sum $((lines_a + lines_b)); answered $answered"
check "every request answered 200 \"Good\"" test "$send_status" -eq 0 -a "$answered" -eq "$COUNT"
check "log lines of a + b = requests answered" test $((lines_a + lines_b)) -eq "$answered"
check "both instances took a share" test "$lines_a" -gt 0 -a "$lines_b" -gt 0
sort <(ids_in "$LOG_A") <(ids_in "$LOG_B") >"$BENCH_TMP/logged.txt"
check "no id logged twice" test -z "$(uniq -d "$BENCH_TMP/logged.txt")"
check "each answered id logged exactly once" cmp -s "$BENCH_TMP/logged.txt" "$BENCH_TMP/answered.txt"
check "every line: from the balancer's address (forged headers replaced), 200 4B" \
  test "$(cat "$LOG_A" "$LOG_B" | grep -vc '" from 127\.0\.0\.1 - 200 4B in ')" -eq 0
check "nginx logged $COUNT answers, each from one instance" \
  test "$(grep -c " -> 127\.0\.0\.1:[0-9]* 200 200 " "$LOG_LB")" -eq "$COUNT"

echo "== instance b stopped; $AFTER_STOP more requests"
stop_pid "$PID_B"
: >"$LOG_A"
send_status=0
python3 "$HERE/send_ids.py" --port "$PORT_LB" --count "$AFTER_STOP" --conns 4 --prefix failover \
  --answered "$BENCH_TMP/answered-after.txt" || send_status=$?
sleep 0.3
lines_a=$(wc -l <"$LOG_A")
echo "  instance a: $lines_a lines"
check "every request answered while b is down" test "$send_status" -eq 0
check "each id logged once, by a" cmp -s <(ids_in "$LOG_A" | sort) "$BENCH_TMP/answered-after.txt"
stop_pid "$PID_A"

if ((FAILED)); then
  say "some checks failed (BENCH_KEEP=1 keeps the logs)"
  exit 1
fi
say "all checks passed"
