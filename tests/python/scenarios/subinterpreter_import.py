"""Imports attempted in sub-interpreters, before any in the main one: each
fails with ImportError, and the main interpreter's first import then works.

Usage: subinterpreter_import.py [SITE]; SITE, if given, is put first on
sys.path (of every interpreter) to import the module from.
"""

import sys

site = sys.argv[1] if len(sys.argv) > 1 else None
if site:
    sys.path.insert(0, site)

import os  # noqa: E402
import tempfile  # noqa: E402

outcomes = os.path.join(tempfile.mkdtemp(), "outcomes")
# Run in each sub-interpreter: appends what its import did to a file, since
# a sub-interpreter's exceptions do not reach this one the same way on every
# version.
ATTEMPT = f"""
import sys
if {site!r}:
    sys.path.insert(0, {site!r})
try:
    import quorin_core_native
except ImportError as error:
    outcome = "refused: " + str(error)
else:
    outcome = "imported"
with open({outcomes!r}, "a") as file:
    file.write(outcome + "\\n")
"""


def legacy_attempts() -> int:
    try:
        import _testcapi
    except ImportError:
        return 0
    for _ in range(2):
        _testcapi.run_in_subinterp(ATTEMPT)
    return 2


def isolated_attempts() -> int:
    try:
        import _interpreters as interpreters  # 3.13 and later
    except ImportError:
        try:
            import _xxsubinterpreters as interpreters  # 3.8 to 3.12
        except ImportError:
            return 0
    run = getattr(interpreters, "exec", None) or interpreters.run_string
    for _ in range(2):
        interpreter = interpreters.create()
        try:
            run(interpreter, ATTEMPT)
        finally:
            interpreters.destroy(interpreter)
    return 2


attempts = legacy_attempts() + isolated_attempts()
if attempts == 0:
    print("no way to make a sub-interpreter here")
    sys.exit(3)

with open(outcomes) as file:
    seen = file.read().splitlines()
assert len(seen) == attempts and all(line.startswith("refused: ") for line in seen), seen
print("\n".join(seen))

import quorin_core_native  # noqa: E402

assert quorin_core_native.PyNormalizer({"a": "b"}, {}).normalize("aa") == "bb"
print(f"main interpreter imported after {attempts} attempts", flush=True)
