#!/usr/bin/env bash
# Reliability: sanitizers, valgrind, reference-leak hunting, resident memory,
# threaded load, bounded fuzzing. Every step fails the check on a finding.
# FUZZ_SECONDS (default 60) bounds each fuzz run and LOAD_SECONDS (default
# 20) each load test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
source "$ROOT/scripts/sanitized-builds.sh"
source "$ROOT/scripts/side-by-side.sh"
cd "$ROOT"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
LOAD_SECONDS="${LOAD_SECONDS:-20}"
step() { echo "--- $* (at $SECONDS s)"; }

# Everything built first, each build on every CPU; then the steps that are
# one process each (the tests, valgrind, the leak hunts, fuzzing) side by
# side, as many at once as there are CPUs (scripts/side-by-side.sh). The
# load tests run alone: their work is bounded by time, and sharing the
# CPUs would do less of it.
#
# The module and the engine tests with AddressSanitizer and UBSan (gcc),
# the module loaded through sanitized_python. Leak detection stays on for
# everything: the interpreter frees or still reaches all of its own memory
# at exit, so any report is real.
configure_build build/reliability-asan -DQUORIN_SANITIZE=address,undefined \
  -DQUORIN_BUILD_PYTHON=ON -DQUORIN_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
# Reference leaks: a module built for the debug interpreter gives exact
# total reference counts. Debian's debug headers are links into the release
# ones and pick up the release pyconfig.h, so Py_DEBUG is set by hand, or
# the module's own increments and decrements would go uncounted.
if command -v python3-dbg >/dev/null; then
  configure_build build/reliability-pydbg -DQUORIN_BUILD_PYTHON=ON \
    -DQUORIN_BUILD_TESTS=OFF -DPython_EXECUTABLE=/usr/bin/python3-dbg \
    -DCMAKE_CXX_FLAGS=-DPy_DEBUG
fi
build_fuzzers
# Before anything runs: the steps below import the installed package. The
# wheel's build has the engine tests (scripts/wheel.sh), for valgrind.
install_wheel
release_python() { "$PY" "$@"; }

# The package's own extension, sanitized, under its Python package (the
# tool's and recipes' tests need the installed package and stay in the
# package check).
sanitized_site="$(mktemp -d)"
cp -r src/quorin_core "$sanitized_site/"
cp build/reliability-asan/python/_native*.so "$sanitized_site/quorin_core/"
sanitized_package_tests() {
  cd "$sanitized_site"
  # Leak detection is off here alone: numpy, pyarrow and pandas keep
  # objects they make until the process ends (the leak hunt and the
  # resident-memory runs watch the package's calls instead).
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" sanitized_python -m pytest -q \
    "$ROOT/tests/package/test_columns.py" "$ROOT/tests/package/test_arrow_producers.py" \
    "$ROOT/tests/package/test_bulk_calls_hostile.py" \
    "$ROOT/tests/package/test_cli_jsonl_native.py"
}
valgrind_engine_tests() { # shard, shards
  GTEST_SHARD_INDEX="$1" GTEST_TOTAL_SHARDS="$2" valgrind -q --error-exitcode=99 \
    --leak-check=full --errors-for-leak-kinds=definite,indirect \
    "$WHEEL_BUILD/tests/engine/engine_tests" --gtest_brief=1
}
debug_refleak() {
  PYTHONPATH=build/reliability-pydbg/python python3-dbg tests/reliability/refleak.py
}

# The longest first, so that the last to end starts early. Under valgrind
# the engine tests take minutes, most of them in a few tests: in
# GoogleTest's shards, two a CPU, so that the CPUs share them evenly.
shards="$((2 * $(nproc)))"
for ((shard = 0; shard < shards; shard++)); do
  side_by_side "engine tests under valgrind memcheck, shard $((shard + 1)) of $shards" \
    valgrind_engine_tests "$shard" "$shards"
done
# Its column, buffer and batch tests, the Arrow producers that lie about
# their buffers, its calls under hostile use (threads ended at exit, lists
# changed during a batch), and the native JSON Lines converter against its
# reference on random and hostile lines.
side_by_side "package column and hostile-use tests against the sanitized extensions" \
  sanitized_package_tests
