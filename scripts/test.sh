#!/usr/bin/env bash
# Runs every test of the project: each script in scripts/checks/, in order.
# Stops at the first failure and exits non-zero. Each check's wall time is
# printed when it ends, and all of them again at the end, so that a run's
# log shows where its time went.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
echo "=== $(nproc) CPUs available, load average $(cut -d" " -f1-3 /proc/loadavg)"
times=()
for check in scripts/checks/*.sh; do
  name="${check#scripts/checks/}"
  echo "=== $name"
  check_started=$SECONDS
  if ! bash "$check"; then
    echo "=== $name failed after $((SECONDS - check_started)) s" >&2
    exit 1
  fi
  times+=("$(printf '%6d s  %s' $((SECONDS - check_started)) "$name")")
  echo "=== $name passed in $((SECONDS - check_started)) s"
done
printf '%s\n' "${times[@]}"
echo "=== all checks passed in $SECONDS s (setup included)," \
  "load average $(cut -d" " -f1-3 /proc/loadavg)"
