# find_pgbin: prints the folder of the PostgreSQL server's programs (initdb,
# postgres, pg_ctl, psql), or nothing when no server is installed. It is
# where pg_config says when the server is there (libpq-dev's pg_config may
# name /usr/bin, which has none of them), else the newest major version
# under /usr/lib/postgresql. Sourced by scripts/local-db.sh and bench/http.
# shellcheck shell=bash

find_pgbin() {
  local dir
  dir=$(pg_config --bindir 2>/dev/null) || dir=""
  if [[ -n $dir && -x $dir/postgres ]]; then
    echo "$dir"
    return
  fi
  for dir in $(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V -r); do
    if [[ -x $dir/postgres ]]; then
      echo "$dir"
      return
    fi
  done
}
