"""Every way into the module, good and bad, as small named calls.

The reference-leak hunt runs each of them many times, and the load test mixes
them into its threads. A call either returns or raises the one exception its
row names; anything else is a fault of the module.
"""

import collections
import os
import sys
import types

from quorin_core_native import PyNormalizer


class Key(str):
    """A str subclass whose own methods the module must never call."""

    def __str__(self):
        return "overridden"


class UnequalKey(str):
    """Keys of equal text that still count as distinct dictionary keys."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


class UnprintableKey(str):
    def __str__(self):
        raise ValueError("no display")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexFails(Exception):
    pass


class BadIndex:
    def __index__(self):
        raise IndexFails("from __index__")


class OverridingDict(dict):
    def items(self):
        raise AssertionError("the module must read the stored entries")

    def __iter__(self):
        raise AssertionError("the module must read the stored entries")


class NamelessMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class Nameless(metaclass=NamelessMeta):
    pass


CHAR_MAP = {"a": "b", "ab": "c", "x": ""}
LABIALIZED_MAP = {"k": "kw", "h": "", "q": "\U0001f600\x00"}
SHARED = PyNormalizer(CHAR_MAP, LABIALIZED_MAP, 2)
TEXT = "aaab kkk haha qq\x00\x00 \u3000\u3000 \U00010000\U00010000\U00010000"


def _unraisable_ignored(call):
    """Runs call with the unraisable hook silenced: showing an unprintable
    keyword reports its str() failure there, which is expected."""

    def run():
        saved = sys.unraisablehook
        sys.unraisablehook = lambda unraisable: None
        try:
            call()
        finally:
            sys.unraisablehook = saved

    return run


# (name, call, exception type or None for success)
CASES = [
    # Construction and destruction, every accepted argument form.
    ("construct", lambda: PyNormalizer(CHAR_MAP, LABIALIZED_MAP), None),
    (
        "construct_keywords",
        lambda: PyNormalizer(
            labialized_map=LABIALIZED_MAP, char_map=CHAR_MAP, gemination_threshold=3
        ),
        None,
    ),
    ("construct_threshold_none", lambda: PyNormalizer({}, {}, None), None),
    ("construct_threshold_true", lambda: PyNormalizer({}, {}, True), None),
    ("construct_threshold_max", lambda: PyNormalizer({}, {}, 2**64 - 1), None),
    ("construct_threshold_index", lambda: PyNormalizer({}, {}, Index(5)), None),
    (
        "construct_subclasses",
        lambda: PyNormalizer(collections.OrderedDict(a=Key("b")), OverridingDict({Key("k"): "kw"})),
        None,
    ),
    (
        "construct_equal_subclass_keys",
        lambda: PyNormalizer({UnequalKey("a"): "b", UnequalKey("a"): "c"}, {}),
        None,
    ),
    # normalize, every accepted form.
    ("normalize", lambda: SHARED.normalize(TEXT), None),
    ("normalize_keyword", lambda: SHARED.normalize(text=TEXT), None),
    ("normalize_empty", lambda: SHARED.normalize(""), None),
    ("normalize_str_subclass", lambda: SHARED.normalize(Key("aak")), None),
    ("normalize_unbound", lambda: PyNormalizer.normalize(SHARED, "ab"), None),
    # Binding errors of the constructor.
    ("new_missing_both", lambda: PyNormalizer(), TypeError),
    ("new_missing_one", lambda: PyNormalizer({}), TypeError),
    ("new_too_many", lambda: PyNormalizer({}, {}, 1, 2), TypeError),
    ("new_unexpected_keyword", lambda: PyNormalizer({}, {}, threshold=1), TypeError),
    ("new_multiple_values", lambda: PyNormalizer({}, {}, char_map={}), TypeError),
    (
        "new_multiple_values_equal_keys",
        lambda: PyNormalizer(
            {}, **{UnequalKey("labialized_map"): {}, UnequalKey("labialized_map"): {}}
        ),
        TypeError,
    ),
    ("new_surrogate_keyword", lambda: PyNormalizer({}, {}, **{"\ud800": 1}), TypeError),
    (
        "new_unprintable_keyword",
        _unraisable_ignored(lambda: PyNormalizer({}, {}, **{UnprintableKey("zz"): 1})),
        TypeError,
    ),
    # Binding errors of normalize.
    ("normalize_missing", lambda: SHARED.normalize(), TypeError),
    ("normalize_too_many", lambda: SHARED.normalize("a", "b"), TypeError),
    ("normalize_unexpected_keyword", lambda: SHARED.normalize(txt="a"), TypeError),
    ("normalize_multiple_values", lambda: SHARED.normalize("a", text="b"), TypeError),
    # The receiver check.
    ("normalize_wrong_receiver", lambda: PyNormalizer.normalize(object(), "a"), TypeError),
    ("normalize_wrong_receiver_and_text", lambda: PyNormalizer.normalize(1, None), TypeError),
    # Conversion errors.
    ("char_map_list", lambda: PyNormalizer([], {}), TypeError),
    (
        "labialized_map_mappingproxy",
        lambda: PyNormalizer({}, types.MappingProxyType({})),
        TypeError,
    ),
    ("key_not_str", lambda: PyNormalizer({1: "a"}, {}), TypeError),
    ("value_not_str", lambda: PyNormalizer({}, {"a": b"b"}), TypeError),
    ("later_entry_not_str", lambda: PyNormalizer({"a": "b", "c": "d", "e": None}, {}), TypeError),
    ("key_surrogate", lambda: PyNormalizer({"\udc80": "a"}, {}), UnicodeEncodeError),
    ("value_surrogate", lambda: PyNormalizer({}, {"a": "x\ud800"}), UnicodeEncodeError),
    ("nameless_type", lambda: PyNormalizer(Nameless(), {}), TypeError),
    ("threshold_float", lambda: PyNormalizer({}, {}, 2.0), TypeError),
    ("threshold_str", lambda: PyNormalizer({}, {}, "2"), TypeError),
    ("threshold_negative", lambda: PyNormalizer({}, {}, -1), OverflowError),
    ("threshold_too_big", lambda: PyNormalizer({}, {}, 2**64), OverflowError),
    ("threshold_index_raises", lambda: PyNormalizer({}, {}, BadIndex()), IndexFails),
    ("threshold_index_returns_float", lambda: PyNormalizer({}, {}, Index(2.5)), TypeError),
    ("threshold_index_negative", lambda: PyNormalizer({}, {}, Index(-3)), OverflowError),
    ("text_not_str", lambda: SHARED.normalize(b"a"), TypeError),
    ("text_surrogate", lambda: SHARED.normalize("a\udfff"), UnicodeEncodeError),
]


def run_case(call, expected):
    """Runs one case; raises AssertionError when it does not behave."""
    try:
        call()
    except BaseException as error:  # noqa: B036 - any escape is a finding
        if expected is None or type(error) is not expected:
            raise AssertionError(f"unexpected {type(error).__name__}: {error}")
    else:
        if expected is not None:
            raise AssertionError(f"no {expected.__name__} raised")


def package_cases():
    """The package's own extension's calls, in the same form as CASES: the
    top-level module _native from a build folder on sys.path, or else the
    installed package's; none when neither is there. A function, so
    that importing this module loads neither the extension nor pyarrow."""
    try:
        import _native
    except ImportError:
        try:
            from quorin_core import _native
        except ImportError:
            return []
    shared = _native.Normalizer(CHAR_MAP, LABIALIZED_MAP, 2)

    class _ListSubclass(list):
        pass

    class _Holding(_native.Normalizer):
        """Holds its own stream: a cycle only the collector frees."""

    def stream_cycle():
        holding = _Holding(CHAR_MAP, {}, 2)
        holding.stream_kept = holding.stream()

    batch = [TEXT, None, "", "kk", TEXT * 50]
    utf8 = (TEXT * 20).encode()
    # Long enough (about 300 KB) to be split among threads.
    long_batch = [TEXT, None] * 4000
    long_utf8 = utf8 * 250
    cases = [
        ("package_construct", lambda: _native.Normalizer(CHAR_MAP, LABIALIZED_MAP, 2), None),
        ("package_call", lambda: shared(TEXT), None),
        ("package_normalize", lambda: shared.normalize(TEXT), None),
        ("package_batch", lambda: shared.normalize_batch(batch), None),
        ("package_batch_threads", lambda: shared.normalize_batch(batch * 10, threads=3), None),
        ("package_batch_generator", lambda: shared.normalize_batch(iter(batch)), None),
        ("package_batch_bad_item", lambda: shared.normalize_batch(["a", 1]), TypeError),
        (
            "package_batch_surrogate",
            lambda: shared.normalize_batch(["a", "\ud800"]),
            UnicodeEncodeError,
        ),
        ("package_batch_threads_zero", lambda: shared.normalize_batch(batch * 10, threads=0), None),
        (
            "package_batch_threads_negative",
            lambda: shared.normalize_batch([], threads=-1),
            ValueError,
        ),
        ("package_batch_str", lambda: shared.normalize_batch("ab"), TypeError),
        ("package_batch_list_subclass", lambda: shared.normalize_batch(_ListSubclass(batch)), None),
        ("package_bytes", lambda: shared.normalize_bytes(utf8, threads=2), None),
        ("package_bytes_split", lambda: shared.normalize_bytes(long_utf8, threads=2), None),
        ("package_batch_split", lambda: shared.normalize_batch(long_batch, threads=4), None),
        ("package_stream_split", lambda: shared.stream(threads=2).feed(long_utf8), None),
        ("package_bytes_bytearray", lambda: shared.normalize_bytes(bytearray(utf8)), None),
        (
            "package_bytes_invalid",
            lambda: shared.normalize_bytes(utf8 + b"\xff"),
            UnicodeDecodeError,
        ),
        (
            "package_bytes_replace",
            lambda: shared.normalize_bytes(utf8 + b"\xe1\x88", errors="replace"),
            None,
        ),
        (
            "package_bytes_bad_errors",
            lambda: shared.normalize_bytes(utf8, errors="ignore"),
            ValueError,
        ),
        ("package_bytes_str", lambda: shared.normalize_bytes("a"), TypeError),
        ("package_bytes_ints", lambda: shared.normalize_bytes([97, 98]), TypeError),
        ("package_stream_ints", lambda: shared.stream().feed(iter([97])), TypeError),
        ("package_stream", lambda: _stream_pieces(shared, utf8), None),
        ("package_stream_cycle", stream_cycle, None),
        (
            "package_stream_invalid",
            lambda: _stream_pieces(shared, utf8 + b"\xe1\x88"),
            UnicodeDecodeError,
        ),
        ("package_scope", lambda: _native.Normalizer(CHAR_MAP, {}, 2, [(97, 122)])(TEXT), None),
        ("package_scope_bad", lambda: _native.Normalizer({}, {}, 2, [(1, 2, 3)]), ValueError),
        ("package_arrow_not_arrow", lambda: shared.normalize_arrow([1]), TypeError),
        ("package_stream_instantiated", lambda: _native.NormalizerStream(), TypeError),
        ("package_arrow_result_instantiated", lambda: _native.ArrowArrayResult(), TypeError),
        (
            "package_counts_batch",
            lambda: shared.normalize_batch(long_batch, threads=4, counts=_native.ChangeCounts()),
            None,
        ),
        (
            "package_counts_bytes",
            lambda: shared.normalize_bytes(long_utf8, threads=2, counts=_native.ChangeCounts()),
            None,
        ),
        (
            "package_counts_stream",
            lambda: _stream_pieces(shared, utf8, _native.ChangeCounts()),
            None,
        ),
        ("package_counts_read", lambda: _counts_read(_native, shared, batch), None),
        (
            "package_counts_failed",
            lambda: shared.normalize_bytes(utf8 + b"\xff", counts=_native.ChangeCounts()),
            UnicodeDecodeError,
        ),
        ("package_counts_not_counts", lambda: shared.normalize_batch(batch, counts=[]), TypeError),
        ("package_pump", lambda: _pump(shared, utf8[5:], utf8[:5]), None),
        ("package_pump_invalid", lambda: _pump(shared, utf8 + b"\xe1\x88"), UnicodeDecodeError),
        ("package_pump_replace", lambda: _pump(shared, b"\xff" + utf8, errors="replace"), None),
        ("package_pump_bad_descriptor", lambda: shared.pump().run(-1, 1), ValueError),
        ("package_pump_unwritable", lambda: _pump(shared, utf8, writable=False), OSError),
        ("package_pump_instantiated", lambda: _native.NormalizerPump(), TypeError),
        ("package_trace", lambda: shared.trace_changes(TEXT * 5), None),
        ("package_trace_surrogate", lambda: shared.trace_changes("a\ud800"), UnicodeEncodeError),
    ]
    try:
        import pyarrow
    except ImportError:
        return cases
    array = pyarrow.array(batch)
    chunked = pyarrow.chunked_array([batch, batch[:2]])
    integers = pyarrow.array([1, 2])
    long_array = pyarrow.array([TEXT * 20, None] * 125)
    invalid = pyarrow.Array.from_buffers(
        pyarrow.string(),
        1,
        [None, pyarrow.array([0, 1], pyarrow.int32()).buffers()[1], pyarrow.py_buffer(b"\xff")],
    )
    invalid_later = pyarrow.chunked_array([array, invalid])
    return cases + [
        (
            "package_arrow_split",
            lambda: pyarrow.array(shared.normalize_arrow(long_array, threads=2)),
            None,
        ),
        (
            "package_counts_arrow",
            lambda: pyarrow.array(
                shared.normalize_arrow(long_array, threads=2, counts=_native.ChangeCounts())
            ),
            None,
        ),
        (
            "package_counts_arrow_invalid",
            lambda: shared.normalize_arrow(invalid_later, counts=_native.ChangeCounts()),
            UnicodeDecodeError,
        ),
        (
            "package_arrow_invalid_chunk",
            lambda: shared.normalize_arrow(invalid_later),
            UnicodeDecodeError,
        ),
        (
            "package_arrow_array_consumed",
            lambda: _normalize_consumed(shared, array, "__arrow_c_array__", pyarrow.array),
            ValueError,
        ),
        (
            "package_arrow_stream_consumed",
            lambda: _normalize_consumed(
                shared, chunked, "__arrow_c_stream__", pyarrow.chunked_array
            ),
            ValueError,
        ),
        (
            "package_arrow_array",
            lambda: pyarrow.array(shared.normalize_arrow(array, threads=2)),
            None,
        ),
        (
            "package_arrow_stream",
            lambda: pyarrow.chunked_array(shared.normalize_arrow(chunked)),
            None,
        ),
        ("package_arrow_dropped", lambda: shared.normalize_arrow(array.slice(1)), None),
        ("package_arrow_integers", lambda: shared.normalize_arrow(integers), TypeError),
    ]


class _Replaying:
    """Hands out the same capsules on every call."""

    def __init__(self, capsules, method):
        setattr(self, method, lambda requested_schema=None: capsules)


def _normalize_consumed(normalizer, data, method, consume):
    """Normalizes capsules of data that consume has already taken."""
    replaying = _Replaying(getattr(data, method)(), method)
    consume(replaying)
    return normalizer.normalize_arrow(replaying)


def _stream_pieces(normalizer, data, counts=None):
    stream = normalizer.stream(threads=2, counts=counts)
    for start in range(0, len(data), 7):
        stream.feed(data[start : start + 7])
    return stream.finish()


def _pump(normalizer, data, head=b"", errors="strict", writable=True):
    """A pump's run from a pipe holding `data` (less than a pipe holds) to
    /dev/null (opened for reading only where not `writable`)."""
    source, feeder = os.pipe()
    target = os.open(os.devnull, os.O_WRONLY if writable else os.O_RDONLY)
    try:
        os.write(feeder, data)
        os.close(feeder)
        return normalizer.pump(errors, 2).run(source, target, head, 64)
    finally:
        os.close(source)
        os.close(target)


def _counts_read(native, normalizer, batch):
    counts = native.ChangeCounts()
    normalizer.normalize_batch(batch, counts=counts)
    counts.merge(counts)
    return counts.folded(), counts.expanded(), counts.cut(), counts.code_points
