#!/usr/bin/env bash
# Builds the project's one wheel, once per state of the sources: sourced by
# the checks, it sets WHEEL to a wheel built (with warnings as errors) from
# exactly the files git sees now, building it only if that state has none.
# Every check then installs and tests this same wheel.
#
# The same build makes the engine's tests and benchmarks beside the modules
# (they are not installed, so the wheel holds the modules alone), with
# debug information (stripped from the installed modules; GCC makes the
# same code with it as without): the engine check runs those tests and the
# reliability check runs them under valgrind, so the engine they test is
# the one compiled into the wheel, and it is compiled once. WHEEL_BUILD is
# that build's folder.
set -euo pipefail

WHEEL_BUILD="$ROOT/build/wheel-build"
export WHEEL_BUILD
wheel_build_options=(-C build-dir="$WHEEL_BUILD" -C cmake.define.QUORIN_WERROR=ON
  -C cmake.define.QUORIN_BUILD_TESTS=ON -C cmake.define.QUORIN_BUILD_BENCH=ON
  -C cmake.define.CMAKE_CXX_FLAGS=-g)

wheel_sources_hash() {
  # Tracked and untracked (not ignored) files with their contents, so an
  # edit anywhere in the tree makes a new wheel, and the options above, so
  # that a change of them does too.
  {
    printf '%s\n' "${wheel_build_options[@]}"
    (cd "$ROOT" && git ls-files -co --exclude-standard -- engine python src tests/engine bench \
      CMakeLists.txt pyproject.toml README.md LICENSE | sort | xargs sha256sum)
  } | sha256sum | cut -c1-16
}

WHEEL_DIR="$ROOT/build/wheel/$(wheel_sources_hash)"
if ! compgen -G "$WHEEL_DIR/quorin_core_native-*.whl" >/dev/null; then
  rm -rf "$ROOT/build/wheel"
  "$PY" -m pip wheel "$ROOT" --no-deps -q -w "$WHEEL_DIR" "${wheel_build_options[@]}"
fi
wheels=("$WHEEL_DIR"/quorin_core_native-*.whl)
if ((${#wheels[@]} != 1)); then
  echo "expected one wheel, found: ${wheels[*]}" >&2
  exit 1
fi
WHEEL="${wheels[0]}"
export WHEEL
