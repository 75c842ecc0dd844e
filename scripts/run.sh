#!/usr/bin/env bash
# Runs the service on this machine: installs what is missing, builds it in
# Release mode, brings up the local PostgreSQL (scripts/local-db.sh), writes
# a default .env if there is none, then starts the service in the foreground.
#   BUILD_DIR  build folder (default: build/release)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$REPO"
BUILD_DIR=${BUILD_DIR:-build/release}
JOBS=${JOBS:-$(nproc)}

section() { printf '\n=== %s\n' "$*" >&2; }

section "Dependencies"
scripts/deps.sh

section "Release build ($BUILD_DIR)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target api -j "$JOBS"

section "Local PostgreSQL"
scripts/local-db.sh start

if [[ ! -e .env ]]; then
  section "Writing .env"
  dsn=$(scripts/local-db.sh dsn)
  (
    umask 077 # it holds the database password
    cat >.env <<EOF
# Settings for the service, read from the folder it starts in. Variables
# already set in the environment win over the values here. Written once by
# scripts/run.sh for the local database; edit freely, it is not overwritten.

# Listen address, host:port; ":8080" is port 8080 on all interfaces.
ADDR=:8080

# PostgreSQL connection string (URL or key=value form). The password and
# port are those of the local database made by scripts/local-db.sh.
DB_DSN=$dsn

# Most connections open at once; 0 or below means no limit.
DB_MAX_OPEN_CONNS=30

# Most idle connections kept for reuse; 0 or below keeps none.
DB_MAX_IDLE_CONNS=30

# How long a connection may stay idle before it is closed, e.g. 90s, 15m,
# 1h30m; 0 or below never closes idle connections.
DB_MAX_IDLE_TIME=15m

# Peers whose proxy headers may name the client in the request log
# (addresses and CIDR ranges, comma-separated); unset means loopback and
# private ranges. See README.md.
# TRUSTED_PROXIES=127.0.0.0/8,::1/128
EOF
  )
  echo "wrote .env (database password inside, mode 0600)" >&2
else
  echo ".env exists: left as it is" >&2
fi

section "Starting the service ($BUILD_DIR/cmd/api/api)"
exec "$BUILD_DIR/cmd/api/api"
