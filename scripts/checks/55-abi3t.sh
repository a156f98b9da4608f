#!/usr/bin/env bash
# The free-threaded stable ABI, abi3t (CPython 3.15 and later): both
# extension modules built for it (QUORIN_ABI3T, python/abi.h) with Debian
# unstable's CPython 3.15 headers and compiler, in the root of the
# interpreters check (scripts/sid-root.sh) under a build layer of its own;
# the wheel shown to be the one pip picks for a free-threaded 3.15 and not
# for one with the GIL; the modules' slots and their calls into the
# interpreter checked; and the module tests, the bad-input table of
# docs/module.md and the package tests run against it on Debian's 3.15.
# That interpreter has the GIL (Debian ships no free-threaded one), and
# loads abi3t modules too: this runs the abi3t build, not free threading.
set -euo pipefail
# A mount namespace of its own: what this check mounts goes away when it
# ends, however it ends.
if [ "${QUORIN_MOUNT_NAMESPACE:-}" != "$$" ]; then
  exec env QUORIN_MOUNT_NAMESPACE=$$ unshare --mount --propagation private bash "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
source "$ROOT/scripts/sid-root.sh"
cd "$ROOT"

# The abi3 wheel that the other checks test, for pip to choose against.
source scripts/wheel.sh
abi3_wheel="$WHEEL"

sid_root_ensure # holds the cache's lock from here on
cache="$(dirname "$SID_ROOT")"

