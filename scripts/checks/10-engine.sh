#!/usr/bin/env bash
# The C++ engine tests under ctest, built with warnings as errors by the
# build that makes the checks' wheel (scripts/wheel.sh), so they test the
# engine compiled into it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
cd "$ROOT"
source scripts/wheel.sh
# The benchmarks are left out quietly where Google Benchmark is missing;
# setup.sh installs it, so here that would be a fault.
if [ ! -x "$WHEEL_BUILD/bench/engine_bench" ]; then
  echo "the engine benchmarks were not built" >&2
  exit 1
fi
ctest --test-dir "$WHEEL_BUILD" --no-tests=error --output-on-failure -j "$(nproc)"
