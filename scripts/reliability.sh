#!/usr/bin/env bash
# Runs every reliability test against the built binary and prints what it
# measured (docs/reliability.md explains each figure):
#   1. hostile clients (tests/hostile, tool api_hostile): slow clients, idle
#      kept-alive connections, descriptor exhaustion, fairness under
#      pipelined floods, memory under endless request parts and against the
#      request budget, hostile inputs at the sizes CTest runs and at larger
#      ones, a request-log reader that stops for 10 s;
#   2. database faults with a real PostgreSQL (tests/storage/fault_test.cpp),
#      then its cancel storm and stray-cancel run at full size;
#   3. writes behind poolers and a stalling path
#      (tests/storage/pooler_faults_test.cpp): PgBouncer in transaction mode
#      with the statement cache on and off, PgBouncer paused mid-load,
#      pgpool-II, a path stalled mid-load; what callers were told against
#      what was stored;
#   4. with --tsan, the tests labelled "concurrency" under ThreadSanitizer.
# Each step is bounded by a timeout; the whole run stays under 10 minutes
# once built (a first ThreadSanitizer build takes longer). Exits non-zero
# when any check failed. Raw outputs are kept in $BUILD_DIR/reliability/.
#
#   scripts/reliability.sh [--tsan]
#
#   BUILD_DIR       Release build to use (default: build/release)
#   TSAN_BUILD_DIR  ThreadSanitizer build for --tsan (default: build/tsan)
#   JOBS            parallel build jobs (default: nproc)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$REPO"
BUILD=${BUILD_DIR:-build/release}
TSAN_BUILD=${TSAN_BUILD_DIR:-build/tsan}
JOBS=${JOBS:-$(nproc)}
with_tsan=0
for arg in "$@"; do
  case $arg in
    --tsan) with_tsan=1 ;;
    *) echo "usage: scripts/reliability.sh [--tsan]" >&2; exit 2 ;;
  esac
done
STARTED=$SECONDS
OUT=$BUILD/reliability
failed=()

section() { printf '\n=== %s (%ds)\n' "$*" $((SECONDS - STARTED)); }

scripts/deps.sh

section "Release build ($BUILD)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target api api_hostile storage_fault_test \
  storage_pooler_faults_test
mkdir -p "$OUT"

# step NAME SECONDS COMMAND...: runs one test with a time limit, keeps its
# output in $OUT/NAME.log and prints its figures and failures.
step() {
  local name=$1 limit=$2
  shift 2
  section "$name"
  local status=0
  timeout --kill-after=10 "$limit" "$@" >"$OUT/$name.log" 2>&1 || status=$?
  sed -n -e '/^figure: /{s///;p;b}' -e '/^FAIL/{p;b}' -e '/^\[  FAILED/{p;b}' \
    -e '/^result: /b' -e '/^[a-zA-Z][^:]*: /p' "$OUT/$name.log" | cut -c1-400 || true
  if ((status != 0)); then
    echo "!! $name failed (status $status); output: $OUT/$name.log"
    failed+=("$name")
  fi
}

hostile=$BUILD/tests/hostile/api_hostile
step slow-clients 120 "$hostile" slow --clients 1000 --byte-interval-ms 500
p99=$(sed -n 's/^health under slow clients: .*p99 \([0-9.]*\) ms.*/\1/p' "$OUT/slow-clients.log")
if [[ -n $p99 ]]; then
  if awk -v v="$p99" 'BEGIN { exit !(v <= 50) }'; then verdict=met; else verdict="NOT met"; fi
  echo "health p99 under 1,000 slow clients: $p99 ms (target 50 ms: $verdict)"
fi
step slow-clients-3000 120 "$hostile" slow --clients 3000 --byte-interval-ms 500
step idle-connections 120 "$hostile" idle --connections 10000 --probes 200
step descriptor-exhaustion 60 "$hostile" exhaust --api-open-files 256 --hogs 600
step fairness 60 "$hostile" fairness --seconds 10 --probes 1000
p99=$(sed -n 's/^fresh connections during the flood: .*p99 \([0-9.]*\) ms.*/\1/p' "$OUT/fairness.log")
if [[ -n $p99 ]]; then
  if awk -v v="$p99" 'BEGIN { exit !(v <= 5) }'; then verdict=met; else verdict="NOT met"; fi
  echo "fresh-connection p99 with one pipelined flood per event loop: $p99 ms (target 5 ms: $verdict)"
fi
step memory 180 "$hostile" memory --megabytes 100
p99=$(sed -n 's/^health on fresh connections meanwhile: .*p99 \([0-9.]*\) ms.*/\1/p' "$OUT/memory.log")
if [[ -n $p99 ]]; then
  if awk -v v="$p99" 'BEGIN { exit !(v <= 50) }'; then verdict=met; else verdict="NOT met"; fi
  echo "health p99 while requests hold the request budget: $p99 ms (target 50 ms: $verdict)"
fi
step hostile-inputs 120 "$hostile" inputs
step hostile-inputs-large 240 "$hostile" inputs --flood 100000 --resets 3000 \
  --mid-response 100 --pipeline 5000 --mutations 5000 --garbage 2000 --seed 11
step stalled-log 120 "$hostile" stalled-log --seconds 10
fault_test=$BUILD/tests/storage/storage_fault_test
step database-faults 120 "$fault_test"
# At full size: 60 inserts past their deadline at once (none may land after
# its caller was told it failed, no session beyond the open limit), and
# 20,000 statements without a deadline, each group of 10 right after a
# cancelled one (none may be cancelled).
step cancel-storm 120 env CANCEL_STORM_CALLERS=60 "$fault_test" --gtest_filter='*CancelStorm*'
step stray-cancels 600 env STRAY_CANCEL_ROUNDS=2000 STRAY_CANCEL_FOLLOWERS=10 "$fault_test" \
  --gtest_filter='*NeverReachesTheNextStatement*'
# Each scenario a few seconds: one line per scenario, what callers were told
# (ok, failed, outcome unknown) and how many of each the server holds.
step pooler-faults 180 "$BUILD/tests/storage/storage_pooler_faults_test"

if ((with_tsan)); then
  section "ThreadSanitizer build ($TSAN_BUILD)"
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPI_SANITIZE=thread \
    -DAPI_BENCHMARKS=OFF >/dev/null
  cmake --build "$TSAN_BUILD" -j "$JOBS"
  norandom=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
  section "ThreadSanitizer tests (label: concurrency)"
  if ! TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    timeout 600 "${norandom[@]}" ctest --test-dir "$TSAN_BUILD" -L concurrency \
    --output-on-failure >"$OUT/tsan.log" 2>&1; then
    failed+=(tsan)
    tail -n 40 "$OUT/tsan.log"
  fi
  grep -E 'tests passed|tests failed' "$OUT/tsan.log" || true
fi

section "Done"
echo "Figures from a shared machine with 2 cores; other work ran at the same time."
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All reliability checks passed."
