"""A daemon thread is inside a long normalize call, the interpreter lock
released, when the interpreter finalizes: taking the lock back ends the
thread, and the process must still exit with status 0.

Usage: exit_during_normalize.py ROUTE [SITE]; ROUTE is "code-points"
(non-ASCII text) or "utf-8" (ASCII text with tables that keep it ASCII);
SITE, if given, is put first on sys.path to import the module from.
"""

import sys
import threading
import time

if len(sys.argv) > 2:
    sys.path.insert(0, sys.argv[2])

from quorin_core_native import PyNormalizer  # noqa: E402

if sys.argv[1] == "code-points":
    normalizer = PyNormalizer({"ሐ": "ሀ"}, {"ሏ": "ሉዋ"}, 2)
    text = "ሐሏሰላም " * 100_000
else:
    normalizer = PyNormalizer({"x": "y"}, {"q": "kw"}, 2)
    text = "xqabc d" * 100_000
in_loop = threading.Event()


def normalize_forever() -> None:
    while True:
        in_loop.set()
        normalizer.normalize(text)


threading.Thread(target=normalize_forever, daemon=True).start()
in_loop.wait()


class SlowToCollect:
    """Collected during finalization, where its sleep hands the lock to
    the daemon thread while the interpreter is already finalizing."""

    def __del__(self) -> None:
        time.sleep(0.3)


cycle = SlowToCollect()
cycle.self = cycle
del cycle
