#!/usr/bin/env bash
# scripts/bench.sh [NAME...]: builds the Release tree with the benchmarks
# (build/bench) and runs the benchmarks of bench/ by name, the file name
# without "_bench.cpp" (cql, sqlite, postgres, ...). Without a name it runs
# every benchmark whose servers are available, and says which it left out
# and why. A benchmark named on the command line whose servers are missing
# fails.
#
# The servers are those of scripts/services.sh, found through the settings it
# exports (VEX_PG_*, VEX_MYSQL_*, VEX_REDIS_*) and a connect to their ports:
# `source scripts/services.sh && services_start` first, or source a saved
# copy of those settings. Nothing here starts or stops a server.
#
# A benchmark without a case below needs nothing and runs as it is; one that
# needs a server or a tool gets a case in needs().
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/steps.sh
source scripts/steps.sh
on_exit() {
  local status=$?
  step_summary
  exit "$status"
}
trap on_exit EXIT
# The sidecar's DuckDB fetches no extension from beyond loopback: its
# repository is a closed loopback port (DuckDB's own client in the
# benchmarks has its automatic installs off).
export VEX_DUCKDB_EXTENSION_REPOSITORY="http://127.0.0.1:9"

build="$root/build/bench"

# Every benchmark of bench/, by name.
all_names() {
  local f
  for f in bench/*_bench.cpp; do
    f="${f##*/}"
    echo "${f%_bench.cpp}"
  done
}

# listening HOST PORT: something accepts connections there.
listening() {
  [[ -n "${1:-}" && -n "${2:-}" ]] && (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

pg_up() { listening "${VEX_PG_HOST:-}" "${VEX_PG_PORT:-}"; }
mysql_up() { listening "${VEX_MYSQL_HOST:-}" "${VEX_MYSQL_PORT:-}"; }
redis_up() { listening "${VEX_REDIS_HOST:-127.0.0.1}" "${VEX_REDIS_PORT:-}"; }

# needs NAME: succeeds when what the benchmark needs is there; otherwise says
# what is missing on stdout and fails.
needs() {
  case "$1" in
  cql)
    # The Python driver reads the same rows beside the sidecar.
    /usr/bin/python3 -c 'import cassandra' 2>/dev/null ||
      { echo "python3-cassandra is not installed (scripts/install-deps.sh)"; return 1; }
    ;;
  postgres)
    pg_up || { echo "no PostgreSQL server (VEX_PG_HOST, VEX_PG_PORT)"; return 1; }
    ;;
  mysql)
    mysql_up || { echo "no MariaDB server (VEX_MYSQL_HOST, VEX_MYSQL_PORT)"; return 1; }
    ;;
  redis | redis_values)
    redis_up || { echo "no Redis server (VEX_REDIS_PORT)"; return 1; }
    if [[ "$1" == redis ]]; then
      # A plain redis-py loop is timed beside the sidecar.
      /usr/bin/python3 -c 'import redis' 2>/dev/null ||
        { echo "python3-redis is not installed (scripts/install-deps.sh)"; return 1; }
    fi
    ;;
  dynamodb)
    [[ -d tests/aws/node_modules ]] ||
      { echo "the AWS SDK for JavaScript is not installed (npm ci in tests/aws)"; return 1; }
    ;;
  esac
}

# bench_args NAME: the arguments a benchmark runs with.
bench_args() {
  case "$1" in
  process)
    # One engine per server that is there; the embedded ones always.
    local engines=(sqlite duckdb loaded)
    pg_up && engines+=(postgres)
    mysql_up && engines+=(mysql)
    echo "${engines[@]}"
    ;;
  esac
}

known() {
  local n
  for n in $(all_names); do
    [[ "$n" == "$1" ]] && return 0
  done
  return 1
}

names=("$@")
explicit=1
if ((${#names[@]} == 0)); then
  explicit=0
  mapfile -t names < <(all_names)
fi
for n in "${names[@]}"; do
  if ! known "$n"; then
    echo "bench: no benchmark named $n; there are: $(all_names | tr '\n' ' ')" >&2
    exit 2
  fi
done

run=()
for n in "${names[@]}"; do
  if why="$(needs "$n")"; then
    run+=("$n")
  elif ((explicit)); then
    echo "bench: $n cannot run: $why" >&2
    exit 1
  else
    echo "bench: leaving out $n: $why"
  fi
done
((${#run[@]})) || { echo "bench: nothing to run"; exit 0; }

targets="vexmarin-sidecar"
for n in "${run[@]}"; do
  targets+=" ${n}_bench"
done
step_begin "release build in $build"
VEX_BUILD_TARGETS="$targets" bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release \
  -DVEX_BENCH=ON
step_end

failed=()
for n in "${run[@]}"; do
  step_begin "$n benchmark"
  # shellcheck disable=SC2046 # the arguments are words
  if ! "$build/bench/${n}_bench" $(bench_args "$n"); then
    failed+=("$n")
  fi
  step_end
done
if ((${#failed[@]})); then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
