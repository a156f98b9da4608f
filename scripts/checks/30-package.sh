#!/usr/bin/env bash
# The package around the module, as a user installs it: the stubs checked
# against the built modules, the package type-checked, and its tests (CLI,
# profiles, pickling, columns, the documented examples and recipes) run with
# pytest against the installed wheel.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
source "$ROOT/scripts/side-by-side.sh"
cd "$ROOT"

# The same wheel as the module check, with the package's dependencies.
source scripts/wheel.sh
"$PY" -m pip install -q --force-reinstall --no-deps "$WHEEL"
"$PY" -m pip install -q "$WHEEL[progress]"

type_checks() {
  # From an empty directory, so that only the installed stub can be found.
  (cd "$(mktemp -d)" && "$PY" -m mypy.stubtest quorin_core_native quorin_core._native)
  "$PY" -m mypy --strict --no-incremental src/quorin_core scripts/gen_amharic_profile.py \
    scripts/gen_unicode_categories.py scripts/gen_bench_tables.py \
    samples/make_amharic_sample.py scripts/show_changes.py
}
package_tests() { # pytest's arguments
  # From outside the source tree, so only the installed package can be found.
  cd "$(mktemp -d)" && "$PY" -m pytest -q "$@"
}
# In four parts of about the same time, side by side
# (scripts/side-by-side.sh), the longest first: the recipes' tests (Spark,
# Ray, Dask and datasets, most of their time spent starting those), the
# signal tests, the JSON Lines tests, and the rest.
tests="$ROOT/tests/package"
apart=(test_recipes.py test_cli_signals.py test_cli_jsonl.py test_cli_jsonl_native.py)
side_by_side "package tests: the recipes" package_tests "$tests/test_recipes.py"
side_by_side "package tests: the rest" package_tests "$tests" "${apart[@]/#/--ignore=$tests/}"
side_by_side "package tests: signals" package_tests "$tests/test_cli_signals.py"
side_by_side "package tests: JSON Lines" \
  package_tests "$tests/test_cli_jsonl.py" "$tests/test_cli_jsonl_native.py"
side_by_side "stubs and types" type_checks
side_by_side_wait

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
