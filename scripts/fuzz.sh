#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang into build-fuzz/ and runs
# each for a bounded time. Separate from the CMake build on purpose: the
# targets need clang's fuzzer runtime, the main build uses g++.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Seconds default to $FUZZ_SECONDS, else 60. Targets default to all of them.
# The committed seeds in fuzz/corpus/<target>/ are copied into a working corpus
# under build-fuzz/, so a run never changes the repository. A finding is saved
# under build-fuzz/artifacts/ and makes the script fail.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
shift || true
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++}

all_targets=(envfile_fuzz duration_fuzz int_fuzz dsn_startup_fuzz http_fuzz)
if [[ $# -gt 0 ]]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

sources() {
  case $1 in
    envfile_fuzz) echo internal/env/envfile.cpp ;;
    duration_fuzz) echo internal/env/duration.cpp ;;
    int_fuzz)
      echo internal/env/env.cpp internal/env/duration.cpp internal/env/envfile.cpp \
        internal/logs/line_writer.cpp internal/logs/timestamp.cpp
      ;;
    dsn_startup_fuzz)
      # The mask, the one connection-string reader and the connect error.
      echo cmd/api/dsn_mask.cpp internal/db/dsn.cpp internal/db/options.cpp \
        internal/db/passfile.cpp internal/db/environment.cpp internal/db/connect_error.cpp
      ;;
    http_fuzz)
      # The whole request path: server connection, stages, router, routes.
      echo internal/web/*.cpp internal/stages/*.cpp internal/context/context.cpp \
        internal/logs/*.cpp internal/env/duration.cpp cmd/api/api.cpp cmd/api/health.cpp \
        tests/support/exchange.cpp
      ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}

libs() {
  case $1 in
    http_fuzz)
      echo "-I$(pg_config --includedir 2>/dev/null || echo /usr/include/postgresql)" \
        "-DBOOST_STACKTRACE_LINK -DBOOST_STACKTRACE_DYN_LINK -DBOOST_ASIO_NO_DEPRECATED" \
        "-DBOOST_BEAST_USE_STD_STRING_VIEW -Wl,--export-dynamic-symbol=__cxa_throw" \
        "-lboost_stacktrace_backtrace -ldl -lpthread"
      ;;
    *) echo "" ;;
  esac
}

# The environment-file target needs room for lines past the 64 KiB limit.
max_len() {
  case $1 in
    envfile_fuzz) echo 70000 ;;
    # Room for large fields and trailers.
    http_fuzz) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root")

mkdir -p "$out/artifacts"
for target in "${targets[@]}"; do
  srcs=$(sources "$target")
  echo "== building $target"
  # shellcheck disable=SC2046,SC2086
  (cd "$root" && "$cxx" "${flags[@]}" "fuzz/$target.cpp" $srcs $(libs "$target") -o "$out/$target")
done

status=0
for target in "${targets[@]}"; do
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  cp -n "$root/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
  dict=()
  if [[ -f $root/fuzz/$target.dict ]]; then dict=(-dict="$root/fuzz/$target.dict"); fi
  echo "== running $target for ${seconds}s"
  if ! "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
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
