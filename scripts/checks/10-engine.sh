#!/usr/bin/env bash
# The C++ engine tests under ctest, built with warnings as errors.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
cd "$ROOT"
cmake -S . -B build/engine -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUORIN_WERROR=ON >/dev/null
cmake --build build/engine
ctest --test-dir build/engine --output-on-failure -j "$(nproc)"
