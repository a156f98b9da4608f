#!/usr/bin/env bash
# The Python module: builds the one cp38-abi3 wheel the way pip users get
# it (scripts/wheel.sh), installs it into .venv and runs the Python tests
# against the installed module, loads the same built module into every CPython 3.8+ found under
# pyenv, and audits the wheel for calls outside the stable ABI.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
source "$ROOT/scripts/side-by-side.sh"
cd "$ROOT"

source scripts/wheel.sh
wheel="$WHEEL"
echo "wheel: $(basename "$wheel")"
case "$(basename "$wheel")" in
*-cp38-abi3-*.whl) ;;
*)
  echo "the wheel is not tagged cp38-abi3" >&2
  exit 1
  ;;
esac

"$PY" -m pip install -q --force-reinstall --no-deps "$wheel"
"$PY" -m pip install -q "$wheel"
# From outside the source tree, so only the installed module can be found.
(cd tests/python && "$PY" -m pytest -q -p no:cacheprovider .)

# The same built .so, unpacked once, under every interpreter found.
SMOKE_DIR="$ROOT/build/module-check/smoke"
rm -rf "$SMOKE_DIR"
mkdir -p "$SMOKE_DIR"
"$PY" -m zipfile -e "$wheel" "$SMOKE_DIR"
ran=()
seen=" "
for python in "${PYENV_ROOT:-/root/.pyenv}"/versions/3.*/bin/python3 \
  /usr/bin/python3.[0-9]* "$PY"; do
  [ -x "$python" ] || continue
  case "$python" in *-config | *d | *-dbg) continue ;; esac # not debug builds
  version="$("$python" -c 'import platform; print(platform.python_implementation(), platform.python_version())' 2>/dev/null)" || continue
  case "$version" in CPython\ *) version="${version#CPython }" ;; *) continue ;; esac
  case "$seen" in *" $version "*) continue ;; esac
  seen="$seen$version "
  if ! "$python" -c 'import sys; sys.exit(sys.version_info < (3, 8))'; then
    echo "skipped CPython $version ($python): older than 3.8"
    continue
  fi
  # -I: no PYTHONPATH, user site or current directory, only the unpacked
  # wheel. Side by side (scripts/side-by-side.sh): the scenarios spend most
  # of their time waiting for the interpreters they start to end.
  side_by_side "smoke test on CPython $version ($python)" \
    "$python" -I tests/python/smoke.py "$SMOKE_DIR"
  ran+=("$version")
done
side_by_side_wait
echo "module loaded into ${#ran[@]} interpreters: ${ran[*]:-none}"
if ((${#ran[@]} == 0)); then
  echo "no CPython 3.8 or newer found for the smoke test" >&2
  exit 1
fi

abi3audit --strict --verbose "$wheel"
