#!/usr/bin/env bash
# Every benchmark behind DEVELOPING's tables, one after the other on this
# machine, from one wheel: the module's (bench.sh), the columns' and
# buffers' (bench-columns.sh), the tool's (bench-tool.sh), the Arrow
# recipes' (bench/recipes_bench.py), JSON Lines' (bench/jsonl_bench.py,
# bench/jsonl_line_bench.py) and the engine's (bench-engine.sh). Each one's
# printed output goes to bench/results/NAME.txt beside its CSV, and the
# machine and the commands to bench/results/machine.txt, for
# scripts/gen_bench_tables.py (scripts/bench-docs.sh runs both).
#
#   bash scripts/bench-all.sh            # the sizes DEVELOPING's tables are of
#   bash scripts/bench-all.sh --quick    # small sizes, for a smoke run; the
#                                        # engine's runs in full all the same
#
# Nothing else should run on the machine meanwhile: machine.txt keeps the
# load average before and after.
set -euo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"
source "$here/setup.sh"
cd "$ROOT"

quick=false
case "${1:-}" in
"") ;;
--quick) quick=true ;;
*)
  echo "usage: bash scripts/bench-all.sh [--quick]" >&2
  exit 2
  ;;
esac

# What an earlier run left would pass for this run's.
results=bench/results
rm -f "$results"/*.csv "$results"/*.txt
mkdir -p "$results"
machine="$results/machine.txt"
flags="$(grep -m1 '^flags' /proc/cpuinfo | tr ' ' '\n' |
  grep -xE 'avx2|avx512f|avx512bw|avx512_vbmi2' | tr '\n' ' ' || true)"
{
  echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "vector flags: ${flags:-none}"
  echo "cores: $(nproc)"
  echo "python: $("$PY" -c 'import platform; print(platform.python_implementation(), platform.python_version())')"
  echo "compiler: $(g++ --version | head -n 1)"
  echo "quick: $quick"
  echo "started: $(date -u '+%F %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$machine"

# Runs one benchmark, keeping what it prints and the command that made it.
run() { # name, then the command
  local name="$1"
  shift
  local command="$*"
  command="${command//"$PY"/python}"
  echo "== $command" >&2
  echo "command $name: $command" >>"$machine"
  "$@" | tee "$results/$name.txt"
}

if $quick; then
  run python_bench bash scripts/bench.sh --quick
  run columns_bench bash scripts/bench-columns.sh --quick
  run tool_bench bash scripts/bench-tool.sh --quick
  run recipes_bench "$PY" bench/recipes_bench.py --rows 20000 --files 2 --repeat 1
  run jsonl_bench "$PY" bench/jsonl_bench.py --mb 8 --repeat 1
  run jsonl_line_bench "$PY" bench/jsonl_line_bench.py --mb 4,8 --repeat 1
else
  run python_bench bash scripts/bench.sh
  run columns_bench bash scripts/bench-columns.sh
  run tool_bench bash scripts/bench-tool.sh
  run recipes_bench "$PY" bench/recipes_bench.py --rows 2000000 --repeat 3
  run jsonl_bench "$PY" bench/jsonl_bench.py
  run jsonl_line_bench "$PY" bench/jsonl_line_bench.py --mb 25,50,100
fi
run engine_bench bash scripts/bench-engine.sh

echo "ended: $(date -u '+%F %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)" >>"$machine"
