#!/usr/bin/env bash
# The newest CPythons, which the build machine does not have: the same
# cp38-abi3 wheel that the module check built, installed on Debian
# unstable's CPython 3.14 and 3.15 in a minimal root of their own
# (scripts/sid-root.sh, kept between runs), where the module tests, the
# README's bad-input table and the package tests run against it.
set -euo pipefail
# A mount namespace of its own: what this check mounts into the root goes
# away when it ends, however it ends.
if [ "${QUORIN_MOUNT_NAMESPACE:-}" != "$$" ]; then
  exec env QUORIN_MOUNT_NAMESPACE=$$ unshare --mount --propagation private bash "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
source "$ROOT/scripts/sid-root.sh"
cd "$ROOT"

WHEEL_DIR="$ROOT/build/module-check/dist"
if ! compgen -G "$WHEEL_DIR/quorin_core_native-*-cp38-abi3-*.whl" >/dev/null; then
  # Run by itself: build the wheel as the module check does.
  "$PY" -m pip wheel . --no-deps -q -w "$WHEEL_DIR" \
    -C build-dir=build/module-check/wheel -C cmake.define.QUORIN_WERROR=ON
fi
wheels=("$WHEEL_DIR"/quorin_core_native-*-cp38-abi3-*.whl)
if ((${#wheels[@]} != 1)); then
  echo "expected one cp38-abi3 wheel, found: ${wheels[*]}" >&2
  exit 1
fi
wheel="${wheels[0]}"

sid_root_ensure
mount -t proc proc "$SID_ROOT/proc"
mount --rbind /dev "$SID_ROOT/dev" # /dev/shm for multiprocessing

# The source tree (the tests read the README, profiles and scripts) and the
# wheel, copied in afresh; the tests run from an empty directory, so that
# only the installed package can be imported.
work="$SID_ROOT/tmp/quorin"
sid_root_refuse_mounted "$work"
rm -rf "$work"
mkdir -p "$work/src" "$work/empty"
tar -c --exclude=./build --exclude='./.venv*' --exclude=./.git --exclude=__pycache__ \
  --exclude=.hypothesis . | tar -x -C "$work/src"
cp "$wheel" "$work/"
inside_wheel="/tmp/quorin/$(basename "$wheel")"

echo "wheel: $(basename "$wheel")"
echo "not run here: the package's Spark recipes (Spark needs a Java runtime, which" \
  "this root has none of; the package check runs them on the build machine)"
for version in "${SID_ROOT_PYTHONS[@]}"; do
  venv="/opt/venv$version"
  echo "--- $(in_sid_root "$venv/bin/python" -VV | head -n 1)"
  in_sid_root "$venv/bin/pip" install -q --disable-pip-version-check --no-index \
    --force-reinstall --no-deps "$inside_wheel"
  in_sid_root env -C /tmp/quorin/src/tests/python "$venv/bin/python" -m pytest -q \
    -p no:cacheprovider . ../reliability/test_bad_input_table.py
  in_sid_root env -C /tmp/quorin/empty "$venv/bin/python" -m pytest -q \
    -p no:cacheprovider /tmp/quorin/src/tests/package -k "not spark"
done
rm -rf "$work"
