"""The smoke test run under every CPython the checks find, against the
built modules unpacked from the wheel: import, a normalization, one error
message, the package's own extension, and the scenarios that depend on the
interpreter's own machinery (finalization with a thread inside the engine,
for every call that lets the interpreter lock go; a batch's list changed
by another thread while the lock is let go; sub-interpreters). Arrow is
exercised with capsules made through ctypes, as these interpreters may not
have pyarrow (with it, through pyarrow as well).

Usage: python -I smoke.py SITE; SITE is the folder the wheel was unpacked to.
"""

import os
import subprocess
import sys

site = sys.argv[1]
sys.path.insert(0, site)
scenarios = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenarios")


def run_scenario(name: str, *arguments: str) -> None:
    process = subprocess.run(
        [sys.executable, "-I", os.path.join(scenarios, name), *arguments],
        capture_output=True,
        text=True,
        timeout=120,
    )
    # Status 3: the scenario cannot run on this interpreter (no
    # sub-interpreters, no pyarrow), and says why.
    if process.returncode == 3:
        print(f"  {name}: {process.stdout.strip()}")
        return
    assert process.returncode == 0, (name, arguments, process.returncode, process.stderr)


# In a subprocess of its own, before this process imports the module.
run_scenario("subinterpreter_import.py", site)
for _ in range(3):
    for route in ("code-points", "utf-8"):
        run_scenario("exit_during_normalize.py", route, site)
    for call in (
        "batch",
        "arrow-ctypes",
        "arrow-ctypes-stream",
        "arrow-pyarrow",
        "bytes",
        "stream",
        "bytes-counted",
        "stream-counted",
        "pump",
        "json-lines",
    ):
        run_scenario("exit_during_bulk_call.py", call, site)
for change in ("shorten", "swap", "collector"):
    run_scenario("batch_list_changed_during_call.py", change, site)

import quorin_core_native  # noqa: E402
from quorin_core_native import PyNormalizer  # noqa: E402

assert quorin_core_native.__file__.startswith(site)
assert quorin_core_native.__all__ == ["PyNormalizer"]
normalizer = PyNormalizer({"x": "y", "y": "z"}, {"y": "pq", "k": ""}, 2)
assert normalizer.normalize("xyk\u00e9\u00e9\u00e9 \U0001f600") == "pqz\u00e9\u00e9 \U0001f600"
assert normalizer.normalize("") == ""
try:
    PyNormalizer([], {})
except TypeError as error:
    assert str(error) == "argument 'char_map': 'list' object cannot be converted to 'PyDict'"
else:
    raise AssertionError("no TypeError")

# The package's own extension, imported without the package's Python code
# (which needs its dependencies installed).
import types  # noqa: E402

package = types.ModuleType("quorin_core")
package.__path__ = [os.path.join(site, "quorin_core")]
sys.modules["quorin_core"] = package
from quorin_core import _native  # noqa: E402

assert _native.__file__.startswith(site)
package_normalizer = _native.Normalizer({"x": "y"}, {"y": "pq"}, 2)
assert package_normalizer("xx\u00e9\u00e9\u00e9") == "pqpq\u00e9\u00e9"
assert package_normalizer.normalize_batch(["x", None], threads=2) == ["pq", None]
assert package_normalizer.normalize_bytes("x\u00e9".encode(), threads=2) == "pq\u00e9".encode()