side_by_side "engine tests, ASan+UBSan" \
  build/reliability-asan/tests/engine/engine_tests --gtest_brief=1
if command -v python3-dbg >/dev/null; then
  side_by_side "reference-leak hunt, debug interpreter" debug_refleak
fi
side_by_side "reference-leak hunt, release interpreter (allocated blocks, counts)" \
  release_python tests/reliability/refleak.py
# The sanitizer runtime's operator new reports running out of memory and
# aborts instead of throwing, so the one test that exhausts memory on
# purpose runs only unsanitized (here in the leak hunt, and in the module
# checks).
side_by_side "Python tests against the sanitized module" \
  sanitized_python -m pytest -q -p no:cacheprovider tests/python tests/reliability \
  -k "not running_out_of_memory"
side_by_side "resident memory" release_python tests/reliability/rss.py
side_by_side_wait
rm -rf "$sanitized_site"

# The sanitizer holds freed memory in quarantine (up to 256 MiB), so the
# resident set is judged only in the unsanitized run of the load test below.
# Its cases include the package extension's Arrow calls, so pyarrow (and
# numpy) are loaded, which keep objects they make until the process ends:
# leak detection is off for this run; the tests above and the leak hunt
# watch the module's memory.
step "load test against the sanitized module, ${LOAD_SECONDS}s"
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
  sanitized_python tests/reliability/load.py --seconds "$LOAD_SECONDS" \
  --threads 16 --slack-kib $((512 * 1024))
step "load test, ${LOAD_SECONDS}s"
# The package's worker pool keeps its threads, and each thread its buffers
# and its own malloc arena: about 2.3 MiB once grown, reached at a random
# moment of the run (the same after 40 s and 80 s), so more than that is
# what counts as growth.
release_python tests/reliability/load.py --seconds "$LOAD_SECONDS" --threads 16 \
  --slack-kib 4096

# Fuzzing writes new inputs to scratch copies; the checked-in seeds stay.
# A crashing input is kept under build/fuzz-artifacts/ to reproduce it.
# Each run is one process on one CPU for FUZZ_SECONDS, side by side with
# the others, so every target gets the same time however many CPUs there
# are.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p build/fuzz-artifacts "$scratch/engine" "$scratch/utf8" "$scratch/json_lines" \
  "$scratch/python"
fuzz() { # log name, then the fuzzer's command line
  local log="$scratch/$1.log"
  shift
  if ! "$@" -artifact_prefix="$ROOT/build/fuzz-artifacts/" \
    -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzzing found a fault; input kept in build/fuzz-artifacts/" >&2
    return 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units' "$log"
}
side_by_side "Python-surface fuzzing, ${FUZZ_SECONDS}s" \
  fuzz python release_python fuzz/python_fuzz.py "$scratch/python" fuzz/corpus/python
side_by_side "libFuzzer engine target, ${FUZZ_SECONDS}s" \
  fuzz engine build/reliability-fuzz/fuzz/engine_fuzz -max_len=4096 \
  "$scratch/engine" fuzz/corpus/engine
side_by_side "libFuzzer UTF-8 decoder target, ${FUZZ_SECONDS}s" \
  fuzz utf8 build/reliability-fuzz/fuzz/utf8_fuzz -max_len=4096 \
  "$scratch/utf8" fuzz/corpus/utf8
side_by_side "libFuzzer JSON Lines target, ${FUZZ_SECONDS}s" \
  fuzz json_lines build/reliability-fuzz/fuzz/json_lines_fuzz -max_len=4096 \
  -dict=fuzz/json_lines.dict "$scratch/json_lines" fuzz/corpus/json_lines
side_by_side_wait
step "the Python-surface fuzzing's corpus against the sanitized module"
# Full stacks on allocation, so that the suppressions can see the library.
ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" \
  LSAN_OPTIONS=suppressions="$ROOT/fuzz/lsan.supp" \
  sanitized_python fuzz/python_fuzz.py --replay "$scratch/python" fuzz/corpus/python
