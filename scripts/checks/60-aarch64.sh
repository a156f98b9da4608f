#!/usr/bin/env bash
# aarch64 under emulation: the engine and its tests cross-built with
# warnings as errors (cmake/aarch64-linux-gnu.cmake) and run under
# qemu-user by ctest, so the differential test runs the portable scans that
# an x86-64 build never compiles. The Python modules for aarch64 are built
# and tested once, as they ship: the manylinux check cross-builds them with
# the same compiler, warnings as errors, and runs the module tests and the
# README's bad-input table on CPython 3.11 for arm64 against that wheel.
# Nothing here measures speed: emulation says nothing about it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
source "$ROOT/scripts/aarch64-env.sh"
cd "$ROOT"
aarch64_env

BUILD="$AARCH64_DIR/build"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQUORIN_WERROR=ON -DQUORIN_BUILD_PYTHON=OFF \
  -DQUORIN_BUILD_TESTS=ON -DQUORIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
