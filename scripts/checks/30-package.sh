#!/usr/bin/env bash
# The package around the module, as a user installs it: the stubs checked
# against the built modules, the package type-checked, and its tests (CLI,
# profiles, pickling, columns, the documented examples and recipes) run with
# pytest against the installed wheel.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
cd "$ROOT"

# The same wheel as the module check, with the package's dependencies.
source scripts/wheel.sh
"$PY" -m pip install -q --force-reinstall --no-deps "$WHEEL"
"$PY" -m pip install -q "$WHEEL[progress]"

# From an empty directory, so that only the installed stub can be found.
(cd "$(mktemp -d)" && "$PY" -m mypy.stubtest quorin_core_native quorin_core._native)
"$PY" -m mypy --strict --no-incremental src/quorin_core scripts/gen_amharic_profile.py \
  scripts/gen_unicode_categories.py scripts/gen_bench_tables.py \
  samples/make_amharic_sample.py scripts/show_changes.py
# From outside the source tree, so only the installed package can be found.
(cd "$(mktemp -d)" && "$PY" -m pytest -q "$ROOT/tests/package")

# The venv has pandas 3; pandas 2.2 (object strings by default, string[pyarrow]
# and no Series.from_arrow) is still in wide use. The tests of pandas columns
# run again with it first on the path.
pandas22="$ROOT/build/pandas-2.2"
if [ ! -f "$pandas22/pandas/__init__.py" ]; then
  "$PY" -m pip install -q --no-deps --target "$pandas22" "pandas==2.2.3" pytz
fi
(cd "$(mktemp -d)" && PYTHONPATH="$pandas22" "$PY" -c \
  "import pandas; assert pandas.__version__.startswith('2.2'), pandas.__version__" &&
  PYTHONPATH="$pandas22" "$PY" -m pytest -q "$ROOT/tests/package/test_normalize_column.py" \
    "$ROOT/tests/package/test_namespaces.py" "$ROOT/tests/package/test_readme_columns.py" \
    -k "pandas")
