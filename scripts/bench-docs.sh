#!/usr/bin/env bash
# Makes DEVELOPING's benchmark tables anew on this machine: runs every
# benchmark (scripts/bench-all.sh; --quick passes on, for a smoke run) and
# rewrites each table between its markers from bench/results
# (scripts/gen_bench_tables.py), under the command and the machine that
# made it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
bash scripts/bench-all.sh "$@"
"$PY" scripts/gen_bench_tables.py DEVELOPING.md
