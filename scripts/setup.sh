#!/usr/bin/env bash
# Installs everything the project's commands need on a fresh Debian machine:
# system packages through apt-get, Python packages into the project's own
# virtual environment (.venv). Safe to run again: it skips what is there.
# Sourced by the other scripts; afterwards `$PY` is the venv's interpreter.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ROOT

APT_PACKAGES=(g++ python3-dev python3-venv libgtest-dev libbenchmark-dev valgrind clang-14
  libclang-rt-14-dev llvm-14 python3-dbg aspell-am openjdk-17-jre-headless)
# The clang build (16: 14 cannot compile std::source_location against
# libstdc++ 12), the root for CPython 3.14 and 3.15, and the aarch64 cross
# build run under emulation (its arm64 libraries: scripts/aarch64-env.sh).
APT_PACKAGES+=(clang-16 debootstrap g++-aarch64-linux-gnu qemu-user)
# pyright, the second type checker of the package tests, runs on node.
APT_PACKAGES+=(nodejs)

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
stamp="$VENV/.requirements.sha"
want="$(sha256sum "$ROOT/requirements-dev.txt" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  "$PY" -m pip install -q --upgrade pip
  "$PY" -m pip install -q -r "$ROOT/requirements-dev.txt"
  echo "$want" >"$stamp"
fi
export PATH="$VENV/bin:$PATH"
