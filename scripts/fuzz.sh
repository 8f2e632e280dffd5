#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS] [HARNESS...]: builds the libFuzzer harnesses of
# tests/fuzz with clang (their own build tree, build/fuzz) and runs each for
# SECONDS (default 30), as many at once as there are cores. Each run starts
# from the committed seeds in tests/fuzz/corpus/<harness>/ and keeps what it
# finds in build/fuzz/corpus/<harness>/. A crash, a leak or a slow input
# fails the run and prints the fuzzer's report and the reproducer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

seconds="${1:-30}"
shift || true
build="$root/build/fuzz"

# shellcheck source=scripts/steps.sh
source scripts/steps.sh
if [[ ! -f "$build/build.ninja" ]]; then
  echo "fuzz: configuring $build"
  cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
build_dir "$build" -j "$(nproc)"

harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  for src in tests/fuzz/*_fuzz.cpp; do
    harnesses+=("$(basename "$src" .cpp)")
  done
fi

mkdir -p "$build/logs" "$build/artifacts"
run_one() {
  local name="$1" seeds="tests/fuzz/corpus/${1%_fuzz}"
  local found="$build/corpus/${1%_fuzz}"
  mkdir -p "$found" "$seeds"
  # -timeout: an input that takes 10 s is a hang; -rss_limit_mb bounds what
  # one input may make a parser hold.
  "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$found" "$seeds" >"$build/logs/$name.log" 2>&1
}

rm -f "$build"/artifacts/*
declare -A pids=()
jobs_max="$(nproc)"
for h in "${harnesses[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do
    wait -n || true
  done
  run_one "$h" &
  pids[$h]=$!
done

failed=()
for h in "${harnesses[@]}"; do
  if wait "${pids[$h]}"; then
    runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/logs/$h.log" | grep -o '[0-9]*$' || true)"
    echo "fuzz: $h: ${runs:-?} inputs in ${seconds}s, no fault"
  else
    failed+=("$h")
    echo "fuzz: $h FAILED; its report:" >&2
    grep -v -E '^(#[0-9]+|\s+NEW_FUNC|INFO:)' "$build/logs/$h.log" | tail -n 60 >&2
    for a in "$build"/artifacts/"$h"-*; do
      [[ -f "$a" ]] || continue
      echo "fuzz: reproducer $a ($(stat -c %s "$a") bytes), replay with: $build/$h $a" >&2
      od -A d -c "$a" | head -n 20 >&2
    done
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: ${#failed[@]} harness(es) failed: ${failed[*]}" >&2
  exit 1
fi
