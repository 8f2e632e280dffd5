#!/usr/bin/env bash
# Everything CI does: install, start the local servers, build with ASan and
# UBSan, run every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

# Local servers for the engine tests; services.sh exports their settings and
# stops them by pid when this script exits.
if [[ -f scripts/services.sh ]]; then
  # shellcheck source=/dev/null
  source scripts/services.sh
  services_start
  trap services_stop EXIT
fi

build="$root/build/asan"
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Debug -DVEX_SANITIZE=ON -DVEX_BENCH=OFF

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

if [[ -f tests/mcp/package.json ]]; then
  (cd tests/mcp && npm ci --silent && VEX_SIDECAR_BIN="$build/backend/vexmarin-sidecar" node --test)
fi
if [[ -f tests/aws/package.json ]]; then
  (cd tests/aws && npm ci --silent && VEX_AWS_FAKE_BIN="$build/tests/vex-aws-fake" node --test)
fi
