#!/usr/bin/env bash
# Measures the installed module against the pure-Python equivalent and the
# UTF-8 and UTF-32 round trips, all in one run, and writes a CSV to
# bench/results/python_bench.csv. Pass --quick for fewer repetitions.
# The engine alone has its own benchmark: scripts/bench-engine.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
"$PY" -m pip install -q . -C build-dir=build/bench-module
exec "$PY" bench/python_bench.py "$@"
