#!/usr/bin/env bash
# The checks the build keeps besides the tests. Stages:
#   format    every C++ file in git is formatted as .clang-format says
#   headers   every header compiles alone (one generated TU per header, with
#             -fsyntax-only and the flags of compile_commands.json)
#   includes  the doors of internal/web (scripts/check_web.sh), threads
#             started by the runtime only (scripts/check_threads.sh), and
#             internal/ including nothing from cmd/, tests/, bench/ or fuzz/
#   naming    clang-tidy's readability-identifier-naming, as .clang-tidy sets
#             it, over every TU
#
#   scripts/check.sh              every stage
#   scripts/check.sh STAGE...     the stages named
#
# Headers read build/release/compile_commands.json (CHECK_BUILD_DIR names
# another build folder), configuring that folder when it has none; naming
# configures build/naming (CHECK_NAMING_DIR) with the fuzz targets and the
# benchmarks, for a database of every TU.
# Prints each breach and fails when a stage fails; every stage runs.
#   JOBS  parallel compiler or clang-tidy processes (default: nproc)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$root"
build=${CHECK_BUILD_DIR:-build/release}
jobs=${JOBS:-$(nproc)}

stages=()
case ${1:-} in
  "") stages=(format headers includes naming) ;;
  -*)
    echo "usage: scripts/check.sh [format|headers|includes|naming...]" >&2
    exit 2
    ;;
  *) stages=("$@") ;;
esac

# The C++ files we own; nothing under build folders or outside git.
cxx_files() { git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc'; }

compile_commands() {
  if [[ ! -f $build/compile_commands.json ]]; then
    # A fresh clone has no build folder yet: the log goes beside the one made.
    mkdir -p "$(dirname "$build")"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.configure.log" 2>&1 || {
      cat "$build.configure.log" >&2
      return 1
    }
  fi
  echo "$build/compile_commands.json"
}

check_format() {
  cxx_files | xargs -P "$jobs" -n 20 clang-format --dry-run -Werror
}

check_headers() {
  local db
  db=$(compile_commands) || return 1
  # The compiler and the union of every TU's include paths and definitions:
  # a header that compiles with them needs nothing its includer must bring.
  local -a flags
  mapfile -t flags < <(python3 - "$db" <<'EOF'
import json, shlex, sys
seen, out = set(), []
for entry in json.load(open(sys.argv[1])):
    args = entry.get("arguments") or shlex.split(entry["command"])
    if not out:
        out.append(args[0])
    i = 1
    while i < len(args):
        a = args[i]
        if a in ("-isystem", "-I", "-D", "-include"):
            flag = (a, args[i + 1])
            i += 1
        elif a.startswith(("-I", "-D", "-std=", "-isystem", "-W", "-f")):
            flag = (a,)
        else:
            flag = None
        i += 1
        if flag and flag not in seen and not flag[0].startswith("-fsanitize"):
            seen.add(flag)
            out.extend(flag)
for a in out:
    print(a)
EOF
  )
  # A header passed before is compiled again when it or a file it includes
  # changed since, or the flags did: the stamps are its dependency lists.
  local stamps
  stamps=$build/header-check/$(printf '%s\n' "${flags[@]}" | cksum | cut -d' ' -f1)
  mkdir -p "$stamps"
  export CHECK_HEADER_FLAGS CHECK_HEADER_STAMPS=$stamps
  CHECK_HEADER_FLAGS=$(printf '%s\n' "${flags[@]}")
  # One compiler per header: a TU that includes it and nothing else.
  cxx_files | grep -E '\.(hpp|h)$' | xargs -P "$jobs" -I{} bash -c '
    stamp=$CHECK_HEADER_STAMPS/${1//\//%}.d
    if [[ -f $stamp ]]; then
      fresh=true
      for dep in $(sed -e "1s/^[^:]*://" -e "s/\\\\$//" "$stamp"); do
        [[ $dep -nt $stamp || ! -e $dep ]] && fresh=false && break
      done
      $fresh && exit 0
    fi
    mapfile -t flags <<<"$CHECK_HEADER_FLAGS"
    if ! out=$(printf "#include \"%s\"\n" "$1" |
      "${flags[@]}" -fsyntax-only -MMD -MT header -MF "$stamp.new" -x c++ - 2>&1); then
      rm -f "$stamp" "$stamp.new"
      printf "check: %s does not compile alone:\n%s\n" "$1" "$out" >&2
      exit 1
    fi
    mv "$stamp.new" "$stamp"' _ {}
}

check_includes() {
  local failed=0
  scripts/check_web.sh "$root" || failed=1
  scripts/check_threads.sh "$root" || failed=1
  # internal/ is the product's library: what it includes is its own.
  local hits
  hits=$(git ls-files -- 'internal/*' | grep -E '\.(cpp|hpp|h|cc)$' |
    xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(cmd|tests|bench|fuzz)/' || true)
  if [[ -n $hits ]]; then
    sed 's/^/check: internal\/ includes outside the library: /' <<<"$hits" >&2
    failed=1
  fi
  return $failed
}

check_naming() {
  # A compile database of every TU, benchmarks and fuzz targets included;
  # configured only, never built.
  local naming=${CHECK_NAMING_DIR:-build/naming}
  if [[ ! -f $naming/compile_commands.json ]]; then
    mkdir -p "$(dirname "$naming")"
    cmake -S . -B "$naming" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DAPI_FUZZ=ON \
      -DAPI_BENCHMARKS=ON >"$naming.configure.log" 2>&1 || {
      cat "$naming.configure.log" >&2
      return 1
    }
  fi
  # Our TUs and headers only: compile_commands.json lists our TUs alone.
  # run-clang-tidy colours what it prints, wherever it goes.
  local ours="^$root/(cmd|internal|tests|bench|fuzz)/"
  local out
  out=$(run-clang-tidy -quiet -j "$jobs" -p "$naming" \
    -checks='-*,readability-identifier-naming' \
    -header-filter="$ours" "$ours" 2>/dev/null |
    sed 's/\x1b\[[0-9;]*m//g' | grep -E ': (warning|error): ' | sort -u || true)
  if [[ -n $out ]]; then
    printf '%s\n' "$out" >&2
    echo "check: $(wc -l <<<"$out") names break .clang-tidy's naming" >&2
    return 1
  fi
}

status=0
for stage in "${stages[@]}"; do
  case $stage in
    format | headers | includes | naming) ;;
    *)
      echo "check: no stage $stage" >&2
      exit 2
      ;;
  esac
  start=$SECONDS
  if "check_$stage"; then
    echo "check: $stage passed ($((SECONDS - start))s)"
  else
    echo "check: $stage FAILED ($((SECONDS - start))s)" >&2
    status=1
  fi
done
exit $status
