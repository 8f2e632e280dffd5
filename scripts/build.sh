#!/usr/bin/env bash
# scripts/build.sh DIR [cmake options...]: configures (once) and builds,
# showing ninja's progress: one line that updates on a terminal, ninja's
# status lines elsewhere, warnings and errors in full. The whole output is
# kept in DIR/build-output.log. VEX_BUILD_TARGETS (space-separated) limits
# the build to those targets; VEX_BUILD_JOBS sets the parallel jobs (default:
# one per core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"
dir="$1"
shift
if [[ ! -f "$dir/build.ninja" ]]; then
  echo "build: configuring $dir"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
fi
targets=()
for t in ${VEX_BUILD_TARGETS:-}; do
  targets+=(--target "$t")
done
build_dir "$dir" -j "${VEX_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
