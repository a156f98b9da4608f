#!/usr/bin/env bash
# Installs what the project's commands need on a fresh Debian machine:
# system packages through apt-get, Python packages into the project's own
# virtual environment (.venv). Safe to run again: it skips what is there.
# Sourced by the other scripts; afterwards `$PY` is the venv's interpreter.
#
# Two sets. QUORIN_SETUP=demo (scripts/demo.sh) installs only what
# `pip install .` needs: a C++ compiler, the Python headers and venv; pip
# builds in an isolated environment of its own, so the venv gets nothing
# else. Anything else (the default, `test`) installs everything the checks
# and benchmarks use as well, with the Python tools pinned by
# constraints.txt. Both share .venv: the test set is installed whenever its
# stamp is missing or stale, so the demo may run before or after the tests.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ROOT
QUORIN_SETUP="${QUORIN_SETUP:-test}"

APT_PACKAGES=(g++ python3-dev python3-venv)
if [ "$QUORIN_SETUP" != demo ]; then
  APT_PACKAGES+=(libgtest-dev libbenchmark-dev valgrind python3-dbg aspell-am
    openjdk-17-jre-headless)
  # One clang for the clang build and the fuzzers (14 cannot compile
  # std::source_location against libstdc++ 12), with its libFuzzer and
  # sanitizer runtimes and the symbolizer of their reports; the root for CPython 3.14 and 3.15;
  # the aarch64 cross build run under emulation (its arm64 libraries:
  # scripts/aarch64-env.sh).
  APT_PACKAGES+=(clang-16 libclang-rt-16-dev llvm-16 debootstrap g++-aarch64-linux-gnu qemu-user)
  # pyright, the second type checker of the package tests, runs on node.
  APT_PACKAGES+=(nodejs)
fi

missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

VENV="$ROOT/.venv"
if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
fi
PY="$VENV/bin/python"
export PY
if [ "$QUORIN_SETUP" != demo ]; then
  stamp="$VENV/.requirements.sha"
  want="$(cat "$ROOT/requirements-dev.txt" "$ROOT/constraints.txt" | sha256sum | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    "$PY" -m pip install -q --upgrade pip -c "$ROOT/constraints.txt"
    "$PY" -m pip install -q -r "$ROOT/requirements-dev.txt" -c "$ROOT/constraints.txt"
    echo "$want" >"$stamp"
  fi
  # What pip fetches to build the package (scikit-build-core, CMake, Ninja)
  # is pinned as well: every wheel the checks test is built with the same.
  export PIP_BUILD_CONSTRAINT="$ROOT/constraints.txt"
fi
export PATH="$VENV/bin:$PATH"