# What building needs, in an overlay of its own over the root, so that the
# root stays as its check made it: the compiler and CPython 3.15's headers
# from Debian, and scikit-build-core in a build environment. Kept beside the
# root (under a minute to make) and made anew with it or with this recipe.
LAYER_APT=(g++ python3.15-dev cmake ninja-build ccache)
LAYER_PIP=("scikit-build-core>=1.0" "wheel>=0.40")
recipe="$(printf '%s\n' "${LAYER_APT[@]}" "${LAYER_PIP[@]}" | sha256sum | cut -c1-12)"
layer="$cache/abi3t-layer-$(basename "$SID_ROOT")-$recipe"
merged="$(mktemp -d)"   # where the root and its layer are put together
scratch="$(mktemp -d)"  # the work, seen in the root as $inside
inside=/tmp/quorin-abi3t
ccache_inside=/tmp/quorin-abi3t-ccache
cleanup() {
  # Nothing may stay mounted below what is removed (the root's /dev is the
  # machine's own): lazily, so that this holds whatever still runs; and
  # the removal keeps to one file system all the same.
  umount -R -l "$merged" 2>/dev/null || true
  rmdir "$merged" 2>/dev/null || true
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

mount_layer() { # upper and work directories of the overlay
  mount -t overlay overlay -o "lowerdir=$SID_ROOT,upperdir=$1,workdir=$2" "$merged"
  mount -t proc proc "$merged/proc"
  mount --rbind /dev "$merged/dev"
}
in_layer() { in_debian_root "$merged" "$@"; }

if [ ! -f "$layer/.quorin-ready" ]; then
  debian_root_log "making $layer"
  partial="$layer.partial"
  debian_root_refuse_mounted "$partial"
  rm -rf "$partial"
  mkdir -p "$partial/upper" "$partial/work"
  mount_layer "$partial/upper" "$partial/work"
  in_layer apt-get update -qq
  in_layer env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${LAYER_APT[@]}" >/dev/null
  in_layer apt-get clean
  in_layer python3.15 -m venv /opt/build3.15
  in_layer /opt/build3.15/bin/pip install -q --no-cache-dir --disable-pip-version-check \
    --only-binary=:all: "${LAYER_PIP[@]}"
  mkdir -p "$merged$inside" "$merged$ccache_inside"
  umount -R "$merged"
  date -u +%FT%TZ >"$partial/.quorin-ready"
  mv "$partial" "$layer"
  for old in "$cache"/abi3t-layer-*; do
    [ "$old" != "$layer" ] && [ -e "$old" ] || continue
    debian_root_refuse_mounted "$old"
    rm -rf "$old"
  done
fi
mount_layer "$layer/upper" "$layer/work"

# The work, at the same place in the root every run, so that the
# compiler's cache (kept beside the layer) finds its earlier compilations.
mkdir -p "$cache/abi3t-ccache"
mount --bind "$scratch" "$merged$inside"
mount --bind "$cache/abi3t-ccache" "$merged$ccache_inside"
mkdir -p "$scratch/tree" "$scratch/wheels" "$scratch/empty" "$scratch/tmp"
# The source tree (the tests read the docs, profiles and scripts too).
tar -c --exclude=./build --exclude='./.venv*' --exclude=./.git --exclude=__pycache__ --exclude=./bench/data --exclude=./bench/results \
  --exclude=.hypothesis . | tar -x -C "$scratch/tree"
cp "$abi3_wheel" "$scratch/wheels/"

# scikit-build-core tags a wheel abi3t only when it runs on a free-threaded
# interpreter, which cannot be had here: the wheel built on 3.15 with the
# GIL is tagged cp315-abi3, and then retagged as the free-threaded build
# tags it (wheel.py-api "cp315t", pyproject.toml).
in_layer env -C "$inside/tree" CCACHE_DIR="$ccache_inside" \
  /opt/build3.15/bin/pip wheel . --no-build-isolation --no-deps -q -w "$inside/build" \
  -C wheel.py-api=cp315 -C cmake.define.QUORIN_ABI3T=ON -C cmake.define.QUORIN_WERROR=ON \
  -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache -C build-dir="$inside/build/cmake"
built=("$scratch"/build/quorin_core_native-*-cp315-abi3-*.whl)
in_layer /opt/build3.15/bin/python -m wheel tags --remove --abi-tag abi3t \
  "$inside/build/$(basename "${built[0]}")" >/dev/null
mv "$scratch"/build/quorin_core_native-*-cp315-abi3t-*.whl "$scratch/wheels/"
abi3t_wheel="$(basename "$scratch"/wheels/quorin_core_native-*-cp315-abi3t-*.whl)"
echo "wheel: $abi3t_wheel"

# pip's own choice among the two wheels, for CPython 3.15 free-threaded
# (ABI cp315t) and with the GIL (cp315).
platform="linux_$(uname -m)"
pip_picks() { # ABI
  in_layer /opt/venv3.15/bin/pip install --dry-run --quiet --report - --disable-pip-version-check \
    --no-index --find-links "$inside/wheels" --no-deps --only-binary=:all: \
    --implementation cp --python-version 3.15 --abi "$1" --platform "$platform" \
    --target "$inside/unused" quorin_core_native |
    "$PY" -c 'import json, sys; print(json.load(sys.stdin)["install"][0]["download_info"]["url"].rsplit("/", 1)[1])'
}
for pick in "cp315t $abi3t_wheel" "cp315 $(basename "$abi3_wheel")"; do
  picked="$(pip_picks "${pick%% *}")"
  echo "pip picks for ${pick%% *}: $picked"
  [ "$picked" = "${pick#* }" ] || {
    echo "expected ${pick#* }" >&2
    exit 1
  }
done

# Installed as pip installs it for a free-threaded 3.15, into a directory
# put first on the path of Debian's 3.15.
in_layer /opt/venv3.15/bin/pip install --quiet --disable-pip-version-check --no-index \
  --no-deps --only-binary=:all: --implementation cp --python-version 3.15 --abi cp315t \
  --platform "$platform" --target "$inside/site" "$inside/wheels/$abi3t_wheel"
site_python() {
  # No bytecode is written: it would land in the layer, over the root's
  # environment, which the interpreters check reinstalls.
  in_layer env -C "$inside/empty" PYTHONPATH="$inside/site" PATH="$inside/site/bin:/usr/bin:/bin" \
    TMPDIR="$inside/tmp" PYTHONDONTWRITEBYTECODE=1 "$@"
}

# The calls into the interpreter are all in the stable ABI of 3.15. The
# audit knows no abi3t: it passes over abi3's entry points (PyInit_*) but
# counts each module's own PyModExport_* as a symbol outside the stable ABI
# ("1 ABI violations found"), so its verdict is replaced by the one below,
# which leaves those out, and its own words are shown only on a failure.
"$PY" -m abi3audit --strict --assume-minimum-abi3 3.15 --report "$scratch"/site/*.abi3t.so \
  "$scratch"/site/quorin_core/*.abi3t.so >"$scratch/audit.json" 2>"$scratch/audit.log" || true
"$PY" - "$scratch/audit.json" "$scratch/audit.log" <<'EOF'
import json, sys

def fail():
    sys.stderr.write(open(sys.argv[2]).read())
    sys.exit(1)

try:
    specs = json.load(open(sys.argv[1]))["specs"]
except (ValueError, KeyError):
    fail()
for spec, audit in specs.items():
    result = audit["object"]["result"]
    outside = [name for name in result["non_abi3_symbols"] if not name.startswith("PyModExport_")]
    print(f"{spec.rsplit('/', 1)[1]}: stable ABI {result['computed']}, other calls: {outside or 'none'}")
    if outside or result["future_abi3_objects"] or not result["is_abi3_baseline_compatible"]:
        fail()
EOF

# The modules are the abi3t ones, loaded through their export hooks, whose
# slots say that they need no GIL, may not be loaded in sub-interpreters,
# and are built for the stable ABI of 3.15 on both kinds of interpreter.
site_python /opt/venv3.15/bin/python - <<'EOF'
import ctypes
import quorin_core._native
import quorin_core_native

PY_MOD_GIL, PY_MOD_MULTIPLE_INTERPRETERS, PY_MOD_ABI = 87, 86, 109


class Slot(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint16), ("flags", ctypes.c_uint16),
                ("reserved", ctypes.c_uint32), ("value", ctypes.c_void_p)]


class AbiInfo(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint8), ("minor", ctypes.c_uint8),
                ("flags", ctypes.c_uint16), ("build_version", ctypes.c_uint32),
                ("abi_version", ctypes.c_uint32)]


for module, symbol in [(quorin_core_native, "quorin_core_native"),
                       (quorin_core._native, "_native")]:
    assert module.__file__.endswith(".abi3t.so"), module.__file__
    export = getattr(ctypes.PyDLL(module.__file__), "PyModExport_" + symbol)
    export.restype = ctypes.POINTER(Slot)
    slots, values = export(), {}
    for index in range(100):
        if slots[index].id == 0:
            break
        values[slots[index].id] = slots[index].value
    assert values[PY_MOD_GIL] == 1, values  # Py_MOD_GIL_NOT_USED
    # Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED, a null pointer
    assert PY_MOD_MULTIPLE_INTERPRETERS in values, values
    assert not values[PY_MOD_MULTIPLE_INTERPRETERS], values
    abi = AbiInfo.from_address(values[PY_MOD_ABI])
    # stable, for both the GIL and free threading, from 3.15 on
    assert (abi.flags, abi.abi_version) == (0x7, 0x030F0000), (abi.flags, hex(abi.abi_version))
    print(f"{module.__name__}: {module.__file__.rsplit('/', 1)[1]}, needs no GIL")
EOF

echo "--- $(in_layer /opt/venv3.15/bin/python -VV | head -n 1), abi3t build"
echo "not run on this build: the Dask and Spark recipes and the type checker's" \
  "tests (the interpreters check runs them on 3.15, and they call nothing that differs)"
# A hang fails the check in time, not the whole run.
site_python timeout 900 /opt/venv3.15/bin/python -m pytest -q -p no:cacheprovider \
  "$inside/tree/tests/python" "$inside/tree/tests/reliability/test_bad_input_table.py"
site_python timeout 1200 /opt/venv3.15/bin/python -m pytest -q -p no:cacheprovider \
  "$inside/tree/tests/package" -k "not spark and not dask" \
  --ignore="$inside/tree/tests/package/test_typing.py"
