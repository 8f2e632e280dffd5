#!/usr/bin/env bash
# Everything CI does, in named steps that each say how long they took:
#   install  the Debian packages and DuckDB (scripts/install-deps.sh), and
#            the npm packages of the JavaScript tests
#   servers  local PostgreSQL, MariaDB and Redis (scripts/services.sh)
#   asan     everything built with ASan and UBSan; every test, and the MCP
#            SDK test against that binary
#   tsan     the service and front-end tests built with ThreadSanitizer, on
#            the portable system-call paths (those macOS takes), and run; a
#            report that touches our code fails them
#   fuzz     the libFuzzer harnesses built with clang, each run for 30 s
# Everything after the install runs in a network namespace of its own with
# only loopback up (as root, where unshare exists): the servers, the builds
# and every test. It ends with a check of the kernel's count of packets that
# found no route: any attempt to reach beyond loopback fails the run.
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

# Packets the kernel could not route, IPv4 and IPv6: in a namespace with
# only loopback, every attempt to reach another address counts here.
no_route_count() {
  local v4 v6
  v4="$(awk '/^Ip: [A-Z]/ { for (i = 2; i <= NF; i++) if ($i == "OutNoRoutes") c = i; next }
             /^Ip: [0-9]/ { print $c }' /proc/net/snmp)"
  v6="$(awk '$1 == "Ip6OutNoRoutes" { print $2 }' /proc/net/snmp6 2>/dev/null || true)"
  echo $((${v4:-0} + ${v6:-0}))
}

if [[ -z "${VEX_TEST_OFFLINE:-}" ]]; then
  step_begin "install"
  bash scripts/install-deps.sh
  if want asan; then
    for d in tests/mcp tests/aws; do
      if [[ -f "$d/package.json" ]]; then
        (cd "$d" && npm ci --silent)
      fi
    done
  fi
  step_end
  if ((EUID == 0)) && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
    step_begin "the rest without network"
    unshare -n -- env VEX_TEST_OFFLINE=1 bash "$0" "${parts[@]}"
    step_end
    echo "test: all passed"
    exit 0
  fi
  echo "test: not root, or no network namespaces: the tests run with this machine's network," \
    "unchecked" >&2
else
  ip link set lo up
  offline_start="$(no_route_count)"
fi
# Tests reach loopback only: no proxy, and DuckDB's extensions from a closed
# loopback port (the tests that install serve their own repository).
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
export VEX_DUCKDB_EXTENSION_REPOSITORY="http://127.0.0.1:9"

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
    (cd tests/mcp && VEX_SIDECAR_BIN="$build/backend/vexmarin-sidecar" node --test)
    step_end
  fi

  if [[ -f tests/aws/package.json ]]; then
    step_begin "aws sdk cross-checks"
    (cd tests/aws && VEX_AWS_FAKE_BIN="$build/tests/vex-aws-fake" node --test)
    step_end
  fi
}

# Only the service and front-end tests (and the binary the process tests
# start): the platform tests add little to what TSan can see, and the
# smaller build keeps both sanitizer builds inside CI's time. It takes the
# portable system-call paths, so the process tests and the engines' wire
# clients run on the code macOS builds; the platform tests call both paths
# by name in every build. -g1 (line tables, no variables) is all a report
# needs and spares GCC the variable tracking that costs a quarter of each
# compile at -O2.
run_tsan() {
  local build="$root/build/tsan"
  step_begin "tsan build"
  VEX_BUILD_TARGETS="service_tests frontend_tests" \
    bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEX_TSAN=ON -DVEX_BENCH=OFF \
    -DVEX_PORTABLE_OS=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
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
if [[ -n "${VEX_TEST_OFFLINE:-}" ]]; then
  step_begin "network check"
  tried=$(($(no_route_count) - offline_start))
  if ((tried > 0)); then
    echo "test: $tried packet(s) were sent towards an address beyond loopback" >&2
    exit 1
  fi
  echo "test: nothing tried to reach beyond loopback"
  step_end
  exit 0
fi
echo "test: all passed"
