#!/usr/bin/env bash
# The local PostgreSQL that ./scripts/run.sh starts the service against:
# one cluster per checkout, with role "admin", database "social" and a
# password generated on first use. TCP connections need that password
# (scram-sha-256); the local socket is only for the set-up done here.
#
#   scripts/local-db.sh start    create the cluster once, start it, create
#                                the role and database, apply the schema
#   scripts/local-db.sh stop     stop the cluster
#   scripts/local-db.sh status   say whether it runs, and where
#   scripts/local-db.sh dsn      print the connection URL for DB_DSN
#
# PostgreSQL refuses to run as root, so under root the cluster belongs to the
# "postgres" OS user, otherwise to the caller. Where it lives, on which port
# and with which password is kept in .local/local-db.conf (mode 0600).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
LOCAL=$REPO/.local
CONF=$LOCAL/local-db.conf
SCHEMA=$REPO/internal/storage/schema.sql
ROLE=admin
DATABASE=social
DEFAULT_PORT=5432

umask 077

# shellcheck source=scripts/pgbin.sh
source "$REPO/scripts/pgbin.sh"
PGBIN=$(find_pgbin)

say() { echo "local-db: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# Settings kept between runs: home (cluster folder), owner, port, password.
home="" owner="" port="" password=""

load_conf() {
  [[ -f $CONF ]] || return 0
  local key value
  while IFS='=' read -r key value; do
    case $key in
      home) home=$value ;;
      owner) owner=$value ;;
      port) port=$value ;;
      password) password=$value ;;
    esac
  done <"$CONF"
}

save_conf() {
  local tmp=$CONF.tmp
  printf 'home=%s\nowner=%s\nport=%s\npassword=%s\n' \
    "$home" "$owner" "$port" "$password" >"$tmp"
  chmod 600 "$tmp"
  mv -f "$tmp" "$CONF"
}

# Runs a command as the cluster's owner, from a folder every user can enter.
as_owner() {
  if [[ $owner == "$(id -un)" ]]; then
    (cd / && "$@")
  else
    (cd / && runuser -u "$owner" -- "$@")
  fi
}

port_in_use() {
  [[ -n $(ss -Hltn "sport = :$1" 2>/dev/null) ]]
}

pick_port() {
  local p
  for ((p = DEFAULT_PORT; p < 32768; p++)); do
    port_in_use "$p" || {
      echo "$p"
      return 0
    }
  done
  die "no free TCP port between $DEFAULT_PORT and 32767"
}

new_password() {
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n'
}

