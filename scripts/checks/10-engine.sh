#!/usr/bin/env bash
# The C++ engine tests under ctest, built with warnings as errors.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
source "$ROOT/scripts/sanitized-builds.sh"
cd "$ROOT"
build_engine
ctest --test-dir build/engine --output-on-failure -j "$(nproc)"
