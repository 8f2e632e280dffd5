#!/usr/bin/env bash
# Sourced by scripts/test.sh and scripts/demo.sh: named steps that say how
# long each took, a summary of them all when the script ends (also when a
# step fails), and builds that show their progress.

_step_name=""
_step_t0=0
_step_names=()
_step_times=()

_step_secs() {
  local s="$1"
  if ((s >= 60)); then
    printf '%dm%02ds' $((s / 60)) $((s % 60))
  else
    printf '%ds' "$s"
  fi
}

# step_begin NAME ... step_end: the commands between run in the calling
# shell, so what they export stays; with set -e a failure ends the script
# and step_summary reports the step that failed.
step_begin() {
  _step_name="$1"
  _step_t0=$SECONDS
  echo "==> $1"
}

step_end() {
  local took=$((SECONDS - _step_t0))
  echo "<== $_step_name: $(_step_secs "$took")"
  _step_names+=("$_step_name")
  _step_times+=("$(_step_secs "$took")")
  _step_name=""
}

# For the script's EXIT trap.
step_summary() {
  if [[ -n "$_step_name" ]]; then
    _step_names+=("$_step_name")
    _step_times+=("FAILED after $(_step_secs $((SECONDS - _step_t0)))")
    _step_name=""
  fi
  ((${#_step_names[@]})) || return 0
  # The name column as wide as the longest name, so the times line up.
  local i width=0
  for i in "${!_step_names[@]}"; do
    ((${#_step_names[i]} > width)) && width=${#_step_names[i]}
  done
  echo "== steps, $(_step_secs "$SECONDS") in all:"
  for i in "${!_step_names[@]}"; do
    printf '   %-*s  %s\n' "$width" "${_step_names[i]}" "${_step_times[i]}"
  done
}

# build_progress LOG: reads a build's output, keeps all of it in LOG and
# shows ninja's status lines (on a terminal as one line that updates,
# elsewhere one line each) and every warning or error line.
build_progress() {
  local log="$1" line width=100
  if [[ -t 1 ]]; then
    width="$(tput cols 2>/dev/null || echo 100)"
  fi
  : >"$log"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [[ ! "$line" =~ ^\[[0-9]+/[0-9]+ ]]; then
      # "error:" as a word: an include chain's "from .../system_error:12"
      # is not one.
      if [[ "$line" =~ (^|[^_[:alnum:]])(warning|error): ]]; then
        [[ -t 1 ]] && printf '\r\033[K'
        printf '%s\n' "$line"
      fi
      continue
    fi
    if [[ -t 1 ]]; then
      printf '\r\033[K%s' "${line:0:$((width - 1))}"
    else
      printf '%s\n' "$line"
    fi
  done
  [[ -t 1 ]] && printf '\r\033[K'
  return 0
}

# build_dir DIR [ARGS...]: cmake --build DIR ARGS, its progress shown by
# build_progress and its whole output kept in DIR/build-output.log, whose end
# is printed when the build fails.
build_dir() {
  local dir="$1"
  shift
  # Elapsed seconds in every status line, so a slow step shows itself.
  export NINJA_STATUS="${NINJA_STATUS:-[%f/%t %es] }"
  if ! cmake --build "$dir" "$@" 2>&1 | build_progress "$dir/build-output.log"; then
    tail -n 60 "$dir/build-output.log" >&2
    echo "build: $dir failed; the whole output is in $dir/build-output.log" >&2
    return 1
  fi
}
