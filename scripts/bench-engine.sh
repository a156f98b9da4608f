#!/usr/bin/env bash
# Builds the engine benchmark in Release and prints its figures: the
# machine and the texts' shape, then GB/s on the input's UTF-8 bytes (best
# of the repetitions) per route, threshold and kernel, with the ratios to
# the portable kernel and to a plain memcpy of the same text
# (bench/engine_table.py), also written to bench/results/engine_bench.csv.
# Raw results go to engine_bench.json in the build directory,
# build/bench-engine unless ENGINE_BENCH_BUILD names another. Extra
# arguments go to the benchmark binary (e.g. --benchmark_filter=Utf8).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
BUILD="${ENGINE_BENCH_BUILD:-build/bench-engine}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUORIN_BUILD_BENCH=ON -DQUORIN_BUILD_TESTS=OFF -DQUORIN_BUILD_PYTHON=OFF \
  >/dev/null
cmake --build "$BUILD" --target engine_bench
"$BUILD/bench/engine_bench" --benchmark_min_time=0.2 \
  --benchmark_repetitions=5 --benchmark_format=console \
  --benchmark_out="$BUILD/engine_bench.json" --benchmark_out_format=json \
  "$@" >/dev/null 2>"$BUILD/engine_bench.log" ||
  { cat "$BUILD/engine_bench.log" >&2; exit 1; }

python3 bench/engine_table.py "$BUILD/engine_bench.json" \
  bench/results/engine_bench.csv
