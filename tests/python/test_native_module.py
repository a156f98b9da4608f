"""The module and the type as Python sees them, the import-once rule, memory
exhaustion, internal failures that come back through Python, and threads."""

import gc
import inspect
import os
import subprocess
import sys
import textwrap
import weakref
from pathlib import Path

import pytest

import quorin_core_native
from quorin_core_native import PyNormalizer


def run_python(source):
    """Runs source in a fresh interpreter; returns the finished process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True, timeout=300
    )


def test_module_attributes():
    assert quorin_core_native.__all__ == ["PyNormalizer"]
    assert quorin_core_native.__doc__ == ""
    public = [name for name in vars(quorin_core_native) if not name.startswith("__")]
    assert public == ["PyNormalizer"]
    namespace = {}
    exec("from quorin_core_native import *", namespace)
    assert [name for name in namespace if name != "__builtins__"] == ["PyNormalizer"]


def test_type_names_and_representations():
    assert PyNormalizer.__module__ == "builtins"
    assert PyNormalizer.__name__ == PyNormalizer.__qualname__ == "PyNormalizer"
    assert repr(PyNormalizer) == "<class 'builtins.PyNormalizer'>"
    assert repr(PyNormalizer({}, {})).startswith("<builtins.PyNormalizer object at 0x")
    assert PyNormalizer.__doc__ == ""
    assert PyNormalizer.normalize.__doc__ is None


@pytest.mark.skipif(
    sys.version_info < (3, 10),
    reason="before 3.10 the interpreter drops a heap type's text signature",
)
def test_constructor_signature():
    assert (
        PyNormalizer.__text_signature__ == "(char_map, labialized_map, gemination_threshold=None)"
    )
    assert str(inspect.signature(PyNormalizer)) == (
        "(char_map, labialized_map, gemination_threshold=None)"
    )


def test_normalize_signature():
    assert PyNormalizer.normalize.__text_signature__ == "($self, text)"
    assert str(inspect.signature(PyNormalizer({}, {}).normalize)) == "(text)"


def test_not_subclassable():
    with pytest.raises(TypeError):
        type("Derived", (PyNormalizer,), {})


def test_instances_have_no_attributes_weak_references_or_gc_tracking():
    normalizer = PyNormalizer({}, {})
    with pytest.raises(AttributeError):
        normalizer.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(normalizer)
    assert not gc.is_tracked(normalizer)


def test_instances_leave_the_type_refcount_unchanged():
    before = sys.getrefcount(PyNormalizer)
    for _ in range(10_000):
        PyNormalizer({"a": "b"}, {"c": "d"}, 1)
    for _ in range(1_000):
        with pytest.raises(TypeError):
            PyNormalizer({1: 1}, {})
    gc.collect()
    assert sys.getrefcount(PyNormalizer) == before


def test_second_initialisation_fails_and_the_first_module_lives_on():
    process = run_python("""
        import sys
        import quorin_core_native as first
        normalizer = first.PyNormalizer({"a": "b"}, {})
        del sys.modules["quorin_core_native"]
        try:
            import quorin_core_native
        except ImportError as error:
            print("ImportError:", error)
        else:
            raise SystemExit("imported twice")
        print(normalizer.normalize("aa"), first.PyNormalizer({}, {"a": "x"}).normalize("a"))
    """)
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines() == [
        "ImportError: quorin_core_native may only be initialized once per interpreter process",
        "bb x",
    ]


SCENARIOS = Path(__file__).parent / "scenarios"


def test_imports_in_sub_interpreters_are_refused_and_leave_the_main_one_free():
    # Regression: a sub-interpreter's import used to claim the process-wide
    # slots, so the main interpreter could never import the module.
    process = subprocess.run(
        [sys.executable, str(SCENARIOS / "subinterpreter_import.py")],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if process.returncode == 3:
        pytest.skip(process.stdout.strip())
    assert process.returncode == 0, process.stdout + process.stderr
    refusals = [line for line in process.stdout.splitlines() if line.startswith("refused: ")]
    assert refusals and all(
        "sub-interpreter" in line or "subinterpreters" in line for line in refusals
    )


@pytest.mark.parametrize("route", ["code-points", "utf-8"])
def test_finalizing_while_a_daemon_thread_is_in_the_engine_exits_cleanly(route):
    # Regression: the thread-ending unwind of a daemon thread taking the
    # lock back during finalization ran into noexcept frames and aborted
    # the process ("terminate called without an active exception").
    # The interpreter abandons what the ended thread's frames hold, which a
    # leak checker (in the sanitized runs) would report as the module's.
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    for _ in range(3):
        process = subprocess.run(
            [sys.executable, str(SCENARIOS / "exit_during_normalize.py"), route],
            capture_output=True,
            text=True,
            timeout=120,
            env=environment,
        )
        assert (process.returncode, process.stderr) == (0, "")


def test_running_out_of_memory_raises_memoryerror_and_the_process_lives_on():
    # The address space left is 1.8 times a 420 MB result: a 5 GB result
    # fails in the engine's buffers, and the 420 MB one fails at the latest
    # when the str is made beside the engine's buffer (with today's buffer
    # growth it is the str that fails).
    process = run_python("""
        import resource
        from quorin_core_native import PyNormalizer
        with open("/proc/self/status") as status:
            [used_kib] = [int(line.split()[1]) for line in status
                          if line.startswith("VmSize:")]
        limit = used_kib * 1024 + 756_000_000
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            bytearray(800_000_000)  # more than the cap leaves
        except MemoryError:
            pass
        else:
            raise SystemExit("address space not capped")
        huge = PyNormalizer({}, {"a": "x" * 100_000})
        for length in (50_000, 4_200, 1_000):
            try:
                result = huge.normalize("a" * length)
            except MemoryError:
                print("MemoryError")
            else:
                print(len(result) == length * 100_000)
                del result
        print(PyNormalizer({"a": "b"}, {"c": "dd"}, 1).normalize("aacc"))
    """)
    if process.stderr == "address space not capped\n":
        # qemu-user accepts RLIMIT_AS but does not enforce it: the results
        # would be made in full, 5 GB and more.
        pytest.skip("RLIMIT_AS is not enforced here (as under qemu-user)")
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines() == ["MemoryError", "MemoryError", "True", "bd"]


def test_internal_failure_exception_from_python_is_resumed():
    process = run_python("""
        import quorin_core_native
        from quorin_core_native import PyNormalizer
        try:
            PyNormalizer({}, {}, -1)  # takes a pending exception: makes the class
        except OverflowError:
            pass
        [internal] = [cls for cls in BaseException.__subclasses__()
                      if cls.__module__ == "quorin_core_native"]
        print(internal.__name__, issubclass(internal, Exception),
              hasattr(quorin_core_native, internal.__name__))
        print("BaseException" in internal.__doc__)

        class Index:
            def __init__(self, error):
                self.error = error
            def __index__(self):
                raise self.error

        original = internal("went through Python")
        try:
            PyNormalizer({}, {}, Index(original))
        except internal as error:
            print(repr(error.args[0]), error is original)
        internal.__str__ = lambda self: 1 / 0
        try:
            PyNormalizer({}, {}, Index(internal("unprintable")))
        except internal as error:
            print(repr(error.args[0]))
    """)
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines() == [
        "InternalError False False",
        "True",
        "'went through Python' False",
        "'Unwrapped panic from Python code'",
    ]
    assert process.stderr.count("resuming an internal failure") == 2
    assert "went through Python" in process.stderr
