#!/usr/bin/env bash
# Runs independent steps of a check side by side, as many at once as this
# process may use CPUs (the affinity, as nproc counts it): most steps are
# one process on one CPU (a pytest run, valgrind, a fuzzer), so on a
# machine of few CPUs one after the other leaves all but one idle. Sourced;
#
#   side_by_side "what it is" command and arguments...   (any number)
#   side_by_side_wait
#
# Each step runs with errexit in a subshell of its own (the check's shell
# functions work as usual), its output kept apart and printed whole, with
# its wall time, in the order the steps were started; side_by_side_wait
# fails when any step failed, after every step has ended and been shown.

_side_by_side_titles=()
_side_by_side_logs=()
_side_by_side_starts=()
_side_by_side_pids=()

side_by_side() { # title, then the command
  local title="$1" log
  shift
  # A free CPU first: any step's end frees one.
  while (($(jobs -rp | wc -l) >= $(nproc))); do
    wait -n || true
  done
  log="$(mktemp)"
  _side_by_side_titles+=("$title")
  _side_by_side_logs+=("$log")
  _side_by_side_starts+=("$SECONDS")
  (
    set +e
    (
      set -e
      "$@"
    ) >"$log" 2>&1 </dev/null
    echo "$? $SECONDS" >"$log.end"
  ) &
  _side_by_side_pids+=("$!")
}

side_by_side_wait() {
  local pid index log failed=0 status ended
  # Statuses come from the files: a step reaped by wait -n above has none
  # left to wait for.
  for pid in "${_side_by_side_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for index in "${!_side_by_side_logs[@]}"; do
    log="${_side_by_side_logs[$index]}"
    read -r status ended <"$log.end"
    echo "--- ${_side_by_side_titles[$index]}" \
      "($((ended - _side_by_side_starts[index])) s, side by side)"
    cat "$log"
    if ((status != 0)); then
      echo "--- failed: ${_side_by_side_titles[$index]} (exit status $status)"
      failed=1
    fi
    rm -f "$log" "$log.end"
  done
  _side_by_side_titles=()
  _side_by_side_logs=()
  _side_by_side_starts=()
  _side_by_side_pids=()
  return "$failed"
}