# A Unix socket path must fit in 107 bytes; ".s.PGSQL.NNNNN" is 14 of them.
socket_path_fits() {
  ((${#1} + 15 <= 107))
}

# The cluster goes into .local/postgres when its owner can reach that folder
# and the socket path fits; otherwise (e.g. a checkout under /root) into a
# folder under /var/tmp named after the checkout's path.
choose_home() {
  local candidate=$LOCAL/postgres
  if [[ $owner != "$(id -un)" ]]; then
    chmod 711 "$LOCAL"
  fi
  if socket_path_fits "$candidate" && as_owner test -x "$LOCAL"; then
    echo "$candidate"
  else
    echo "/var/tmp/api-postgres-$(printf '%s' "$REPO" | sha256sum | cut -c1-12)"
  fi
}

# Creates the home folder for the owner, refusing one that someone else
# prepared (the /var/tmp fallback sits in a world-writable folder).
make_home() {
  if [[ ! -e $home ]]; then
    mkdir -m 700 "$home"
    [[ $owner == "$(id -un)" ]] || chown "$owner:" "$home"
  fi
  [[ -d $home && ! -L $home ]] || die "$home is not a folder"
  [[ $(stat -c %U "$home") == "$owner" ]] || die "$home does not belong to $owner"
  chmod 700 "$home"
}

pg_quote() {
  printf "'%s'" "${1//\'/\'\'}"
}

init_cluster() {
  say "creating a PostgreSQL cluster in $home/data (owner $owner, port $port)"
  as_owner "$PGBIN/initdb" -D "$home/data" --auth-local=peer --auth-host=scram-sha-256 \
    --encoding=UTF8 --locale=C.UTF-8 >"$LOCAL/initdb.log" ||
    {
      cat "$LOCAL/initdb.log" >&2
      die "initdb failed"
    }
  as_owner tee -a "$home/data/postgresql.conf" >/dev/null <<EOF

# Set by scripts/local-db.sh: loopback only, socket beside the cluster.
listen_addresses = 'localhost'
port = $port
unix_socket_directories = $(pg_quote "$home")
password_encryption = 'scram-sha-256'
EOF
}

is_running() {
  as_owner "$PGBIN/pg_ctl" -D "$home/data" status >/dev/null 2>&1
}

start_cluster() {
  if is_running; then
    return 0
  fi
  port_in_use "$port" &&
    die "port $port, where this cluster listens, is taken by another program; stop that program and retry"
  say "starting PostgreSQL on localhost:$port (log: $home/postgresql.log)"
  # The server must not inherit the lock (fd 9): it would hold it forever.
  as_owner "$PGBIN/pg_ctl" -D "$home/data" -l "$home/postgresql.log" -w -t 60 -s start 9>&- ||
    {
      tail -n 20 "$home/postgresql.log" >&2 || true
      die "PostgreSQL did not start"
    }
}

# Role and database through the local socket, as the cluster's superuser.
create_role_and_database() {
  as_owner "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$home" -p "$port" -d postgres <<EOF
SELECT 'CREATE ROLE $ROLE LOGIN'
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$ROLE') \gexec
ALTER ROLE $ROLE WITH LOGIN PASSWORD '$password';
SELECT 'CREATE DATABASE $DATABASE OWNER $ROLE'
 WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$DATABASE') \gexec
EOF
}

# The schema goes in over TCP as the service's own role, so that role owns
# what it creates; this also proves password authentication works.
apply_schema() {
  [[ -f $SCHEMA ]] || return 0
  say "applying ${SCHEMA#"$REPO"/}"
  PGPASSWORD=$password PGOPTIONS="-c client_min_messages=warning" \
    "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 \
    -d "host=localhost port=$port user=$ROLE dbname=$DATABASE sslmode=disable" -f "$SCHEMA"
}

dsn() {
  echo "postgres://$ROLE:$password@localhost:$port/$DATABASE?sslmode=disable"
}

setup() {
  mkdir -p "$LOCAL"
  [[ -w $LOCAL ]] || die "$LOCAL is not writable by $(id -un)"
  exec 9>>"$LOCAL/local-db.lock"
  flock 9

  load_conf
  if [[ -z $owner ]]; then
    if ((EUID == 0)); then owner=postgres; else owner=$(id -un); fi
  fi
  if ((EUID != 0)) && [[ $owner != "$(id -un)" ]]; then
    die "this checkout's database belongs to $owner: run as $owner or root"
  fi
  id -u "$owner" >/dev/null 2>&1 || die "no OS user $owner (is postgresql-15 installed?)"
  [[ -n $home ]] || home=$(choose_home)
  [[ -n $password ]] || password=$(new_password)
  [[ -n $port ]] || port=$(pick_port)
  save_conf
  make_home
}

case ${1:-start} in
  start)
    [[ -n $PGBIN && -x $PGBIN/initdb ]] || die "PostgreSQL is not installed (scripts/deps.sh installs it)"
    setup
    [[ -f $home/data/PG_VERSION ]] || init_cluster
    start_cluster
    create_role_and_database
    apply_schema
    say "ready: database $DATABASE, role $ROLE, localhost:$port"
    ;;
  stop)
    load_conf
    [[ -n $home && -f $home/data/PG_VERSION ]] || die "no local cluster yet"
    if is_running; then as_owner "$PGBIN/pg_ctl" -D "$home/data" -w -s stop -m fast; fi
    ;;
  status)
    load_conf
    [[ -n $home && -f $home/data/PG_VERSION ]] || die "no local cluster yet"
    if is_running; then
      echo "running on localhost:$port, cluster in $home/data (owner $owner)"
    else
      echo "stopped; cluster in $home/data (owner $owner, port $port)"
      exit 3
    fi
    ;;
  dsn)
    load_conf
    [[ -n $password && -n $port ]] || die "no local cluster yet: run scripts/local-db.sh start"
    dsn
    ;;
  *)
    echo "usage: $0 [start|stop|status|dsn]" >&2
    exit 2
    ;;
esac
