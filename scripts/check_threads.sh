#!/usr/bin/env bash
# Checks that the process's threads are started in one place: the runtime
# (cmd/api/runtime.*), which owns every thread the service runs and ends them
# in order. The only other files that may start one:
#   internal/task/offload.*      the offload pool, which the runtime creates
#                                and hands to the stores
#   internal/logs/line_writer.*  each log's writer thread, standing until the
#                                process exits so that a line written while
#                                it ends still goes out
#   internal/db/canceller.cpp    cancel requests: detached threads that may
#                                block for ever (the system calls have no
#                                time limit), so nobody can join them; it
#                                says why next to them
#   internal/db/lookup.cpp       host-name lookups: one thread per resolver
#                                (the process has one), started by its first
#                                lookup, that drives c-ares for every caller
# Tests, benchmarks and fuzz targets start what they like.
#
#   scripts/check_threads.sh [repository]
#
# Prints each breach and fails when there is one.
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

allowed='^(cmd/api/runtime\.(hpp|cpp)|internal/task/offload\.(hpp|cpp)|internal/logs/line_writer\.(hpp|cpp)|internal/db/canceller\.cpp|internal/db/lookup\.cpp)$'
# What starts a thread: the standard's threads, POSIX threads, std::async
# and Asio's pool of threads.
starts='std::j?thread\b|pthread_create|std::async\b|asio::thread_pool\b'
failed=0

for file in $(find cmd internal -name '*.hpp' -o -name '*.cpp' | sort); do
  [[ $file =~ $allowed ]] && continue
  # Lines of code only: comments say what they like.
  while IFS= read -r line; do
    echo "check_threads: $file:$line: threads are started by the runtime (cmd/api/runtime.cpp)" >&2
    failed=1
  done < <(grep -nE "$starts" "$file" | grep -vE '^[0-9]+:[[:space:]]*//' || true)
done
exit $failed
