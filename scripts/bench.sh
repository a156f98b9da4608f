#!/usr/bin/env bash
# Measures one document, one 40-character line and one thread at a time
# (bench/python_bench.py): the package's bytes paths and PyNormalizer against
# Python's own decode().encode(), the str round trips and pure Python, in
# one run. Installs the project's wheel first (scripts/wheel.sh); arguments
# pass through (--quick for a smoke run). Prints the machine, each data
# set's shape and GB/s, and writes bench/results/python_bench.csv.
# The engine alone has its own benchmark: scripts/bench-engine.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
source scripts/wheel.sh
"$PY" -m pip install -q --force-reinstall --no-deps "$WHEEL"
exec "$PY" bench/python_bench.py "$@"
