#!/usr/bin/env bash
# Measures quorin-normalize on whole files (bench/tool_bench.py): against cp
# of the same file, -j 2 and more against -j 1, --stats against the same run
# without it, and on .gz and .zst files against decompressing alone, with
# peak memory, all in one run; corpora are generated into bench/data/tool
# (not committed). Installs the project's wheel first; arguments pass
# through (--quick, --mb SIZE, --repeat N, --jobs 1,2,8). Writes
# bench/results/tool_bench.csv.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
source scripts/wheel.sh
"$PY" -m pip install -q --force-reinstall --no-deps "$WHEEL"
exec "$PY" bench/tool_bench.py "$@"
