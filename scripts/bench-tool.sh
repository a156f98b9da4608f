#!/usr/bin/env bash
# Measures quorin-normalize on whole files (bench/tool_bench.py): against cp
# of the same file, the tool as it was at commit 6f2086a, decompressing
# alone, at -j 1 to 8, with peak memory; corpora are generated into
# bench/data/tool (not committed). Installs the package (with its zstd
# extra) into .venv first. Arguments go to the benchmark
# (--mb SIZE, --repeat N, --jobs 1,2,4,8, --skip-old).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
"$PY" -m pip install -q ".[zstd]" -C build-dir=build/bench-module
exec "$PY" bench/tool_bench.py "$@"
