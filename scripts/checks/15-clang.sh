#!/usr/bin/env bash
# Everything built again with clang (16; 14 cannot compile std::source_location
# against libstdc++ 12), warnings as errors: the engine, its tests and
# benchmarks, both Python modules. The engine tests and the module tests then
# run against what clang made.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
cd "$ROOT"

BUILD=build/clang
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQUORIN_WERROR=ON -DQUORIN_BUILD_PYTHON=ON -DQUORIN_BUILD_TESTS=ON \
  -DQUORIN_BUILD_BENCH=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD"
# The benchmarks are left out quietly where Google Benchmark is missing;
# setup.sh installs it, so here that would be a fault.
if [ ! -x "$BUILD/bench/engine_bench" ]; then
  echo "the engine benchmarks were not built" >&2
  exit 1
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
(cd tests/python && PYTHONPATH="$ROOT/$BUILD/python" "$PY" -m pytest -q -p no:cacheprovider .)
