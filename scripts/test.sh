#!/usr/bin/env bash
# Everything CI does, in named steps that each say how long they took:
#   install  the Debian packages and DuckDB (scripts/install-deps.sh)
#   servers  local PostgreSQL, MariaDB and Redis (scripts/services.sh)
#   asan     everything built with ASan and UBSan; every test, and the MCP
#            SDK test against that binary
#   tsan     the service and front-end tests built with ThreadSanitizer and
#            run; a report that touches our code fails them
#   fuzz     the libFuzzer harnesses built with clang, each run for 30 s
# scripts/test.sh [asan] [tsan] [fuzz]: only those parts (CI may run them as
# separate jobs); with no argument, all of them. VEX_FUZZ_SECONDS changes the
# time per harness.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/steps.sh
source scripts/steps.sh

parts=("$@")
((${#parts[@]})) || parts=(asan tsan fuzz)
want() {
  local p
  for p in "${parts[@]}"; do
    [[ "$p" == "$1" ]] && return 0
  done
  return 1
}

servers_up=""
on_exit() {
  local status=$?
  if [[ -n "$servers_up" ]]; then
    services_stop || true
  fi
  step_summary
  exit "$status"
}
trap on_exit EXIT

step_begin "install"
bash scripts/install-deps.sh
step_end

# Local servers for the engine tests; services.sh exports their settings and
# stops them by pid when this script exits.
start_servers() {
  [[ -f scripts/services.sh ]] || return 0
  step_begin "servers"
  # shellcheck source=/dev/null
  source scripts/services.sh
  services_start
  servers_up=1
  step_end
}

run_asan() {
  local build="$root/build/asan"
  step_begin "asan build"
  bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Debug -DVEX_SANITIZE=ON -DVEX_BENCH=OFF
  step_end

  step_begin "asan tests"
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
  step_end

  if [[ -f tests/mcp/package.json ]]; then
    step_begin "mcp sdk test"
    (cd tests/mcp && npm ci --silent && VEX_SIDECAR_BIN="$build/backend/vexmarin-sidecar" node --test)
    step_end
  fi

  if [[ -f tests/aws/package.json ]]; then
    step_begin "aws sdk cross-checks"
    (cd tests/aws && npm ci --silent && VEX_AWS_FAKE_BIN="$build/tests/vex-aws-fake" node --test)
    step_end
  fi
}

# Only the service and front-end tests (and the binary the process tests
# start): the platform tests add little to what TSan can see, and the
# smaller build keeps both sanitizer builds inside CI's time.
run_tsan() {
  local build="$root/build/tsan"
  step_begin "tsan build"
  VEX_BUILD_TARGETS="service_tests frontend_tests" \
    bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEX_TSAN=ON -DVEX_BENCH=OFF
  step_end

  step_begin "tsan tests"
  # halt_on_error: the first report ends the process, so the test (or the
  # process test whose sidecar it was) fails with the report on stderr.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -E '_NOT_BUILT$'
  step_end
}

run_fuzz() {
  step_begin "fuzz (build and ${VEX_FUZZ_SECONDS:-30} s per harness)"
  bash scripts/fuzz.sh "${VEX_FUZZ_SECONDS:-30}"
  step_end
}

if want asan || want tsan; then
  start_servers
fi
if want asan; then run_asan; fi
if want tsan; then run_tsan; fi
if want fuzz; then run_fuzz; fi
echo "test: all passed"
