#!/usr/bin/env bash
# Runs every test of the project: each script in scripts/checks/, in order.
# Stops at the first failure and exits non-zero.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
for check in scripts/checks/*.sh; do
  echo "=== ${check#scripts/checks/}"
  bash "$check"
done
echo "=== all checks passed"
