#!/usr/bin/env bash
# Runs every test of the project: each script in scripts/checks/, in order.
# Stops at the first failure and exits non-zero. Each check's wall time, and
# the CPU time of everything it ran, is printed when it ends, and all of
# them again at the end, so that a run's log shows where its time went (on a
# shared machine the CPU time moves less with the load than the wall time).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
echo "=== $(nproc) CPUs available, load average $(cut -d" " -f1-3 /proc/loadavg)"

times_file="$(mktemp)"
trap 'rm -f "$times_file"' EXIT
cpu_seconds() { # sets CPU_SECONDS; not for a subshell, whose own `times` start at zero
  # The second line of `times`: the user and system time of the processes
  # this shell has waited for, and so of theirs.
  times >"$times_file"
  CPU_SECONDS="$(awk 'function seconds(t,  minutes) {
      minutes = substr(t, 1, index(t, "m") - 1); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t)
      return minutes * 60 + t
    } NR == 2 { printf "%d", seconds($1) + seconds($2) }' "$times_file")"
}

times=()
for check in scripts/checks/*.sh; do
  name="${check#scripts/checks/}"
  echo "=== $name"
  check_started=$SECONDS
  cpu_seconds
  cpu_before=$CPU_SECONDS
  if ! bash "$check"; then
    echo "=== $name failed after $((SECONDS - check_started)) s" >&2
    exit 1
  fi
  cpu_seconds
  spent="$((SECONDS - check_started)) s (CPU $((CPU_SECONDS - cpu_before)) s, load average $(cut -d" " -f1 /proc/loadavg))"
  times+=("$(printf '%-22s %s' "$name" "$spent")")
  echo "=== $name passed in $spent"
done
printf '%s\n' "${times[@]}"
echo "=== all checks passed in $SECONDS s (setup included)," \
  "load average $(cut -d" " -f1-3 /proc/loadavg)"
