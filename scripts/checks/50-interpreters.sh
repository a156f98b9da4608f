#!/usr/bin/env bash
# The newest CPythons, which the build machine does not have: the same
# cp38-abi3 wheel that the other checks test (scripts/wheel.sh), on Debian
# unstable's CPython 3.14 and 3.15 in a minimal root of their own
# (scripts/sid-root.sh, kept between runs), where the module tests, the
# bad-input table of docs/module.md and the package tests run against it.
set -euo pipefail
# A mount namespace of its own: what this check mounts into the root goes
# away when it ends, however it ends.
if [ "${QUORIN_MOUNT_NAMESPACE:-}" != "$$" ]; then
  exec env QUORIN_MOUNT_NAMESPACE=$$ unshare --mount --propagation private bash "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
source "$ROOT/scripts/sid-root.sh"
cd "$ROOT"

source scripts/wheel.sh
wheel="$WHEEL"
case "$(basename "$wheel")" in
*-cp38-abi3-*.whl) ;;
*)
  echo "the wheel is not tagged cp38-abi3" >&2
  exit 1
  ;;
esac

sid_root_ensure
mount -t proc proc "$SID_ROOT/proc"
mount --rbind /dev "$SID_ROOT/dev" # /dev/shm for multiprocessing

# For each interpreter, the source tree (the tests read the docs, profiles
# and scripts) copied in afresh, a temporary directory, and an empty one to
# run the package tests from, so that only the installed package can be
# imported.
work="$SID_ROOT/tmp/quorin"
debian_root_refuse_mounted "$work"
rm -rf "$work"
mkdir -p "$work"
cp "$wheel" "$work/"
inside_wheel="/tmp/quorin/$(basename "$wheel")"
for version in "${SID_ROOT_PYTHONS[@]}"; do
  mkdir -p "$work/$version/tree" "$work/$version/empty" "$work/$version/tmp"
  tar -c --exclude=./build --exclude='./.venv*' --exclude=./.git --exclude=__pycache__ --exclude=./bench/data --exclude=./bench/results \
    --exclude=.hypothesis . | tar -x -C "$work/$version/tree"
done

run_tests() { # version
  local venv="/opt/venv$1" dir="/tmp/quorin/$1"
  echo "--- $(in_sid_root "$venv/bin/python" -VV | head -n 1)"
  in_sid_root "$venv/bin/pip" install -q --disable-pip-version-check --no-index \
    --force-reinstall --no-deps "$inside_wheel"
  # A hang fails the check in time, not the whole run.
  in_sid_root env -C "$dir/tree/tests/python" TMPDIR="$dir/tmp" timeout 900 \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider . ../reliability/test_bad_input_table.py
  in_sid_root env -C "$dir/empty" TMPDIR="$dir/tmp" timeout 900 "$venv/bin/python" \
    -m pytest -q -p no:cacheprovider "$dir/tree/tests/package" -k "not spark and not $APART"
  in_sid_root env -C "$dir/empty" TMPDIR="$dir/tmp" timeout 300 "$venv/bin/python" \
    -m pytest -q -p no:cacheprovider "$dir/tree/tests/package" -k "$APART"
}

# On 3.14 the pool of this test, started after the CLI tests have run the
# tool in the same process with worker pools of their own (by forkserver, the
# default since 3.14), has been seen to wait forever for a lost worker. It
# runs in a process of its own until that is understood.
APART="(worker_processes and forkserver)"

echo "wheel: $(basename "$wheel")"
echo "run in a pytest process of its own: test_pickled_normalizer_works_in_worker_processes" \
  "[forkserver] (in one with the CLI tests it has hung on 3.14)"
echo "not run here: the package's Spark recipes (Spark needs a Java runtime, which" \
  "this root has none of; the package check runs them on the build machine)"
# One after the other: side by side on two processors, a package test's
# worker pool has been seen to hang.
for version in "${SID_ROOT_PYTHONS[@]}"; do
  run_tests "$version"
done
rm -rf "$work"
