#!/usr/bin/env bash
# Checks the shape of internal/web, which is kept in three rooms whose doors
# open one way:
#   internal/web/        the surface handlers, stages and tests see
#   internal/web/http1/  the HTTP/1.1 wire, both ways, without sockets
#   internal/web/net/    sockets and event loops, without HTTP grammar
# net/ may include http1/ and the surface, http1/ may include the surface, and
# the surface includes neither (save server.cpp, which starts net/). Beyond
# that: no file over 300 lines, no friend, and every status line and header
# field the server writes is written in http1/response_head.cpp.
#
#   scripts/check_web.sh [repository]
#
# Prints each breach and fails when there is one.
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
web=$root/internal/web
head_writer=internal/web/http1/response_head.cpp
max_lines=300
failed=0

breach() {
  echo "check_web: $*" >&2
  failed=1
}

# Lines of code only: comments say what they like.
code() { grep -vE '^[[:space:]]*//' "$1" || true; }

cd "$root"
for file in $(find internal/web -name '*.hpp' -o -name '*.cpp' | sort); do
  case $file in
    internal/web/net/*) room=net ;;
    internal/web/http1/*) room=http1 ;;
    internal/web/*/*) room=other ;;
    *) room=surface ;;
  esac
  includes=$(grep -oE '^#include "internal/web/[^"]*"' "$file" | sed -E 's/^#include "internal\/web\/(.*)"/\1/' || true)
  for inc in $includes; do
    case $room:$inc in
      surface:net/* | surface:http1/*)
        [[ $file == internal/web/server.cpp && $inc == net/* ]] || breach "$file includes $inc: the surface includes no room below it"
        ;;
      http1:net/*) breach "$file includes $inc: http1/ includes nothing from net/" ;;
    esac
  done
  [[ $room == other ]] && breach "$file: internal/web has the rooms http1/ and net/ only"

  lines=$(wc -l <"$file")
  ((lines <= max_lines)) || breach "$file has $lines lines (at most $max_lines)"

  code "$file" | grep -qE '\bfriend\b' && breach "$file declares a friend"

  if [[ $file != "$head_writer" ]] &&
    code "$file" | grep -qE '"HTTP/[0-9]\.[0-9] |"[A-Z][A-Za-z0-9-]*: '; then
    breach "$file writes a status line or header field: $head_writer writes them all"
  fi
done

code "$root/$head_writer" | grep -qE '"HTTP/1\.1 ' || breach "$head_writer writes no status line"

if ((failed)); then
  exit 1
fi
echo "check_web: internal/web keeps its rooms"
