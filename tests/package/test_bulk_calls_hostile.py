"""The package extension's bulk calls under hostile use: threads ended at
exit inside a call, a batch's list changed while the call runs, a stream in
a reference cycle, and arguments the calls must refuse. The scenarios that
can crash the process run as scripts in subprocesses, several times each."""

from __future__ import annotations

import gc
import itertools
import os
import pickle
import subprocess
import sys
import weakref
from pathlib import Path

import pytest

import quorin_core
import quorin_core._native as native
from quorin_core import Normalizer

SCENARIOS = Path(__file__).parents[1] / "python" / "scenarios"


def run_scenario(name: str, *arguments: str) -> subprocess.CompletedProcess:
    # The package this process imported (the sanitized one, say) is the one
    # the script imports too.
    environment = dict(os.environ)
    site = os.path.dirname(os.path.dirname(quorin_core.__file__))
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [site, os.environ.get("PYTHONPATH")]))
    # The ended thread's frames abandon what they hold, which a leak checker
    # (in the sanitized runs) would report as the module's.
    environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return subprocess.run(
        [sys.executable, str(SCENARIOS / name), *arguments],
        capture_output=True,
        text=True,
        timeout=120,
        env=environment,
    )


@pytest.mark.parametrize(
    "call",
    [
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
    ],
)
def test_finalizing_while_a_daemon_thread_is_in_a_bulk_call_exits_cleanly(call):
    # Regression: the ended thread's unwind released the call's references
    # without the lock (the batch's results, the Arrow capsules, the copy of
    # a bytearray), a crash or "Fatal Python error: PyThreadState_Get", and
    # called an Arrow producer's release callbacks, which need the lock.
    for _ in range(3):
        process = run_scenario("exit_during_bulk_call.py", call)
        if process.returncode == 3:
            pytest.skip(process.stdout.strip())
        assert (process.returncode, process.stderr) == (0, "")


@pytest.mark.parametrize("change", ["shorten", "swap", "collector"])
def test_a_batch_whose_list_another_thread_changes(change):
    # Regression: the list was read again after the lock was let go (a
    # crash once shortened, InternalError once swapped), and the half-made
    # result list, with empty slots, could be found through the collector.
    for _ in range(3):
        process = run_scenario("batch_list_changed_during_call.py", change)
        assert (process.returncode, process.stdout, process.stderr) == (0, "ok\n", "")


class Remembering(Normalizer):
    """A subclass with attributes of its own."""


def test_a_stream_in_a_reference_cycle_is_collected():
    # Regression: the stream type was not tracked by the collector, so a
    # normalizer holding its own stream was never freed.
    normalizer = Remembering({"a": "b"}, {})
    normalizer.stream_kept = normalizer.stream()
    alive = weakref.ref(normalizer)
    del normalizer
    gc.collect()
    assert alive() is None


def test_a_subclass_unpickles_as_itself_with_its_attributes():
    normalizer = Remembering({"a": "b"}, {}, 2, repeat_scope=[(0x61, 0x7A)])
    normalizer.note = "kept"
    copy = pickle.loads(pickle.dumps(normalizer))
    assert type(copy) is Remembering
    assert copy.note == "kept"
    assert copy == normalizer and copy is not normalizer
    assert copy("aaaa xxxx") == normalizer("aaaa xxxx")
    # The base class still pickles as it always has.
    plain = Normalizer({"a": "b"}, {})
    assert type(pickle.loads(pickle.dumps(plain))) is Normalizer


@pytest.mark.parametrize(
    "name", ["NormalizerStream", "NormalizerPump", "ArrowArrayResult", "ArrowStreamResult"]
)
def test_result_types_cannot_be_instantiated_from_python(name):
    # Regression: a type without a constructor of its own took object's,
    # which made an instance without its native data: feeding it, its
    # offset, its length or its Arrow export crashed the process.
    kind = getattr(native, name)
    message = f"^cannot create 'quorin_core._native.{name}' instances$"
    with pytest.raises(TypeError, match=message):
        kind()
    with pytest.raises(TypeError, match=message):
        kind.__new__(kind)
    with pytest.raises(TypeError, match=r"^object\.__new__\(.*\) is not safe"):
        object.__new__(kind)


@pytest.mark.parametrize(
    "data",
    [
        pytest.param([97, 98], id="list"),
        pytest.param(iter([97, 98]), id="iterator"),
        pytest.param(itertools.count(), id="endless"),
        pytest.param(3, id="int"),
    ],
)
def test_only_bytes_like_objects_are_taken_as_bytes(data):
    normalizer = Normalizer({}, {})
    with pytest.raises(
        TypeError,
        match=r"argument 'data': '\w+' object cannot be "
        r"converted to 'bytes-like object'",
    ):
        normalizer.normalize_bytes(data)
    with pytest.raises(TypeError, match="argument 'data'"):
        normalizer.stream().feed(data)


def test_a_str_is_not_a_batch_of_its_characters():
    with pytest.raises(TypeError, match="argument 'items': 'str' object cannot be converted"):
        Normalizer({}, {}).normalize_batch("aaab")


@pytest.mark.parametrize("threads", [-1, 1025, 2**64, -(2**64)])
@pytest.mark.parametrize(
    "call",
    [
        lambda normalizer, threads: normalizer.normalize_batch([], threads=threads),
        lambda normalizer, threads: normalizer.normalize_bytes(b"", threads=threads),
        lambda normalizer, threads: normalizer.normalize_arrow(None, threads=threads),
        lambda normalizer, threads: normalizer.stream(threads=threads),
    ],
    ids=["batch", "bytes", "arrow", "stream"],
)
def test_thread_counts_out_of_range_name_the_argument(call, threads):
    with pytest.raises(ValueError, match=r"^threads must be from 0 to 1024 \(0: one per CPU\)$"):
        call(Normalizer({}, {}), threads)


def test_a_thread_count_of_the_wrong_type_names_the_argument():
    with pytest.raises(TypeError, match="^argument 'threads': "):
        Normalizer({}, {}).normalize_batch([], threads="2")
