"""Whole columns at once: batches of str, Arrow arrays and streams, UTF-8
buffers. Every path must give, element by element, exactly what
PyNormalizer.normalize gives, with any number of threads."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorin_core import Normalizer
from quorin_core_native import PyNormalizer

pa = pytest.importorskip("pyarrow")

# ASCII, several kinds of white space, and characters of 2, 3 and 4 UTF-8
# bytes, so that runs, expansions and multi-byte sequences meet.
ALPHABET = list("abA \t\n") + [
    "\u00a0",
    "\u3000",
    "\u2028",
    "\u00e9",
    "\u0436",
    "\u1200",
    "\u1210",
    "\U0001f600",
]
characters = st.sampled_from(ALPHABET)
texts = st.text(characters, max_size=30)


def tables(values):
    """Dicts whose keys have distinct first characters."""
    return st.dictionaries(characters, values, max_size=5)


settings_strategy = st.tuples(
    tables(st.text(characters, min_size=1, max_size=1)),
    tables(st.text(characters, max_size=3)),
    st.one_of(st.none(), st.integers(0, 3)),
)
columns = st.lists(st.one_of(st.none(), texts), max_size=25)


def expected(native: PyNormalizer, column):
    return [None if text is None else native.normalize(text) for text in column]


@settings(max_examples=200, deadline=None)
@given(settings_strategy, columns, st.integers(1, 4))
def test_every_path_agrees_with_the_module(arguments, column, threads):
    normalizer, native = Normalizer(*arguments), PyNormalizer(*arguments)
    want = expected(native, column)
    assert normalizer.normalize_batch(column, threads=threads) == want
    assert normalizer.normalize_batch(iter(column)) == want
    for kind in (pa.string(), pa.large_string(), pa.string_view()):
        array = pa.array(column, type=kind)
        assert pa.array(normalizer.normalize_arrow(array, threads=threads)).to_pylist() == want
    present = [text for text in column if text is not None]
    whole = "".join(present)
    assert (
        normalizer.normalize_bytes(whole.encode(), threads=threads)
        == native.normalize(whole).encode()
    )


def test_arrow_slices_chunks_nulls_and_empty_columns():
    normalizer = Normalizer({"a": "b"}, {"c": "dd"}, 2)
    column = ["aaa", None, "", "ccc", None, "xa"]
    array = pa.array(column)
    for start, length in [(0, 6), (1, 4), (3, 3), (6, 0), (2, 1)]:
        sliced = array.slice(start, length)
        result = pa.array(normalizer.normalize_arrow(sliced))
        assert result.to_pylist() == expected(normalizer, column[start : start + length])
        assert result.null_count == sliced.null_count
    assert pa.array(
        normalizer.normalize_arrow(pa.array([None, None], pa.string()))
    ).to_pylist() == [None, None]

    chunked = pa.chunked_array([column[:2], [], column[2:]])
    result = normalizer.normalize_arrow(chunked, threads=2)
    assert not hasattr(result, "__arrow_c_array__")
    out = pa.chunked_array(result)
    assert [len(chunk) for chunk in out.chunks] == [2, 0, 4]
    assert out.to_pylist() == expected(normalizer, column)
    # An exported result can be imported any number of times.
    single = normalizer.normalize_arrow(array)
    assert pa.array(single).equals(pa.array(single))
    assert len(single) == 6


@pytest.mark.parametrize("start", [1, 3, 7, 8, 13])
def test_arrow_nulls_of_a_slice_that_starts_inside_a_byte_of_the_bitmap(start):
    # The result's validity is the slice's bits moved to the start of a
    # bitmap of its own: each of its bytes takes bits from two of the
    # input's, and the last one's bits beyond the slice are cleared.
    normalizer = Normalizer({"a": "b"}, {}, 2)
    column = [None if i % 3 == 0 or i % 7 == 0 else "a" * (i % 4) for i in range(40)]
    for length in (9, 17, 40 - start):
        sliced = pa.array(column).slice(start, length)
        result = pa.array(normalizer.normalize_arrow(sliced))
        assert result.to_pylist() == expected(normalizer, column[start : start + length])
        assert result.null_count == sliced.null_count
        result.validate(full=True)


def test_arrow_results_still_held_keep_their_buffers():
    # The storage of results that are gone is used again for later ones:
    # a result whose object is gone but which a consumer still holds keeps
    # its own, whatever later calls make, of the same size or other sizes.
    normalizer = Normalizer({"ሐ": "ሀ"}, {"ሏ": "ሉዋ"}, 2)
    columns = [["ሐሐሐ", None, "x"] * 2000, ["ab", "ሏ"] * 3000, ["ሀሀሀሀ"] * 9000]
    held = []
    for _ in range(3):
        for column in columns:
            result = pa.array(normalizer.normalize_arrow(pa.array(column)))
            held.append((result, expected(normalizer, column)))
            dropped = pa.array(normalizer.normalize_arrow(pa.array(column[::-1])))
            assert dropped.to_pylist() == expected(normalizer, column[::-1])
            del dropped
        for result, want in held:
            assert result.to_pylist() == want
        del held[: len(held) // 2]


def test_arrow_keeps_the_column_name_and_offset_width():
    normalizer = Normalizer({"a": "b"}, {})
    batch = pa.record_batch({"text": pa.array(["a"], pa.large_string())})
    result = pa.chunked_array(normalizer.normalize_arrow(batch.column(0)))
    assert result.type == pa.large_string()
    table = pa.table({"text": ["aa", None]})
    stream_result = normalizer.normalize_arrow(table.column("text"))
    assert pa.chunked_array(stream_result).type == pa.string()


@pytest.mark.parametrize(
    "data, error, message",
    [
        pytest.param(
            [1, 2],
            TypeError,
            "argument 'data': 'list' object cannot be converted to 'Arrow array or stream",
            id="not-arrow",
        ),
        pytest.param(
            pa.array([1, 2]),
            TypeError,
            "argument 'data': Arrow data of format 'l' is not strings",
            id="integers",
        ),
    ],
)
def test_arrow_bad_input(data, error, message):
    with pytest.raises(error, match="^" + message):
        Normalizer({}, {}).normalize_arrow(data)


def utf8_unchecked(values, kind):
    """A string column of `kind` holding `values` (bytes or None) as they are,
    ill-formed UTF-8 included (pyarrow checks only when asked)."""
    return (
        pa.array(values, pa.binary()).cast(kind, safe=False)
        if kind == pa.string_view()
        else pa.array(values, pa.large_binary() if kind == pa.large_string() else pa.binary()).view(
            kind
        )
    )


@pytest.mark.parametrize(
    "kind",
    [pa.string(), pa.large_string(), pa.string_view()],
    ids=["string", "large_string", "string_view"],
)
@pytest.mark.parametrize(
    "element",
    [
        b"\xff",
        b"ab\xe1\x88",
        b"a\xe1\x88b",
        b"\xed\xa0\x80",
        b"\xf0\x9f\x98\x80 long enough to leave the view \xc3",
    ],
    ids=["start-byte", "truncated", "cut", "surrogate", "out-of-line"],
)
def test_arrow_ill_formed_utf8_is_the_interpreters_decode_error(kind, element):
    # The error bytes.decode raises for the element, its reason naming the
    # element by its index in the whole column, whichever chunk holds it.
    with pytest.raises(UnicodeDecodeError) as want:
        element.decode()
    values = [b"x", None, b"ok", element, b"after"]
    for data, index in [
        (utf8_unchecked(values, kind), 3),
        (pa.chunked_array([utf8_unchecked([b"a", None], kind), utf8_unchecked(values, kind)]), 5),
    ]:
        with pytest.raises(UnicodeDecodeError) as error:
            Normalizer({}, {}).normalize_arrow(data)
        got = error.value
        assert (got.object, got.start, got.end) == (element, want.value.start, want.value.end)
        assert got.reason == f"{want.value.reason} in element {index}"


def string_column(data: bytes, offsets, valid=None):
    """A string column over `data` as it is: `offsets` as given, and nulls
    where `valid` (one bool per element) says so."""
    validity = None if valid is None else pa.array(valid, pa.bool_()).buffers()[1]
    return pa.Array.from_buffers(
        pa.string(),
        len(offsets) - 1,
        [validity, pa.array(offsets, pa.int32()).buffers()[1], pa.py_buffer(data)],
    )


@pytest.mark.parametrize("threads", [1, 4])
def test_arrow_elements_are_checked_each_on_its_own(threads):
    # The bytes of all elements together may be UTF-8 while an element is
    # not: one that ends inside a character the next one finishes (short
    # elements are decoded together, a long one alone).
    for copies in (1, 50000):
        whole = "aሀb".encode() * copies
        cut = [0, 2, len(whole)]
        with pytest.raises(UnicodeDecodeError) as error:
            Normalizer({}, {}).normalize_arrow(string_column(whole, cut), threads=threads)
        assert (error.value.object, error.value.reason) == (
            b"a\xe1",
            "unexpected end of data in element 0",
        )
    # And a null element's bytes are never read, whatever they are.
    data = "ሀ".encode() * 100000 + b"\xff" + b"ab" * 100000
    column = string_column(data, [0, 300000, 300001, len(data)], [True, False, True])
    assert pa.array(Normalizer({}, {}).normalize_arrow(column, threads=threads)).to_pylist() == [
        "ሀ" * 100000,
        None,
        "ab" * 100000,
    ]


def test_pandas_and_polars_columns_go_through_arrow():
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    normalizer = Normalizer({"ሐ": "ሀ"}, {"ሏ": "ሉዋ"}, 2)
    column = ["ሐሐሐሏ", None, "abc"]
    want = expected(normalizer, column)
    series = pd.Series(column, dtype="string[pyarrow]")
    assert pa.chunked_array(normalizer.normalize_arrow(series)).to_pylist() == want
    assert pl.Series(normalizer.normalize_arrow(pl.Series(column))).to_list() == want


@pytest.mark.parametrize(
    "items, error, message",
    [
        pytest.param(
            ["a", 1],
            TypeError,
            r"argument 'items': item 1: 'int' object cannot be "
            r"converted to 'PyString'",
            id="int-item",
        ),
        pytest.param(
            ["a", "b\ud800"], UnicodeEncodeError, "surrogates not allowed", id="surrogate"
        ),
        pytest.param(
            3, TypeError, "argument 'items': 'int' object is not iterable", id="not-iterable"
        ),
    ],
)
def test_batch_bad_input(items, error, message):
    with pytest.raises(error, match=message):
        Normalizer({}, {}).normalize_batch(items)


class OverridingList(list):
    """Overrides every way of reading a list; none of them may be used."""

    def __iter__(self):
        return iter(["overridden"])

    def __getitem__(self, index):
        return "overridden"

    def __len__(self):
        return 0


@pytest.mark.parametrize("threads", [1, 2])
def test_a_list_subclass_is_read_from_its_storage(threads):
    items = OverridingList(["aa", None, "xa"])
    assert Normalizer({"a": "b"}, {}).normalize_batch(items, threads=threads) == ["bb", None, "xb"]


@pytest.mark.parametrize("threads", [1025, -1, "2"])
def test_thread_counts_out_of_range(threads):
    with pytest.raises((ValueError, TypeError, OverflowError)):
        Normalizer({}, {}).normalize_batch([], threads=threads)


# A tricky text: ASCII, 2-, 3- and 4-byte characters, CRLF, runs.
TRICKY = "aa\r\nሐሐሐ é\U0001f600\U0001f600\U0001f600 ሏ\nxyz".encode()


@pytest.mark.parametrize("position", range(len(TRICKY) + 1))
def test_invalid_utf8_anywhere_is_reported_as_the_interpreter_reports_it(position):
    normalizer = Normalizer({"ሐ": "ሀ"}, {"ሏ": "ሉዋ"}, 2)
    for bad in (b"\xff", b"\xe1\x88"):
        data = TRICKY[:position] + bad + TRICKY[position:]
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as expected_error:
            want = str(expected_error)
        else:  # the inserted bytes completed a sequence
            continue
        for threads in (1, 3):
            with pytest.raises(UnicodeDecodeError) as raised:
                normalizer.normalize_bytes(data, threads=threads)
            assert str(raised.value) == want
        replaced = normalizer.normalize_bytes(data, errors="replace", threads=2)
        assert replaced == normalizer(data.decode("utf-8", "replace")).encode()


@pytest.mark.parametrize("filler", ["a", "ሐ"])
@pytest.mark.parametrize(
    "bad",
    [
        b"\xe1\x88\xa0",
        b"\xe1\x88",
        b"\xe1\x88a",
        b"\xed\xa0\x80",
        b"\xf0\x9f\x98\x80",
        b"\xf0\x9f\x98",
        b"\xff",
    ],
)
def test_utf8_is_checked_across_block_boundaries(filler, bad):
    # The check goes in blocks of 4 KiB and more: a sequence, whole, cut
    # short or ill-formed, at each place around the ends of the first
    # blocks, after ASCII or after text that is not.
    normalizer = Normalizer({"ሐ": "ሀ"}, {}, 2)
    for size in (4096, 8192, 16384, 65536):
        for shift in range(-4, 2):
            start = (filler * size).encode()[: size + shift]
            start = start[: len(start.decode("utf-8", "ignore").encode())]
            data = start + bad + b" tail"
            try:
                want = normalizer(data.decode("utf-8")).encode()
            except UnicodeDecodeError as error:
                with pytest.raises(UnicodeDecodeError) as raised:
                    normalizer.normalize_bytes(data)
                assert str(raised.value) == str(error)
            else:
                assert normalizer.normalize_bytes(data) == want
            replaced = normalizer(data.decode("utf-8", "replace")).encode()
            assert normalizer.normalize_bytes(data, errors="replace") == replaced


def test_bytes_like_objects_and_bad_arguments():
    normalizer = Normalizer({"a": "b"}, {})
    for data in (b"aa", bytearray(b"aa"), memoryview(b"xaa")[1:]):
        assert normalizer.normalize_bytes(data) == b"bb"
    unchanged = b"plenty of text, kept"
    assert normalizer.normalize_bytes(unchanged) == unchanged
    with pytest.raises(TypeError, match="'str' object cannot be converted"):
        normalizer.normalize_bytes("aa")
    with pytest.raises(ValueError, match="errors must be 'strict' or 'replace', not 'ignore'"):
        normalizer.normalize_bytes(b"a", errors="ignore")


def test_threads_split_only_where_runs_cannot_cross():
    # Long runs around the split points, and a newline the tables map (so it
    # may not end a stretch): threads must still equal one thread.
    normalizer = Normalizer({"\n": "x"}, {}, 2)
    data = ("a" * 1000 + "\n" + "x" * 1000 + " ") * 200
    want = normalizer(data).encode()
    for threads in (1, 2, 7, 64):
        assert normalizer.normalize_bytes(data.encode(), threads=threads) == want


# Long enough to be split among threads, whose parts take 128 KiB or more:
# about 840 KB in lines of ASCII, 2-, 3- and 4-byte characters and runs.
LONG_LINES = ["aa ሐሐሐ é\U0001f600 ሏ xyz\n"] * 30000


def test_work_split_among_threads_gives_what_one_thread_gives():
    normalizer = Normalizer({"ሐ": "ሀ"}, {"ሏ": "ሉዋ"}, 2)
    data = "".join(LONG_LINES).encode()
    want = normalizer("".join(LONG_LINES)).encode()
    broken = data + b"\xff tail"
    column = [None if index % 7 == 3 else line for index, line in enumerate(LONG_LINES)]
    column_want = expected(normalizer, column)
    for threads in (0, 2, 8):  # 0: one per CPU
        assert normalizer.normalize_bytes(data, threads=threads) == want
        assert feed_in_pieces(normalizer, data, [300001, 600002], threads=threads) == want
        assert normalizer.normalize_batch(column, threads=threads) == column_want
        for kind in (pa.string(), pa.large_string(), pa.string_view()):
            result = normalizer.normalize_arrow(pa.array(column, kind).slice(1), threads=threads)
            assert pa.array(result).to_pylist() == column_want[1:]
        # An error in a later part is where one thread finds it.
        with pytest.raises(UnicodeDecodeError) as error:
            normalizer.normalize_bytes(broken, threads=threads)
        assert error.value.start == len(data)
        with pytest.raises(UnicodeDecodeError) as error:
            normalizer.stream(threads=threads).feed(broken)
        assert error.value.start == len(data)
        invalid = pa.Array.from_buffers(
            pa.string(),
            len(column),
            [
                None,
                pa.array(
                    [0, *range(3, 3 * len(column), 3), 3 * len(column) + 1], pa.int32()
                ).buffers()[1],
                pa.py_buffer(b"abc" * len(column) + b"\xff"),
            ],
        )
        with pytest.raises(UnicodeDecodeError, match=f"in element {len(column) - 1}$"):
            normalizer.normalize_arrow(invalid, threads=threads)


# Counts the threads that calls start: the child marks its steps with chdir
# calls, under strace, which lists every thread the main thread clones.
THREAD_COUNT_CHILD = """
import os, sys
import pyarrow as pa
from quorin_core import Normalizer
normalizer = Normalizer({"a": "b"}, {}, 2)
def work(size):
    return {
        "arrow": lambda: normalizer.normalize_arrow(
            pa.chunked_array([["ab " * (size // 30)] * 10] * 200), threads=8),
        "batch": lambda: normalizer.normalize_batch(["ab " * 100] * (size // 100), threads=8),
        "bytes": lambda: normalizer.normalize_bytes(b"ab " * size, threads=8),
        "stream": lambda: [normalizer.stream(threads=8).feed(b"ab " * size) for _ in range(10)],
    }[sys.argv[1]]
small, large = work(1000), work(1000000)
small()  # whatever the first call sets up
os.chdir("/")
small()
os.chdir("/")
large()
os.chdir("/")
for _ in range(5):
    large()
os.chdir("/")
"""


def threads_started(call: str, log) -> list:
    # A preloaded sanitizer runtime goes to the child alone, not to strace.
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    preload = environment.pop("LD_PRELOAD", None)
    subprocess.run(
        [
            "strace",
            "-f",
            "-qq",
            "-o",
            str(log),
            "-e",
            "trace=clone,clone3,chdir",
            *(["-E", f"LD_PRELOAD={preload}"] if preload else []),
            sys.executable,
            "-c",
            THREAD_COUNT_CHILD,
            call,
        ],
        env=environment,
        check=True,
        timeout=300,
    )
    trace = log.read_text().splitlines()
    main = trace[0].split()[0]
    lines = [line for line in trace if line.split()[0] == main]
    marks = [index for index, line in enumerate(lines) if "chdir(" in line]
    return [
        sum("clone" in line for line in lines[start:end]) for start, end in zip(marks, marks[1:])
    ]


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("call", ["arrow", "batch", "bytes", "stream"])
def test_threads_start_once_and_only_for_work_worth_splitting(call, tmp_path):
    # About 3 KB in each of 200 Arrow chunks, 10 stream pieces or one call
    # (a buffer, 10 items): none is worth a thread. 3 MB is, and the first
    # such call starts at most the 7 helpers that threads=8 asks for, which
    # every later call reuses.
    small, first_large, later_large = threads_started(call, tmp_path / "trace")
    assert small == 0
    assert 0 < first_large <= 7
    assert later_large == 0


# Forks while another thread keeps the worker pool busy, so that some forks
# come while the pool is in the middle of a call. Each child makes a threaded
# call of its own: it must give the right result on threads of the child's
# own (the parent's do not exist there), and never wait on the parent's pool
# (an alarm ends a child that hangs).
FORK_CHILD = """
import os, signal, threading, warnings
from quorin_core import Normalizer
warnings.simplefilter("ignore", DeprecationWarning)
normalizer = Normalizer({"a": "b"}, {}, 2)
data = b"ab " * 1000000
want = normalizer.normalize_bytes(data)
assert normalizer.normalize_bytes(data, threads=4) == want
stop = threading.Event()
def keep_busy():
    while not stop.is_set():
        normalizer.normalize_bytes(data, threads=4)
busy = threading.Thread(target=keep_busy)
busy.start()
failures = []
for attempt in range(20):
    child = os.fork()
    if child == 0:
        signal.alarm(60)
        right = normalizer.normalize_bytes(data, threads=4) == want
        own_threads = len(os.listdir("/proc/self/task")) > 1
        os._exit(0 if right and own_threads else 1)
    _, status = os.waitpid(child, 0)
    if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
        failures.append((attempt, status))
stop.set()
busy.join()
assert not failures, failures
"""


@pytest.mark.skipif(
    not hasattr(os, "fork") or not os.path.isdir("/proc/self/task"), reason="needs fork and /proc"
)
def test_threaded_calls_work_in_a_forked_child():
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    subprocess.run([sys.executable, "-c", FORK_CHILD], env=environment, check=True, timeout=600)


def feed_in_pieces(normalizer, data, cuts, **options):
    stream = normalizer.stream(**options)
    pieces = [data[start:end] for start, end in zip([0, *cuts], [*cuts, len(data)])]
    return b"".join(stream.feed(piece) for piece in pieces) + stream.finish()


def test_a_stream_cut_anywhere_gives_the_whole_text():
    normalizer = Normalizer({"ሐ": "ሀ"}, {"ሏ": "ሉዋ", "q": "qq"}, 2)
    want = normalizer(TRICKY.decode()).encode()
    for cut in range(len(TRICKY) + 1):
        assert feed_in_pieces(normalizer, TRICKY, [cut]) == want, cut
        for second in range(cut, len(TRICKY) + 1, 3):
            assert feed_in_pieces(normalizer, TRICKY, [cut, second], threads=2) == want
    # One byte at a time, runs across every cut.
    runs = ("ሐ" * 5 + "q" * 4 + " " + "a" * 7).encode() * 3
    assert (
        feed_in_pieces(normalizer, runs, list(range(1, len(runs))))
        == normalizer(runs.decode()).encode()
    )


@pytest.mark.parametrize("position", range(0, len(TRICKY) + 1, 2))
def test_a_stream_reports_invalid_utf8_where_it_is(position):
    normalizer = Normalizer({"ሐ": "ሀ"}, {}, 2)
    data = TRICKY[:position] + b"\xe1\x88" + TRICKY[position:]
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as error:
        want = error
    else:
        return
    for cut in (max(0, position - 1), position + 1, len(data)):
        stream = normalizer.stream()
        with pytest.raises(UnicodeDecodeError) as raised:
            stream.feed(data[:cut])
            stream.feed(data[cut:])
            stream.finish()
        assert stream.offset + raised.value.start == want.start
        assert raised.value.reason == want.reason
        with pytest.raises(ValueError, match="the stream is finished"):
            stream.feed(b"a")
        replaced = feed_in_pieces(normalizer, data, [cut], errors="replace")
        assert replaced == normalizer(data.decode("utf-8", "replace")).encode()


def test_a_stream_that_ends_inside_a_sequence():
    normalizer = Normalizer({}, {})
    stream = normalizer.stream()
    assert stream.feed(b"ab\xe1\x88") == b"ab"
    with pytest.raises(UnicodeDecodeError, match="unexpected end of data"):
        stream.finish()
    assert feed_in_pieces(normalizer, b"ab\xe1\x88", [3], errors="replace") == "ab\ufffd".encode()
