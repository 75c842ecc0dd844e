# Shared pieces of the HTTP benchmarks and the deployment example, sourced
# by bench/http/run.sh and bench/deploy/*.sh: packages, the Release build,
# a throw-away PostgreSQL, the api and nginx as child processes, and the
# clean-up of everything started here. Everything listens on 127.0.0.1.
# shellcheck shell=bash

BENCH_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
BENCH_BUILD_DIR=${BENCH_BUILD_DIR:-$BENCH_REPO/build-bench}
# shellcheck source=scripts/pgbin.sh
source "$BENCH_REPO/scripts/pgbin.sh"
PGBIN=${PGBIN:-$(find_pgbin)}
API_BIN=$BENCH_BUILD_DIR/cmd/api/api

say() { echo "bench: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# --- packages and build ------------------------------------------------------

as_root() {
  if ((EUID == 0)); then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    die "need root or sudo to run: $*"
  fi
}

# Installs the Debian packages named when any is missing. The project's own
# build dependencies come from scripts/deps.sh.
need_packages() {
  local missing=() pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f '${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
    [[ $status == ii* ]] || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0
  say "installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# nginx-light is enough; a full nginx already installed does as well.
need_nginx() {
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need_packages nginx-light
  NGINX_BIN=$(command -v nginx || echo /usr/sbin/nginx)
}

build_api() {
  "$BENCH_REPO/scripts/deps.sh"
  say "building api (Release) in $BENCH_BUILD_DIR"
  cmake -S "$BENCH_REPO" -B "$BENCH_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BENCH_BUILD_DIR" -j "${BENCH_JOBS:-2}" api >/dev/null ||
    ninja -C "$BENCH_BUILD_DIR" -j 1 api
}

# Enough descriptors for 10,000 connections on each side plus the rest.
raise_nofile() {
  local want=${1:-65536} hard
  hard=$(ulimit -Hn)
  if [[ $hard != unlimited ]] && ((hard < want)); then
    ulimit -Hn "$want" 2>/dev/null || want=$hard
  fi
  ulimit -Sn "$want" 2>/dev/null || ulimit -Sn "$(ulimit -Hn)"
}

# BENCH_NICE (e.g. -10, as root) raises the scheduling weight of the servers
# and the load generator against whatever else shares their cores, which
# steadies figures on a busy machine. Off by default.
BENCH_PRIO=()
if [[ -n ${BENCH_NICE:-} && ${BENCH_NICE} != 0 ]]; then
  BENCH_PRIO=(nice -n "$BENCH_NICE")
fi

# --- work folder, ports, clean-up --------------------------------------------

# Every process started here is recorded and stopped on exit, by its id.
BENCH_PIDS=()
BENCH_TMP=""
PG_DIR=""

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${BENCH_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  BENCH_PIDS=()
  pg_stop
  if [[ -n $BENCH_TMP && -d $BENCH_TMP && -z ${BENCH_KEEP:-} ]]; then
    rm -rf "$BENCH_TMP"
  elif [[ -n $BENCH_TMP ]]; then
    say "kept $BENCH_TMP"
  fi
}

# The work folder lives on disk (/var/tmp), since the request logs must be
# written to a file on disk, not to memory.
bench_init() {
  # The PostgreSQL client variables of the caller must not steer anything here.
  local v
  for v in $(compgen -e); do
    [[ $v == PG* ]] && unset "$v"
  done
  BENCH_TMP=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/api-bench.XXXXXX")
  chmod 711 "$BENCH_TMP"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

forget_pid() {
  local pid=$1 i
  for i in "${!BENCH_PIDS[@]}"; do
    [[ ${BENCH_PIDS[$i]} == "$pid" ]] && unset 'BENCH_PIDS[i]'
  done
  BENCH_PIDS=("${BENCH_PIDS[@]}")
}

stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
}

port_in_use() {
  [[ -n $(ss -Hltn "sport = :$1" 2>/dev/null) ]]
}

# A free loopback port below 32768, never one handed out before by this run.
BENCH_PORTS_TAKEN=" "
free_port() {
  local p i
  for ((i = 0; i < 500; i++)); do
    p=$((15000 + RANDOM % 17000))
    [[ $BENCH_PORTS_TAKEN == *" $p "* ]] && continue
    port_in_use "$p" && continue
    BENCH_PORTS_TAKEN+="$p "
    echo "$p"
    return 0
  done
  die "no free TCP port below 32768"
}

# --- /proc readings ----------------------------------------------------------

# Units of /proc/PID/stat and /proc/stat times.
# shellcheck disable=SC2034  # used by the scripts that source this file
CLK_TCK=$(getconf CLK_TCK)

# utime + stime of a process (all its threads), in clock ticks.
cpu_ticks() {
  local stat rest f
  stat=$(<"/proc/$1/stat") || return 1
  rest=${stat##*) }
  read -ra f <<<"$rest"
  echo $((f[11] + f[12]))
}

# Ticks core N was not idle (including time stolen by the hypervisor).
core_busy_ticks() {
  awk -v cpu="cpu$1" '$1 == cpu { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat
}

rss_kib() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# The anonymous part of the RSS: the process's own memory, without the
# pages of mapped files such as shared libraries.
anon_kib() {
  awk '/^RssAnon:/ { print $2 }' "/proc/$1/status"
}

# --- throw-away PostgreSQL ---------------------------------------------------

# PostgreSQL refuses to run as root: then the cluster belongs to "postgres".
pg_owner() {
  if ((EUID == 0)); then echo postgres; else id -un; fi
}

as_pg_owner() {
  if ((EUID == 0)); then
    (cd / && runuser -u postgres -- "$@")
  else
    (cd / && "$@")
  fi
}

# Starts a cluster with role and database "bench" reachable over TCP on
# 127.0.0.1 with a generated password (scram-sha-256); sets PG_PORT and
# BENCH_DSN.
pg_start() {
  [[ -n $PGBIN && -x $PGBIN/initdb ]] || die "PostgreSQL is not installed (scripts/deps.sh installs it)"
  local owner password
  owner=$(pg_owner)
  PG_DIR=$BENCH_TMP/pg
  mkdir -m 700 "$PG_DIR"
  ((EUID == 0)) && chown "$owner:" "$PG_DIR"
  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  as_pg_owner "$PGBIN/initdb" -D "$PG_DIR/data" -U "$owner" --auth-local=peer \
    --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync --no-instructions \
    >"$PG_DIR/initdb.log" 2>&1 || {
    cat "$PG_DIR/initdb.log" >&2
    die "initdb failed"
  }
  as_pg_owner tee -a "$PG_DIR/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$PG_DIR'
password_encryption = 'scram-sha-256'
max_connections = 40
shared_buffers = 16MB
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
  local try
  for try in 1 2 3; do
    PG_PORT=$(free_port)
    if as_pg_owner "$PGBIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 -s \
      -o "-p $PG_PORT" start >/dev/null 2>&1; then
      break
    fi
    ((try == 3)) && {
      tail -n 20 "$PG_DIR/server.log" >&2
      die "PostgreSQL did not start"
    }
  done
  as_pg_owner "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PG_DIR" -p "$PG_PORT" -U "$owner" \
    -d postgres >/dev/null <<EOF
CREATE ROLE bench LOGIN PASSWORD '$password';
CREATE DATABASE bench OWNER bench;
EOF
  BENCH_DSN="postgres://bench:$password@127.0.0.1:$PG_PORT/bench?sslmode=disable"
  say "PostgreSQL ready on 127.0.0.1:$PG_PORT"
}

pg_stop() {
  [[ -n $PG_DIR && -f $PG_DIR/data/postmaster.pid ]] || return 0
  as_pg_owner "$PGBIN/pg_ctl" -D "$PG_DIR/data" -w -s -m immediate stop >/dev/null 2>&1 || true
}

# CPU ticks of every process of the cluster: "pid ticks backend?", where
# backend is 1 for the sessions of role bench on database bench (the
# servers' pooled connections) and 0 for PostgreSQL's own processes.
#
# A session that ends (a server closes its connection when a client cancels
# the query, as wrk's connections do when it stops) takes its CPU time with
# it; the postmaster collects that time when it reaps the process, so its
# children's times are a line of their own, "reaped", counted with the
# backends (an autovacuum worker that ends is counted there too: a few ms).
# The reading is taken again when a child was reaped while it was taken,
# which would count that child twice or not at all. One awk reads it all, so
# that a reading takes milliseconds, not a fork per process.
pg_ticks() {
  local pm
  pm=$(head -n 1 "$PG_DIR/data/postmaster.pid")
  awk -v pm="$pm" -v children="$(pgrep -P "$pm" | tr '\n' ' ')" '
    # Sets T (utime + stime) and R (reaped children) of a process; 0 if gone.
    function times(pid,   f, stat, a) {
      f = "/proc/" pid "/stat"
      T = R = 0
      if ((getline stat < f) <= 0) return 0
      close(f)
      sub(/^.*\) /, "", stat)   # after "pid (comm) ": state is field 1
      split(stat, a, " ")
      T = a[12] + a[13]
      R = a[14] + a[15]
      return 1
    }
    BEGIN {
      n = split(children, pid, " ")
      for (try = 0; try < 20; try++) {
        if (!times(pm)) exit
        out = pm " " T " 0\n"
        reaped = R
        for (i = 1; i <= n; i++) {
          if (!times(pid[i])) continue
          # Backends name their role and database in their command line.
          cmd = ""
          f = "/proc/" pid[i] "/cmdline"
          getline cmd < f
          close(f)
          out = out pid[i] " " T " " ((index(cmd, "postgres: bench bench") == 1) ? 1 : 0) "\n"
        }
        times(pm)
        if (R == reaped) break
      }
      printf "%sreaped %d 1\n", out, reaped
    }'
}

# pg_delta BEFORE AFTER KIND: ticks spent between two pg_ticks readings by
# backends (1) or by all processes (all): what the processes of that kind
# hold after, less what they held before.
pg_delta() {
  awk -v kind="$3" 'kind == "all" || $3 == 1 { sum += (NR == FNR) ? -$2 : $2 }
    END { print sum + 0 }' <(echo "$1") <(echo "$2")
}

# The number of open sessions of role bench on database bench.
pg_backends() {
  pg_ticks | awk '$3 == 1 && $1 != "reaped" { n++ } END { print n + 0 }'
}

# --- the api -----------------------------------------------------------------

wait_http() { # port pid what
  local port=$1 pid=$2 what=$3 i
  for ((i = 0; i < 150; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      return 1
    fi
    if curl -fsS -o /dev/null --max-time 1 "http://127.0.0.1:$port/v1/health" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  say "$what did not answer on 127.0.0.1:$port"
  return 1
}

# api_start NAME PORT [CPU]: runs the api from its own folder
# $BENCH_TMP/NAME with a .env holding its settings; the request log
# (standard output) goes to NAME/requests.log and the process log to
# NAME/process.log. Sets API_PID. Pinned to CPU when one is given.
api_start() {
  local name=$1 port=$2 cpu=${3:-} dir=$BENCH_TMP/$1
  mkdir -p "$dir"
  (
    umask 077 # the .env holds the database password
    cat >"$dir/.env" <<EOF
# Written by bench/http/lib.sh for a benchmark run.
ADDR=127.0.0.1:$port
DB_DSN=$BENCH_DSN
DB_MAX_OPEN_CONNS=${BENCH_DB_CONNS:-4}
DB_MAX_IDLE_CONNS=${BENCH_DB_CONNS:-4}
EOF
  )
  # Appending, so that the log can be truncated between runs.
  : >"$dir/requests.log"
  local pin=()
  [[ -n $cpu ]] && pin=(taskset -c "$cpu")
  (cd "$dir" && exec "${BENCH_PRIO[@]}" "${pin[@]}" "$API_BIN" >>"$dir/requests.log" 2>>"$dir/process.log") &
  API_PID=$!
  BENCH_PIDS+=("$API_PID")
  if ! wait_http "$port" "$API_PID" "api $name"; then
    tail -n 20 "$dir/process.log" >&2
    die "api $name did not start"
  fi
}

# --- nginx -------------------------------------------------------------------

# The part of an nginx configuration every use here shares: one worker, in
# the foreground, everything inside the folder given.
nginx_conf_head() { # dir
  local dir=$1
  cat <<EOF
daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile 65536;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
  worker_connections 20000;
  multi_accept on;
}
EOF
}

# Temporary folders inside the work folder: the package's defaults may not
# be writable by the caller.
nginx_temp_paths() { # dir
  local t
  for t in client_body proxy fastcgi uwsgi scgi; do
    echo "  ${t}_temp_path $1/tmp-$t;"
  done
}

# nginx answering GET /v1/health with the api's bytes: 200, "Good",
# "text/plain; charset=utf-8". One access-log line per request, written
# with one call (no buffer) to a file on disk, in a shape close to the
# api's request log.
nginx_health_conf() { # dir port
  local dir=$1 port=$2
  nginx_conf_head "$dir"
  cat <<EOF
http {
$(nginx_temp_paths "$dir")
  server_tokens off;
  log_format line '\$time_local [\$connection-\$connection_requests] "\$request_method \$scheme://\$http_host\$request_uri \$server_protocol" from \$remote_addr:\$remote_port - \$status \${body_bytes_sent}B in \${request_time}s';
  access_log $dir/requests.log line;
  keepalive_requests 1000000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$port backlog=4096;
    location = /v1/health {
      default_type text/plain;
      charset utf-8;
      return 200 "Good";
    }
  }
}
EOF
}

# nginx_start NAME CONF_TEXT_FUNCTION ARGS... [pinned with NGINX_CPU]: sets
# NGINX_PID (the master) and NGINX_WORKER.
nginx_start() { # name port conf-function [args...]
  local name=$1 port=$2 conf=$3 dir=$BENCH_TMP/$1
  shift 3
  mkdir -p "$dir"
  "$conf" "$dir" "$port" "$@" >"$dir/nginx.conf"
  : >"$dir/requests.log"
  local pin=()
  [[ -n ${NGINX_CPU:-} ]] && pin=(taskset -c "$NGINX_CPU")
  "${BENCH_PRIO[@]}" "${pin[@]}" "$NGINX_BIN" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" \
    >"$dir/stdout.log" 2>&1 &
  NGINX_PID=$!
  BENCH_PIDS+=("$NGINX_PID")
  if ! wait_http "$port" "$NGINX_PID" "nginx $name"; then
    cat "$dir/stdout.log" "$dir/error.log" >&2 2>/dev/null
    die "nginx $name did not start"
  fi
  NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -n 1)
  [[ -n $NGINX_WORKER ]] || die "nginx $name has no worker"
}

# Checks of the deploy examples: each prints ok or FAIL, and a FAIL sets
# FAILED for the script's exit status.
FAILED=0
check() { # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then
    echo "  ok   $what"
  else
    echo "  FAIL $what"
    FAILED=1
  fi
}
