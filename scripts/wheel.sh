#!/usr/bin/env bash
# Builds the project's one wheel, once per state of the sources: sourced by
# the checks, it sets WHEEL to a wheel built (with warnings as errors) from
# exactly the files git sees now, building it only if that state has none.
# Every check then installs and tests this same wheel.
set -euo pipefail

wheel_sources_hash() {
  # Tracked and untracked (not ignored) files with their contents, so an
  # edit anywhere in the tree makes a new wheel.
  (cd "$ROOT" && git ls-files -co --exclude-standard -- engine python src \
    CMakeLists.txt pyproject.toml README.md LICENSE | sort | xargs sha256sum) |
    sha256sum | cut -c1-16
}

WHEEL_DIR="$ROOT/build/wheel/$(wheel_sources_hash)"
if ! compgen -G "$WHEEL_DIR/quorin_core_native-*.whl" >/dev/null; then
  rm -rf "$ROOT/build/wheel"
  "$PY" -m pip wheel "$ROOT" --no-deps -q -w "$WHEEL_DIR" \
    -C build-dir="$ROOT/build/wheel-build" -C cmake.define.QUORIN_WERROR=ON
fi
wheels=("$WHEEL_DIR"/quorin_core_native-*.whl)
if ((${#wheels[@]} != 1)); then
  echo "expected one wheel, found: ${wheels[*]}" >&2
  exit 1
fi
WHEEL="${wheels[0]}"
export WHEEL
