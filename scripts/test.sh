#!/usr/bin/env bash
# Runs the tests: installs what is missing, then builds and tests the Release
# build (build/release), every test CTest knows. Builds are configured by the
# presets of CMakePresets.json, named after their folders under build/.
#
#   scripts/test.sh          the Release build and its tests (a few minutes)
#   scripts/test.sh --all    the full run, as CI does: also
#     - an AddressSanitizer + UndefinedBehaviorSanitizer build (build/asan),
#     - a ThreadSanitizer build (build/tsan) for the tests labelled
#       "concurrency",
#     - a short fuzzing run through scripts/fuzz.sh.
#
# Stops at the first failure with a non-zero status. Tests start their own
# PostgreSQL, so the local database of scripts/run.sh is not needed.
#   JOBS          parallel build jobs (default: nproc)
#   FUZZ_SECONDS  length of the fuzzing run (default: 30)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$REPO"
JOBS=${JOBS:-$(nproc)}
STARTED=$SECONDS

section() { printf '\n=== %s (%ds)\n' "$*" $((SECONDS - STARTED)); }

# build PRESET: configure with the preset and build every target.
build() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$JOBS"
}

all=false
case ${1:-} in
  "") ;;
  --all) all=true ;;
  *)
    echo "usage: scripts/test.sh [--all]" >&2
    exit 2
    ;;
esac

section "Dependencies"
scripts/deps.sh

section "Release build"
build release
section "Release tests"
ctest --preset release

if ! $all; then
  section "Release tests passed (scripts/test.sh --all adds sanitizers and fuzzing)"
  exit 0
fi

section "AddressSanitizer + UndefinedBehaviorSanitizer build"
build asan
section "AddressSanitizer + UndefinedBehaviorSanitizer tests"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  ctest --preset asan

section "ThreadSanitizer build"
build tsan
section "ThreadSanitizer tests (label: concurrency)"
# ThreadSanitizer cannot map its shadow memory under some address-space
# layouts; running without randomisation avoids that where allowed.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  "${norandom[@]}" ctest --preset tsan

section "Fuzzing (${FUZZ_SECONDS:-30}s)"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} scripts/fuzz.sh

section "All tests passed"
