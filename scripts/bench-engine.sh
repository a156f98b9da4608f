#!/usr/bin/env bash
# Builds the engine benchmark in Release and prints its figures: MB/s on the
# input's UTF-8 bytes (best of the repetitions) and the ratio to a plain
# memcpy of the same text. Raw results: build/bench-engine/engine_bench.json.
# Extra arguments go to the benchmark binary (e.g. --benchmark_filter=Utf8).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
BUILD=build/bench-engine
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUORIN_BUILD_BENCH=ON -DQUORIN_BUILD_TESTS=OFF -DQUORIN_BUILD_PYTHON=OFF \
  >/dev/null
cmake --build "$BUILD" --target engine_bench
"$BUILD/bench/engine_bench" --benchmark_min_time=0.2 \
  --benchmark_repetitions=5 --benchmark_format=console \
  --benchmark_out="$BUILD/engine_bench.json" --benchmark_out_format=json \
  "$@" >/dev/null 2>"$BUILD/engine_bench.log" ||
  { cat "$BUILD/engine_bench.log" >&2; exit 1; }

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
python3 - "$BUILD/engine_bench.json" <<'PY'
import json, re, sys

TEXTS = ["prose", "ethiopic", "expansion_heavy"]
runs = json.load(open(sys.argv[1]))["benchmarks"]
best = {}
for run in runs:
    if run.get("run_type") != "iteration":
        continue
    name = run["run_name"]
    best[name] = max(best.get(name, 0.0), run["bytes_per_second"])

def text_of(name):
    return int(re.search(r"text:(\d)", name).group(1))

memcpy = {text_of(n): v for n, v in best.items() if n.startswith("BM_Memcpy")}
print(f"{'text':<16} {'route':<12} {'threshold':<10} {'MB/s':>9} {'x memcpy':>9}")
for name, rate in best.items():
    if name.startswith("BM_Memcpy"):
        route, threshold = "memcpy", "-"
    else:
        route = "utf-8" if name.startswith("BM_Utf8") else "code points"
        t = re.search(r"threshold:(\d+)", name).group(1)
        threshold = "none" if t == "0" else t
    text = text_of(name)
    ratio = rate / memcpy[text] if text in memcpy else float("nan")
    print(f"{TEXTS[text]:<16} {route:<12} {threshold:<10} "
          f"{rate / 1e6:>9.0f} {ratio:>9.3f}")
PY
