#!/usr/bin/env bash
# Every benchmark behind DEVELOPING's tables, one after the other on this
# machine, from one wheel: the module's (bench.sh), the columns' and
# buffers' (bench-columns.sh), the tool's (bench-tool.sh) and the engine's
# (bench-engine.sh). Each one's printed output goes to bench/results/NAME.txt
# beside its CSV. --quick passes to the three Python benchmarks for a smoke
# run; the engine's always runs in full. Nothing else should run on the
# machine meanwhile: every table prints the load average it saw.
set -euo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"
source "$here/setup.sh"
cd "$ROOT"
mkdir -p bench/results
for name in bench bench-columns bench-tool; do
  echo "== scripts/$name.sh $*" >&2
  bash "scripts/$name.sh" "$@" | tee "bench/results/$name.txt"
done
echo "== scripts/bench-engine.sh" >&2
bash scripts/bench-engine.sh | tee bench/results/bench-engine.txt
