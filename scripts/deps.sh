#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, run and test,
# when any is missing. Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

# The one list of system packages; add new needs here.
PACKAGES=(
  g++ cmake ninja-build pkg-config          # toolchain
  libboost1.81-dev libboost-json1.81-dev libboost-stacktrace1.81-dev
  libboost-context1.81-dev                  # fibers for request tasks
  libboost-url1.81-dev                      # URL grammar: request targets, hosts, escapes
  libpq-dev libsodium-dev                   # PostgreSQL client; password hashing, base64
  libc-ares-dev                             # asynchronous host-name lookups
  prometheus-cpp-dev                        # metrics: registry and text format
  libgtest-dev libgmock-dev googletest      # unit and integration tests
  libbenchmark-dev                          # micro-benchmarks
  postgresql-15 postgresql-client-15        # local and test databases
  prometheus                                # promtool and a scraping server, for tests
  pgbouncer                                 # connection pooler (tests, deploy example)
  pgpool2                                   # second pooler, for the client's tests
  clang libclang-rt-14-dev                  # fuzzing (libFuzzer runtime)
  clang-format clang-tidy                   # code style and naming (scripts/check.sh)
  openssl procps iproute2 curl python3      # used by tests and scripts
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f '${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
  [[ $status == ii* ]] || missing+=("$pkg")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

if ((EUID == 0)); then
  as_root=(env)
elif command -v sudo >/dev/null; then
  as_root=(sudo env)
else
  echo "deps: missing packages: ${missing[*]}" >&2
  echo "deps: run this as root, or install sudo, to install them" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"

# The prometheus and pgpool2 packages start system services (on :9090 and
# :9999); the tests run their own on free ports and need neither.
for service in prometheus pgpool2; do
  if [[ " ${missing[*]} " == *" $service "* ]] && command -v systemctl >/dev/null &&
    systemctl is-active --quiet "$service" 2>/dev/null; then
    "${as_root[@]}" systemctl disable --now "$service" || true
  fi
done
