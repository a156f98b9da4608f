#!/usr/bin/env bash
# Measures the package's column and buffer paths (normalize_batch,
# normalize_arrow, normalize_bytes) against the ways a user normalizes a
# column without them, in one run (bench/columns_bench.py; its options pass
# through), and writes bench/results/columns_bench.csv.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
source scripts/wheel.sh
"$PY" -m pip install -q --force-reinstall --no-deps "$WHEEL"
exec "$PY" bench/columns_bench.py "$@"
