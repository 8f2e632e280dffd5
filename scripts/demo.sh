#!/usr/bin/env bash
# scripts/demo.sh: installs what the build needs, builds the Release tree,
# and drives the sidecar through the host tool over a small CSV file, which
# the sidecar serves as a view of an embedded DuckDB database:
# log folder, connect, a paged query, a count, the schema, quit. Every answer
# is printed as the host tool decodes it, a long one shortened to a summary
# (scripts/demo.sh --full prints every answer whole). Each step says how long
# it took. Exits non-zero when any step fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
full=""
for arg in "$@"; do
  case "$arg" in
  --full) full=1 ;;
  *)
    echo "usage: scripts/demo.sh [--full]" >&2
    exit 2
    ;;
  esac
done
# shellcheck source=scripts/steps.sh
source scripts/steps.sh

host_pid=""
tmp="$(mktemp -d)"
cleanup() {
  local status=$?
  if [[ -n "$host_pid" ]] && kill -0 "$host_pid" 2>/dev/null; then
    kill "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  step_summary
  exit "$status"
}
trap cleanup EXIT

step_begin "install"
bash scripts/install-deps.sh
step_end

build="$root/build/release"
step_begin "release build in $build"
# Only what the demo runs: the sidecar and the host tool.
VEX_BUILD_TARGETS="vexmarin-sidecar vexmarin-host" \
  bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DVEX_BENCH=OFF
step_end
# Extensions DuckDB would fetch come from a closed loopback port: the demo
# reaches nothing beyond this machine.
export VEX_DUCKDB_EXTENSION_REPOSITORY="http://127.0.0.1:9"
step_begin "requests through the host tool"

csv="$tmp/items.csv"
{
  echo "id,name,price"
  for i in $(seq 1 12); do
    printf '%d,item %d,%d.%02d\n' "$i" "$i" $((i * 125 / 100)) $((i * 125 % 100))
  done
} >"$csv"
echo "demo: $csv holds 12 rows; the sidecar serves it as a DuckDB view named items"

# The host tool sends each line as it reads it and every request runs in a
# task of its own, so each request waits here for its last answer before the
# next one goes out.
coproc HOST { "$build/tools/vexmarin-host" --sidecar "$build/backend/vexmarin-sidecar"; }
host_pid="$HOST_PID"
to_host="${HOST[1]}"
from_host="${HOST[0]}"

# An answer as printed: whole when short or with --full, else with its long
# lists cut to their first items and long texts to their start.
show() {
  local line="$1"
  if [[ -n "$full" || ${#line} -le 400 ]]; then
    printf '%s\n' "$line"
    return
  fi
  python3 -c '
import json, sys
line = sys.argv[1]
def cut(v):
    if isinstance(v, list):
        head = [cut(x) for x in v[:3]]
        return head + ["... %d more" % (len(v) - 3)] if len(v) > 3 else head
    if isinstance(v, dict):
        return {k: cut(x) for k, x in v.items()}
    if isinstance(v, str) and len(v) > 60:
        return v[:57] + "..."
    return v
try:
    print(json.dumps(cut(json.loads(line)), ensure_ascii=False, indent=2))
except ValueError:
    print(line[:300] + "...")
print("  (%d characters in all; scripts/demo.sh --full prints it whole)" % len(line))
' "$line"
}

# JSON text of a string.
quote() {
  local s="${1//\\/\\\\}"
  printf '"%s"' "${s//\"/\\\"}"
}

# send ID ACTION [DATA_JSON]: sends one request, prints its answers, and
# fails unless the last one reports success.
send() {
  local id="$1" action="$2" data="${3:-}"
  local req="{\"action\":\"$action\",\"uuid\":\"demo\",\"requestId\":\"$id\""
  [[ -n "$data" ]] && req+=",\"data\":$data"
  req+="}"
  echo
  echo "> $req"
  printf '%s\n' "$req" >&"$to_host"
  local line
  local tail_re="\"requestId\":\"$id\",\"success\":(true|false)(,\"totalChunks\":([0-9]+))?\}$"
  while IFS= read -r -t 60 line <&"$from_host"; do
    show "$line"
    [[ "$line" =~ $tail_re ]] || continue
    local ok="${BASH_REMATCH[1]}" total="${BASH_REMATCH[3]}"
    if [[ -n "$total" && ! "$line" =~ ^\{\"chunk\":$total, ]]; then
      continue
    fi
    if [[ "$ok" != true ]]; then
      echo "demo: $action failed" >&2
      return 1
    fi
    return 0
  done
  echo "demo: no answer to $action" >&2
  return 1
}

send wd SetWorkingDirectory "{\"logFolderPath\":$(quote "$tmp/logs")}"
send connect Connect "{\"type\":\"file\",\"path\":$(quote "$csv"),\"tableName\":\"items\"}"
send page Query '{"sql":"SELECT id, name, price FROM items ORDER BY id","virtualPageSize":5,"virtualOffset":5}'
send count QueryCount '{"sql":"SELECT id FROM items"}'
send schema GetSchema
send quit Quit

# The sidecar has ended; the host tool ends once its input does.
exec {to_host}>&-
status=0
wait "$host_pid" || status=$?
host_pid=""
if ((status != 0)); then
  echo "demo: host tool ended with status $status" >&2
  exit "$status"
fi

step_end
if [[ -f "$tmp/logs/demo/dblog.log" ]]; then
  echo
  echo "demo: query log $tmp/logs/demo/dblog.log"
  cat "$tmp/logs/demo/dblog.log"
fi
echo
echo "demo: done"
