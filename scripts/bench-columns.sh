#!/usr/bin/env bash
# Measures the package's column and buffer paths (normalize_arrow,
# normalize_batch, normalize_bytes, on 1 thread, 2 and every core) against
# list(map(...)), pyarrow.compute.utf8_upper, copying the buffers and the
# per-element maps of pandas and polars, in one run (bench/columns_bench.py).
# Installs the project's wheel first; arguments pass through (--quick,
# --rows N, --empty-share F, --buffer-mb M, --repeat R). Writes
# bench/results/columns_bench.csv.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
source scripts/wheel.sh
"$PY" -m pip install -q --force-reinstall --no-deps "$WHEEL"
exec "$PY" bench/columns_bench.py "$@"
