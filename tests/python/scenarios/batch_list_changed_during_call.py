"""normalize_batch on a list that another thread changes, or finds through
the collector, while the call runs without the interpreter lock. The call
must give each item's result as the item was when the call read it, or that
item's error, or (when the list's size changed under it) RuntimeError;
never a crash, an internal failure, or a list with empty slots.

Usage: batch_list_changed_during_call.py CHANGE [SITE]; CHANGE is one of
shorten (deletes items[1:]), swap (puts a str with a lone surrogate,
which the call reports, in place of some items and takes it out again,
over and over), collector (walks gc.get_objects() and reads every list it
finds). SITE as in exit_during_bulk_call.py. Prints
"ok" and exits with status 0.
"""

import gc
import os
import sys
import threading
import time
import types

change = sys.argv[1]
if len(sys.argv) > 2:
    site = sys.argv[2]
    sys.path.insert(0, site)
    package = types.ModuleType("quorin_core")
    package.__path__ = [os.path.join(site, "quorin_core")]
    sys.modules["quorin_core"] = package

from quorin_core._native import Normalizer  # noqa: E402

normalizer = Normalizer({"a": "b"}, {}, 2)
plain = "a" * 70000
with_surrogate = "a" * 69999 + "\ud800"
items = [plain] * 200


def outcome(column):
    """What the call gives for the column as it stands now."""
    try:
        return [normalizer.normalize(item) for item in column]
    except UnicodeEncodeError:
        return UnicodeEncodeError


before = outcome(items)
started = threading.Event()
done = threading.Event()


def shorten() -> None:
    started.wait()
    time.sleep(0.01)
    del items[1:]


def swap() -> None:
    started.wait()
    while not done.is_set():
        for item in (with_surrogate, plain):
            for index in range(0, 200, 7):
                items[index] = item
            time.sleep(0.0005)


def collector() -> None:
    started.wait()
    while not done.is_set():
        for found in gc.get_objects():
            if type(found) is list:
                for _ in found:  # an empty slot crashes here
                    pass


thread = threading.Thread(
    target={"shorten": shorten, "swap": swap, "collector": collector}[change], daemon=True
)
thread.start()
started.set()
# Several calls while the other thread goes on, to meet it at every stage
# of a call (the shortened list stays short, so only its first call counts).
results = []
try:
    for _ in range(5):
        try:
            results.append(normalizer.normalize_batch(items, threads=2))
        except (UnicodeEncodeError, RuntimeError) as error:
            results.append(type(error))
finally:
    done.set()
thread.join()
after = outcome(items)
# Items read at any moment while swapping: one with a surrogate or none.
allowed = [before, after, UnicodeEncodeError]
if change == "shorten":
    allowed.append(RuntimeError)
for result in results:
    assert result in allowed, (change, result if isinstance(result, type) else type(result))
print("ok")
