#!/usr/bin/env bash
# The aarch64 side of the cross build, beside the build machine's own:
# Debian's arm64 multiarch libraries (through apt), CPython 3.11 for arm64
# (unpacked from its package, since installing it would replace the build
# machine's interpreter), a launcher that runs it under qemu-user, and the
# pure-Python test tools. Sourced after scripts/setup.sh; `aarch64_env` sets
#   AARCH64_PYTHON    the arm64 interpreter itself (CMake runs it through
#                     the toolchain file's emulator)
#   AARCH64_LAUNCHER  a script that runs it under qemu-aarch64; it is also
#                     what sys.executable names, so that the tests'
#                     subprocesses run under emulation too
#   AARCH64_SITE      pytest and hypothesis, for PYTHONPATH
# Safe to run again: it skips what is there.

AARCH64_DIR="$ROOT/build/aarch64"
AARCH64_PACKAGES=(libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64 libpython3.11-dev:arm64
  libpython3.11-stdlib:arm64)
AARCH64_TEST_TOOLS=(pytest hypothesis)

aarch64_env() {
  local sudo="" package version
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  local missing=()
  dpkg --print-foreign-architectures | grep -qx arm64 || missing+=(arm64)
  for package in "${AARCH64_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$package")
  done
  if ((${#missing[@]})); then
    echo "aarch64: installing ${missing[*]}" >&2
    $sudo dpkg --add-architecture arm64
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${AARCH64_PACKAGES[@]}" >/dev/null
  fi

  # The interpreter of the same version as the arm64 standard library.
  version="$(dpkg-query -W -f='${Version}' libpython3.11-stdlib:arm64)"
  local unpacked="$AARCH64_DIR/python-$version"
  if [ ! -x "$unpacked/usr/bin/python3.11" ]; then
    local download
    download="$(mktemp -d)"
    (cd "$download" && apt-get download -qq -o APT::Sandbox::User=root \
      "python3.11-minimal:arm64=$version")
    rm -rf "$unpacked"
    mkdir -p "$unpacked"
    dpkg -x "$download"/python3.11-minimal_*_arm64.deb "$unpacked"
    rm -rf "$download"
  fi
  AARCH64_PYTHON="$unpacked/usr/bin/python3.11"

  # -S: the build machine's site-packages hold its own (x86-64) packages.
  AARCH64_LAUNCHER="$AARCH64_DIR/bin/python3.11"
  mkdir -p "$AARCH64_DIR/bin"
  printf '#!/bin/sh\nexec qemu-aarch64 -0 "$0" %q -S "$@"\n' "$AARCH64_PYTHON" \
    >"$AARCH64_LAUNCHER"
  chmod +x "$AARCH64_LAUNCHER"

  # Pure Python, so the build machine's pip can install them for the target;
  # asked for as arm64 wheels all the same, so that nothing compiled for the
  # build machine slips in.
  AARCH64_SITE="$AARCH64_DIR/site"
  local want="${AARCH64_TEST_TOOLS[*]}"
  if [ ! -f "$AARCH64_SITE/.tools" ] || [ "$(cat "$AARCH64_SITE/.tools")" != "$want" ]; then
    rm -rf "$AARCH64_SITE"
    "$PY" -m pip install -q --disable-pip-version-check --target "$AARCH64_SITE" \
      --only-binary=:all: --platform manylinux2014_aarch64 --python-version 3.11 \
      --implementation cp --abi cp311 "${AARCH64_TEST_TOOLS[@]}"
    echo "$want" >"$AARCH64_SITE/.tools"
  fi
}
