#!/usr/bin/env bash
# aarch64 under emulation: the engine, its tests and the Python module
# cross-built with warnings as errors (cmake/aarch64-linux-gnu.cmake), the
# engine tests run under qemu-user by ctest (so the differential test runs
# the portable scans that an x86-64 build never compiles), and the module
# tests and the README's bad-input table run on CPython 3.11 for arm64.
# Nothing here measures speed: emulation says nothing about it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
source "$ROOT/scripts/aarch64-env.sh"
cd "$ROOT"
aarch64_env

BUILD="$AARCH64_DIR/build"
# CMP0190: FindPython runs the target's interpreter through the emulator to
# learn its headers and extension suffix (CMake 4.1 and later).
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_POLICY_DEFAULT_CMP0190=NEW -DPython_EXECUTABLE="$AARCH64_PYTHON" \
  -DCMAKE_BUILD_TYPE=Release -DQUORIN_WERROR=ON -DQUORIN_BUILD_PYTHON=ON \
  -DQUORIN_BUILD_TESTS=ON -DQUORIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"

export PYTHONPATH="$BUILD/python:$AARCH64_SITE"
machine="$("$AARCH64_LAUNCHER" -m platform)"
echo "$("$AARCH64_LAUNCHER" -VV) on $machine"
case "$machine" in
*-aarch64-*) ;;
*)
  echo "the interpreter does not run as aarch64" >&2
  exit 1
  ;;
esac
(cd tests/python && "$AARCH64_LAUNCHER" -m pytest -q -rs -p no:cacheprovider . \
  ../reliability/test_bad_input_table.py)
