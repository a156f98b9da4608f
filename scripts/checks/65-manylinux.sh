#!/usr/bin/env bash
# The manylinux wheels, where they must work: both built and audited by
# scripts/manylinux-wheels.sh (the script the hosted runners use); the
# x86-64 one installed by Debian 11's pip into a minimal Debian 11 root
# (glibc 2.31, CPython 3.9, no compiler; scripts/bullseye-root.sh, kept
# between runs), and the aarch64 one installed into a directory of its own
# and run on CPython 3.11 for arm64 under qemu-user (scripts/aarch64-env.sh;
# the only run of the module tests on aarch64: 60-aarch64.sh runs the engine
# tests). On each, the module tests and the bad-input table of
# docs/module.md.
set -euo pipefail
# A mount namespace of its own: what this check mounts into the root goes
# away when it ends, however it ends.
if [ "${QUORIN_MOUNT_NAMESPACE:-}" != "$$" ]; then
  exec env QUORIN_MOUNT_NAMESPACE=$$ unshare --mount --propagation private bash "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
source "$ROOT/scripts/bullseye-root.sh"
source "$ROOT/scripts/aarch64-env.sh"
cd "$ROOT"

wheels=()
mapfile -t wheels < <(bash scripts/manylinux-wheels.sh x86_64 aarch64)
wheel_for() { # architecture
  local wheel
  for wheel in "${wheels[@]}"; do
    case "$(basename "$wheel")" in
    *-cp38-abi3-manylinux_*_"$1".whl) echo "$wheel" && return ;;
    esac
  done
  echo "no manylinux wheel for $1 among: ${wheels[*]}" >&2
  return 1
}
x86_64_wheel="$(wheel_for x86_64)"
aarch64_wheel="$(wheel_for aarch64)"

echo "--- $(basename "$x86_64_wheel") on Debian 11"
bullseye_root_ensure
mount -t proc proc "$BULLSEYE_ROOT/proc"
mount --rbind /dev "$BULLSEYE_ROOT/dev" # /dev/shm for multiprocessing
# Nothing could have been built from source there.
if in_bullseye_root sh -c 'command -v cc gcc c++ g++ clang' >/dev/null; then
  echo "the Debian 11 root has a compiler" >&2
  exit 1
fi
work="$BULLSEYE_ROOT/tmp/quorin"
debian_root_refuse_mounted "$work"
rm -rf "$work"
mkdir -p "$work/tree" "$work/tmp"
cp "$x86_64_wheel" "$work/"
tar -c --exclude=./build --exclude='./.venv*' --exclude=./.git --exclude=__pycache__ \
  --exclude=./bench/data --exclude=./bench/results --exclude=.hypothesis . |
  tar -x -C "$work/tree"
inside=/tmp/quorin
# Debian 11's pip takes the wheel only if its tag fits that system; the
# package's dependency is met already, from the root's recipe. The last
# run's install goes first, as pip would keep it (same version).
in_bullseye_root /opt/venv/bin/pip uninstall -q -y quorin_core_native 2>/dev/null
in_bullseye_root /opt/venv/bin/pip install -q --disable-pip-version-check --no-index \
  "$inside/$(basename "$x86_64_wheel")"
in_bullseye_root /opt/venv/bin/pip check
in_bullseye_root env -C "$inside/tmp" /opt/venv/bin/python -c '
import platform, quorin_core._native, quorin_core_native
print(platform.python_version(), "with glibc", platform.libc_ver()[1] + ":",
      quorin_core_native.__file__, quorin_core._native.__file__)'
# A hang fails the check in time, not the whole run.
in_bullseye_root env -C "$inside/tree/tests/python" TMPDIR="$inside/tmp" timeout 900 \
  /opt/venv/bin/python -m pytest -q -rs -p no:cacheprovider . ../reliability/test_bad_input_table.py
rm -rf "$work"

echo "--- $(basename "$aarch64_wheel") under qemu-user"
aarch64_env
site="$ROOT/build/manylinux/aarch64-site"
rm -rf "$site"
# As pip installs it for the arm64 interpreter, which runs on Debian 12's
# arm64 C library: by its tags (those of glibc 2.17 to 2.36, as pip on
# that system accepts), with the dependency already there.
platforms=()
for minor in $(seq 17 36); do
  platforms+=(--platform "manylinux_2_${minor}_aarch64")
done
"$PY" -m pip install -q --disable-pip-version-check --no-index --no-deps --only-binary=:all: \
  --implementation cp --python-version 3.11 --abi cp311 "${platforms[@]}" \
  --target "$site" "$aarch64_wheel"
export PYTHONPATH="$site:$AARCH64_SITE"
(cd "$site" && "$AARCH64_LAUNCHER" -c '
import platform, quorin_core._native, quorin_core_native
assert platform.machine() == "aarch64", platform.machine()
print(platform.python_version(), "on", platform.machine() + ":",
      quorin_core_native.__file__, quorin_core._native.__file__)')
(cd tests/python && timeout 1800 "$AARCH64_LAUNCHER" -m pytest -q -rs -p no:cacheprovider . \
  ../reliability/test_bad_input_table.py)
rm -rf "$site"
