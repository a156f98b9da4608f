#!/usr/bin/env bash
# Long fuzz runs, outside CI: bash scripts/fuzz.sh [seconds]  (default 3600)
# Runs the libFuzzer targets (engine, UTF-8 decoder, JSON Lines; ASan+UBSan,
# one job per core) and the Python-surface harness for the given time each,
# growing the corpora under build/fuzz-corpus/ (seeded from fuzz/corpus/),
# then replays the Python corpus against the sanitized module. Crashing inputs are kept under
# build/fuzz-artifacts/; add the ones worth keeping to fuzz/corpus/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$ROOT/scripts/sanitized-builds.sh"
cd "$ROOT"
SECONDS_EACH="${1:-3600}"
JOBS="$(nproc)"
mkdir -p build/fuzz-corpus/engine build/fuzz-corpus/utf8 build/fuzz-corpus/json_lines \
  build/fuzz-corpus/python \
  build/fuzz-artifacts

build_fuzzers
install_wheel
configure_build build/reliability-asan -DQUORIN_BUILD_PYTHON=ON \
  -DQUORIN_SANITIZE=address,undefined -DPython_EXECUTABLE="$PY"

echo "--- engine target, ${SECONDS_EACH}s on $JOBS jobs"
(cd build/fuzz-artifacts && "$ROOT/build/reliability-fuzz/fuzz/engine_fuzz" \
  -max_total_time="$SECONDS_EACH" -max_len=16384 -jobs="$JOBS" \
  -workers="$JOBS" -print_final_stats=1 \
  "$ROOT/build/fuzz-corpus/engine" "$ROOT/fuzz/corpus/engine")
echo "--- UTF-8 decoder target, ${SECONDS_EACH}s on $JOBS jobs"
(cd build/fuzz-artifacts && "$ROOT/build/reliability-fuzz/fuzz/utf8_fuzz" \
  -max_total_time="$SECONDS_EACH" -max_len=16384 -jobs="$JOBS" \
  -workers="$JOBS" -print_final_stats=1 \
  "$ROOT/build/fuzz-corpus/utf8" "$ROOT/fuzz/corpus/utf8")
echo "--- JSON Lines target, ${SECONDS_EACH}s on $JOBS jobs"
(cd build/fuzz-artifacts && "$ROOT/build/reliability-fuzz/fuzz/json_lines_fuzz" \
  -max_total_time="$SECONDS_EACH" -max_len=16384 -jobs="$JOBS" \
  -workers="$JOBS" -print_final_stats=1 -dict="$ROOT/fuzz/json_lines.dict" \
  "$ROOT/build/fuzz-corpus/json_lines" "$ROOT/fuzz/corpus/json_lines")
echo "--- Python surface, ${SECONDS_EACH}s"
(cd build/fuzz-artifacts && "$PY" "$ROOT/fuzz/python_fuzz.py" -max_total_time="$SECONDS_EACH" \
  -print_final_stats=1 "$ROOT/build/fuzz-corpus/python" "$ROOT/fuzz/corpus/python")
echo "--- Python corpus against the sanitized module"
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
  LSAN_OPTIONS=suppressions="$ROOT/fuzz/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  sanitized_python fuzz/python_fuzz.py --replay build/fuzz-corpus/python fuzz/corpus/python
