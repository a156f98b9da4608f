#!/usr/bin/env bash
# The builds and the interpreter wrapper that the checks and the long fuzz
# runs (scripts/fuzz.sh) share, so that each configuration is built once.
# Sourced after scripts/setup.sh.

# The sanitizers' reports name functions and lines through clang's
# symbolizer (setup.sh installs the one of clang 16, the fuzzers' compiler).
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-16}"

# Configures and builds the tree in a build folder of its own, RelWithDebInfo
# without the benchmarks: build folder, then extra cmake arguments.
# Quiet when it works; what the configuration or the compiler said when not
# (ninja prints a compiler's errors on standard output).
configure_build() {
  local dir="$1" log
  shift
  log="$(mktemp)"
  if ! { cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORIN_BUILD_BENCH=OFF "$@" && cmake --build "$ROOT/$dir" -j "$(nproc)"; } >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "building $dir failed" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# The wheel the module and package checks test (scripts/wheel.sh), installed
# into .venv: the release module for the leak hunt, the resident-memory and
# load runs and the Python-surface fuzzing; its build's engine tests are the
# ones valgrind runs.
install_wheel() {
  source "$ROOT/scripts/wheel.sh"
  "$PY" -m pip install -q --force-reinstall --no-deps "$WHEEL"
}

# The libFuzzer targets, with clang and ASan+UBSan.
build_fuzzers() {
  CXX=clang++-16 configure_build build/reliability-fuzz -DQUORIN_BUILD_FUZZ=ON \
    -DQUORIN_SANITIZE=address,undefined -DQUORIN_BUILD_TESTS=OFF
}

# The interpreter with the module built into build/reliability-asan. The
# interpreter is not built with the sanitizers, so the runtime is preloaded,
# and libstdc++ with it: the runtime finds the C++ throw it intercepts only in
# libraries present when it starts. PYTHONMALLOC=malloc hands every Python
# allocation to the sanitizer.
sanitized_python() {
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so.6)" \
    PYTHONMALLOC=malloc PYTHONPATH="$ROOT/build/reliability-asan/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$PY" "$@"
}
