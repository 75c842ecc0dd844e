#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang, through the fuzz preset
# of CMakePresets.json (API_FUZZ: the same targets and libraries as the
# product, instrumented for the fuzzer, AddressSanitizer and UBSan), into
# build-fuzz/, and runs each for a bounded time.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Seconds default to $FUZZ_SECONDS, else 60. Targets default to all of them.
# FUZZ_BUILD_DIR names another build folder, FUZZ_CXX another clang.
# The committed seeds in fuzz/corpus/<target>/ are copied into a working corpus
# under the build folder, so a run never changes the repository; fuzz/<target>.dict
# is passed when there is one. A finding is saved under the build folder's
# artifacts/ and makes the script fail.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
shift || true
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++}

all_targets=(envfile_fuzz duration_fuzz int_fuzz dsn_startup_fuzz http_fuzz)
if [[ $# -gt 0 ]]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

# The environment-file target needs room for lines past the 64 KiB limit.
max_len() {
  case $1 in
    envfile_fuzz) echo 70000 ;;
    # Room for large fields and trailers.
    http_fuzz) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

echo "== building ${targets[*]}"
mkdir -p "$out/artifacts"
# The fuzz preset of CMakePresets.json, in this script's folder and compiler.
if ! (cd "$root" && cmake --preset fuzz -B "$out" -DCMAKE_CXX_COMPILER="$cxx") \
  >"$out/configure.log" 2>&1; then
  cat "$out/configure.log" >&2
  exit 1
fi
cmake --build "$out" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  cp -n "$root/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
  dict=()
  if [[ -f $root/fuzz/$target.dict ]]; then dict=(-dict="$root/fuzz/$target.dict"); fi
  echo "== running $target for ${seconds}s"
  if ! "$out/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(max_len "$target")" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$target-" "${dict[@]}" "$corpus" >"$out/$target.log" 2>&1; then
    echo "!! $target found a failure; log: $out/$target.log" >&2
    tail -n 40 "$out/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$out/$target.log" || true
  fi
done
exit $status
