"""Arrow producers that lie: capsules built by hand whose structs contradict
themselves, were already consumed or never end. Each lie must be refused
with an error naming it, before anything past the buffers is read: every
buffer here ends where a page the process may not read begins, so a read
past its end crashes rather than going unseen."""

from __future__ import annotations

import ctypes
import mmap
import signal
import struct
import sys
import threading

import pytest

from quorin_core import Normalizer

pa = pytest.importorskip("pyarrow")

if sys.platform == "win32":
    pytest.skip("the guard pages are made with mmap and mprotect", allow_module_level=True)


# --- The interface's structs ------------------------------------------------


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
RELEASE_STREAM = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
GET_SCHEMA = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema)
)
GET_NEXT = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray)
)
GET_LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(ArrowArrayStream))

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.c_void_p),
    ("dictionary", ctypes.c_void_p),
    ("release", RELEASE_SCHEMA),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.c_void_p),
    ("children", ctypes.c_void_p),
    ("dictionary", ctypes.c_void_p),
    ("release", RELEASE_ARRAY),
    ("private_data", ctypes.c_void_p),
]
ArrowArrayStream._fields_ = [
    ("get_schema", GET_SCHEMA),
    ("get_next", GET_NEXT),
    ("get_last_error", GET_LAST_ERROR),
    ("release", RELEASE_STREAM),
    ("private_data", ctypes.c_void_p),
]


@RELEASE_SCHEMA
def release_schema(schema):
    schema.contents.release = RELEASE_SCHEMA()


@RELEASE_ARRAY
def release_array(array):
    array.contents.release = RELEASE_ARRAY()


@RELEASE_STREAM
def release_stream(stream):
    stream.contents.release = RELEASE_STREAM()


new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
# The capsules keep a pointer to their names.
SCHEMA_NAME, ARRAY_NAME, STREAM_NAME = b"arrow_schema", b"arrow_array", b"arrow_array_stream"


# --- Buffers that end at a page nothing may read -----------------------------

libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [
    ctypes.c_void_p,
    ctypes.c_size_t,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_long,
]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
PROT_NONE = 0


def guarded(data: bytes) -> int:
    """The address of a copy of data whose last byte is just before a page
    that the process may not read. (The mappings live as long as the
    process.)"""
    page = mmap.PAGESIZE
    pages = (len(data) + page - 1) // page + 1
    address = libc.mmap(
        None,
        pages * page,
        mmap.PROT_READ | mmap.PROT_WRITE,
        mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS,
        -1,
        0,
    )
    if address in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "mmap failed")
    guard = address + (pages - 1) * page
    if libc.mprotect(guard, page, PROT_NONE) != 0:
        raise OSError(ctypes.get_errno(), "mprotect failed")
    start = guard - len(data)
    ctypes.memmove(start, data, len(data))
    return start


def offsets(*values, width=4):
    return guarded(struct.pack(f"<{len(values)}{'i' if width == 4 else 'q'}", *values))


def bitmap(*valid):
    value = sum(1 << index for index, bit in enumerate(valid) if bit)
    return guarded(value.to_bytes((len(valid) + 7) // 8, "little"))


def inline_view(text: bytes) -> bytes:
    return struct.pack("<i", len(text)) + text.ljust(12, b"\0")


def buffer_view(length, buffer, offset, prefix=b"") -> bytes:
    return struct.pack("<i4sii", length, prefix[:4].ljust(4, b"\0"), buffer, offset)


def view_buffers(views, variadic, sizes=None):
    """The buffers of a view column: no validity, the views, the variadic
    buffers and their sizes."""
    if sizes is None:
        sizes = [len(data) for data in variadic]
    return [
        None,
        guarded(b"".join(views)),
        *(guarded(data) for data in variadic),
        guarded(struct.pack(f"<{len(sizes)}q", *sizes)),
    ]


# --- Producers --------------------------------------------------------------


def make_schema(format=b"u", released=False):
    schema = ArrowSchema(format=format, name=b"text", flags=2)
    schema.release = RELEASE_SCHEMA() if released else release_schema
    return schema


def make_array(length, buffer_list, *, null_count=0, offset=0, n_buffers=None, released=False):
    """An ArrowArray over buffer_list (addresses or None); buffer_list None
    gives a NULL buffers pointer. The returned pair keeps the buffer
    pointers alive with the struct."""
    pointers = None if buffer_list is None else (ctypes.c_void_p * len(buffer_list))(*buffer_list)
    array = ArrowArray(
        length=length,
        null_count=null_count,
        offset=offset,
        n_buffers=len(buffer_list) if n_buffers is None else n_buffers,
        buffers=None if pointers is None else ctypes.addressof(pointers),
    )
    array.release = RELEASE_ARRAY() if released else release_array
    return array, pointers


class ArrayProducer:
    """An object that hands out its schema and array through
    __arrow_c_array__, as they are."""

    def __init__(self, schema, array):
        self.schema, (self.array, self.pointers) = schema, array

    def __arrow_c_array__(self, requested_schema=None):
        return (
            new_capsule(ctypes.addressof(self.schema), SCHEMA_NAME, None),
            new_capsule(ctypes.addressof(self.array), ARRAY_NAME, None),
        )


class StreamProducer:
    """An object that hands out a stream of copies of the given arrays
    (or make_chunk(i)'s, endlessly while it returns one) through
    __arrow_c_stream__; missing names NULL callbacks."""

    def __init__(self, schema, arrays=(), *, make_chunk=None, released=False, missing=()):
        self.schema, self.arrays, self.make_chunk = schema, list(arrays), make_chunk
        self.calls = 0
        self.callbacks = {
            "get_schema": GET_SCHEMA(self.get_schema),
            "get_next": GET_NEXT(self.get_next),
            "get_last_error": GET_LAST_ERROR(lambda stream: None),
        }
        for name in missing:
            self.callbacks[name] = self.callbacks[name].__class__()
        self.stream = ArrowArrayStream(**self.callbacks)
        self.stream.release = RELEASE_STREAM() if released else release_stream

    def get_schema(self, stream, out):
        ctypes.memmove(out, ctypes.addressof(self.schema), ctypes.sizeof(ArrowSchema))
        return 0

    def get_next(self, stream, out):
        self.calls += 1
        chunk = (
            self.make_chunk(self.calls)
            if self.make_chunk
            else (self.arrays[self.calls - 1] if self.calls <= len(self.arrays) else None)
        )
        if chunk is None:
            out.contents.release = RELEASE_ARRAY()
            return 0
        self.kept = chunk  # its buffer pointers must outlive the copy
        ctypes.memmove(out, ctypes.addressof(chunk[0]), ctypes.sizeof(ArrowArray))
        return 0

    def __arrow_c_stream__(self, requested_schema=None):
        return new_capsule(ctypes.addressof(self.stream), STREAM_NAME, None)


def strings(values, *, format=b"u", **options):
    """A well-formed string (or, with format b"U", large string) column of
    values, None for a null."""
    width = 8 if format == b"U" else 4
    data, ends = b"", [0]
    for value in values:
        data += value or b""
        ends.append(len(data))
    validity = bitmap(*(value is not None for value in values)) if None in values else None
    return ArrayProducer(
        make_schema(format),
        make_array(
            len(values),
            [validity, offsets(*ends, width=width), guarded(data)],
            null_count=values.count(None),
            **options,
        ),
    )


NORMALIZER = Normalizer({"a": "b"}, {"c": "dd"})


# --- Well-formed producers are read exactly to their ends --------------------


@pytest.mark.parametrize(
    "producer, want",
    [
        pytest.param(strings([b"aa", None, b"", b"cxa"]), ["bb", None, "", "ddxb"], id="string"),
        pytest.param(strings([b"aa", b"ca"], format=b"U"), ["bb", "ddb"], id="large-string"),
        pytest.param(
            ArrayProducer(
                make_schema(),
                make_array(2, [None, offsets(0, 1, 3, 6), guarded(b"acaxyz")], offset=1),
            ),
            ["ddb", "xyz"],
            id="offset",
        ),
        pytest.param(
            ArrayProducer(
                make_schema(b"vu"),
                make_array(
                    3,
                    view_buffers(
                        [inline_view(b"a"), buffer_view(14, 0, 2, b"aaaa"), inline_view(b"c" * 12)],
                        [b"xxaaaaaaaaaaaaaa"],
                    ),
                ),
            ),
            ["b", "b" * 14, "dd" * 12],
            id="views",
        ),
        pytest.param(
            ArrayProducer(make_schema(b"vu"), make_array(1, view_buffers([inline_view(b"a")], []))),
            ["b"],
            id="views-without-variadic-buffers",
        ),
        pytest.param(
            ArrayProducer(make_schema(), make_array(0, [None, None, None])),
            [],
            id="empty-without-buffers",
        ),
        pytest.param(
            StreamProducer(
                make_schema(),
                [
                    make_array(1, [None, offsets(0, 1), guarded(b"a")]),
                    make_array(0, [None, None, None]),
                ],
            ),
            ["b"],
            id="stream",
        ),
    ],
)
def test_a_well_formed_producer_is_read_to_its_ends(producer, want):
    result = NORMALIZER.normalize_arrow(producer)
    got = pa.chunked_array(result) if isinstance(producer, StreamProducer) else pa.array(result)
    assert got.to_pylist() == want


# --- Lies -------------------------------------------------------------------

RELEASED = "was already released \\(consumed\\); its release is NULL"


def views(view_list, variadic, sizes=None, length=None):
    return ArrayProducer(
        make_schema(b"vu"),
        make_array(
            len(view_list) if length is None else length, view_buffers(view_list, variadic, sizes)
        ),
    )


def lying_second_chunk(length):
    return StreamProducer(
        make_schema(),
        [
            make_array(1, [None, offsets(0, 1), guarded(b"a")]),
            make_array(length, [None, offsets(0, 1), guarded(b"a")]),
        ],
    )


LIES = [
    # Consumed before.
    (
        "released-array",
        ValueError,
        "the Arrow array " + RELEASED,
        lambda: ArrayProducer(
            make_schema(), make_array(1, [None, offsets(0, 1), guarded(b"a")], released=True)
        ),
    ),
    (
        "released-schema",
        ValueError,
        "the Arrow schema " + RELEASED,
        lambda: ArrayProducer(
            make_schema(released=True), make_array(1, [None, offsets(0, 1), guarded(b"a")])
        ),
    ),
    (
        "released-stream",
        ValueError,
        "the Arrow stream " + RELEASED,
        lambda: StreamProducer(make_schema(), released=True),
    ),
    # The schema and the struct's fields.
    (
        "format-null",
        TypeError,
        "argument 'data': the Arrow schema has no format \\(it is NULL\\)",
        lambda: ArrayProducer(make_schema(None), make_array(0, [None, None, None])),
    ),
    (
        "length-negative",
        ValueError,
        "the Arrow array has a negative length \\(-1\\)",
        lambda: ArrayProducer(make_schema(), make_array(-1, [None, offsets(0), guarded(b"")])),
    ),
    (
        "length-2**62",
        ValueError,
        "the Arrow array offset 0 and length 4611686018427387904 are more than memory can hold",
        lambda: ArrayProducer(
            make_schema(), make_array(2**62, [None, offsets(0, 1), guarded(b"a")])
        ),
    ),
    (
        "view-length-2**59",
        ValueError,
        "are more than memory can hold",
        lambda: views([inline_view(b"a")], [], length=2**59),
    ),
    (
        "offset-negative",
        ValueError,
        "the Arrow array has a negative offset \\(-1\\)",
        lambda: ArrayProducer(
            make_schema(), make_array(1, [None, offsets(0, 1), guarded(b"a")], offset=-1)
        ),
    ),
    (
        "offset-2**62",
        ValueError,
        "offset 4611686018427387904 and length 1 are more than memory",
        lambda: ArrayProducer(
            make_schema(), make_array(1, [None, offsets(0, 1), guarded(b"a")], offset=2**62)
        ),
    ),
    (
        "offset-plus-length-overflows",
        ValueError,
        "are more than memory can hold",
        lambda: ArrayProducer(
            make_schema(),
            make_array(2**62, [None, offsets(0, 1), guarded(b"a")], offset=2**63 - 2**62),
        ),
    ),
    (
        "n_buffers-1",
        ValueError,
        "the Arrow array has 1 buffers, not 3 \\(validity, offsets, data\\)",
        lambda: ArrayProducer(make_schema(), make_array(1, [None])),
    ),
    (
        "n_buffers-2",
        ValueError,
        "the Arrow array has 2 buffers, not 3",
        lambda: ArrayProducer(make_schema(), make_array(1, [None, offsets(0, 1)])),
    ),
    (
        "n_buffers-4-for-strings",
        ValueError,
        "the Arrow array has 4 buffers, not 3",
        lambda: ArrayProducer(
            make_schema(b"U"),
            make_array(1, [None, offsets(0, 1, width=8), guarded(b"a"), guarded(b"")]),
        ),
    ),
    (
        "view-n_buffers-2",
        ValueError,
        "the Arrow array has 2 buffers, not at least 3 "
        "\\(validity, views, variadic buffer sizes\\)",
        lambda: ArrayProducer(
            make_schema(b"vu"), make_array(1, [None, guarded(inline_view(b"a"))])
        ),
    ),
    (
        "buffers-null",
        ValueError,
        "the Arrow array has no buffers \\(buffers is NULL\\)",
        lambda: ArrayProducer(make_schema(), make_array(1, None, n_buffers=3)),
    ),
    (
        "offsets-null",
        ValueError,
        "the Arrow array has a NULL offsets buffer",
        lambda: ArrayProducer(make_schema(), make_array(1, [None, None, guarded(b"a")])),
    ),
    (
        "views-null",
        ValueError,
        "the Arrow array has a NULL views buffer",
        lambda: ArrayProducer(make_schema(b"vu"), make_array(1, [None, None, guarded(b"")])),
    ),
    (
        "data-null",
        ValueError,
        "the Arrow array has a NULL data buffer under offsets up to 3",
        lambda: ArrayProducer(make_schema(), make_array(1, [None, offsets(0, 3), None])),
    ),
    # Offsets.
    (
        "offsets-decrease",
        ValueError,
        "the Arrow array element 1 ends at offset 2, before its start at 3 \\(offsets decrease\\)",
        lambda: ArrayProducer(
            make_schema(), make_array(2, [None, offsets(0, 3, 2), guarded(b"abc")])
        ),
    ),
    (
        "offsets-decrease-under-a-null",
        ValueError,
        "element 0 ends at offset 0, before its start at 9",
        lambda: ArrayProducer(
            make_schema(b"U"),
            make_array(
                2, [bitmap(False, True), offsets(9, 0, 1, width=8), guarded(b"a")], null_count=1
            ),
        ),
    ),
    (
        "offsets-decrease-after-the-offset",
        ValueError,
        "element 0 ends at offset 1, before its start at 2",
        lambda: ArrayProducer(
            make_schema(), make_array(1, [None, offsets(0, 2, 1), guarded(b"ab")], offset=1)
        ),
    ),
    (
        "offset-negative-first",
        ValueError,
        "element 0 starts at a negative offset \\(-5\\)",
        lambda: ArrayProducer(make_schema(), make_array(1, [None, offsets(-5, 1), guarded(b"a")])),
    ),
    # Views.
    (
        "view-length-negative",
        ValueError,
        "element 1 has a view of negative length \\(-3\\)",
        lambda: views([inline_view(b"a"), struct.pack("<i12x", -3)], []),
    ),
    (
        "view-buffer-past-variadic",
        ValueError,
        "element 0 views variadic buffer 1, which is not one of the array's 1",
        lambda: views([buffer_view(13, 1, 0)], [b"a" * 13]),
    ),
    (
        "view-buffer-negative",
        ValueError,
        "element 0 views variadic buffer -1",
        lambda: views([buffer_view(13, -1, 0)], [b"a" * 13]),
    ),
    (
        "view-without-variadic-buffers",
        ValueError,
        "views variadic buffer 0, which is not one of the array's 0",
        lambda: views([buffer_view(13, 0, 0)], []),
    ),
    (
        "view-past-its-buffer",
        ValueError,
        "element 0 views bytes 4 to 17 of variadic buffer 0, which has 16 bytes",
        lambda: views([buffer_view(13, 0, 4)], [b"a" * 16]),
    ),
    (
        "view-offset-negative",
        ValueError,
        "views bytes -1 to 12 of variadic buffer 0",
        lambda: views([buffer_view(13, 0, -1)], [b"a" * 16]),
    ),
    (
        "view-offset-overflows",
        ValueError,
        "views bytes 2147483647 to 2147483660",
        lambda: views([buffer_view(13, 0, 2**31 - 1)], [b"a" * 16]),
    ),
    (
        "view-sizes-lie",
        ValueError,
        "views bytes 0 to 13 of variadic buffer 0, which has 10",
        lambda: views([buffer_view(13, 0, 0)], [b"a" * 10], sizes=[10]),
    ),
    (
        "view-sizes-null",
        ValueError,
        "the Arrow array has a NULL buffer of variadic buffer sizes",
        lambda: ArrayProducer(
            make_schema(b"vu"),
            make_array(1, [None, guarded(buffer_view(13, 0, 0)), guarded(b"a" * 13), None]),
        ),
    ),
    (
        "view-size-negative",
        ValueError,
        "gives variadic buffer 0 a negative size \\(-1\\)",
        lambda: views([inline_view(b"a")], [b"a"], sizes=[-1]),
    ),
    (
        "variadic-buffer-null",
        ValueError,
        "has a NULL variadic buffer 1 of 13 bytes",
        lambda: ArrayProducer(
            make_schema(b"vu"),
            make_array(
                1,
                [
                    None,
                    guarded(buffer_view(13, 0, 0)),
                    guarded(b"a" * 13),
                    None,
                    guarded(struct.pack("<2q", 13, 13)),
                ],
            ),
        ),
    ),
    # Streams.
    (
        "stream-get_schema-null",
        TypeError,
        "the Arrow stream has no get_schema \\(it is NULL\\)",
        lambda: StreamProducer(make_schema(), missing=["get_schema"]),
    ),
    (
        "stream-get_next-null",
        TypeError,
        "the Arrow stream has no get_next",
        lambda: StreamProducer(make_schema(), missing=["get_next"]),
    ),
    (
        "stream-get_last_error-null",
        TypeError,
        "the Arrow stream has no get_last_error",
        lambda: StreamProducer(make_schema(), missing=["get_last_error"]),
    ),
    (
        "stream-schema-released",
        ValueError,
        "the Arrow schema " + RELEASED,
        lambda: StreamProducer(make_schema(released=True)),
    ),
    (
        "stream-schema-format-null",
        TypeError,
        "the Arrow schema has no format",
        lambda: StreamProducer(make_schema(None)),
    ),
    (
        "stream-chunk-length-negative",
        ValueError,
        "the Arrow array has a negative length",
        lambda: lying_second_chunk(-1),
    ),
    (
        "stream-chunk-offsets-null",
        ValueError,
        "the Arrow array has a NULL offsets buffer",
        lambda: StreamProducer(make_schema(), [make_array(1, [None, None, None])]),
    ),
]


@pytest.mark.parametrize(
    "make, error, message",
    [pytest.param(make, error, message, id=name) for name, error, message, make in LIES],
)
def test_a_lying_producer_is_refused_with_its_fault(make, error, message):
    with pytest.raises(error, match=message):
        NORMALIZER.normalize_arrow(make())


def test_ctrl_c_stops_an_endless_stream():
    # Once the stream has begun, a thread interrupts the main thread every
    # millisecond. A signal caught while the producer's Python code runs is
    # dropped (the producer stands for native code, which would not run the
    # handler); one caught while normalize_arrow runs must end the call
    # between two chunks, long before the producer's 20,000th.
    text = "\u1210" * 3000
    chunk = make_array(10, [None, offsets(*range(0, 11 * 9000, 9000)), guarded(text.encode() * 10)])
    started, done = threading.Event(), threading.Event()

    def next_chunk(calls):
        started.set()
        return chunk if calls <= 20000 else None

    endless = StreamProducer(make_schema(), make_chunk=next_chunk)
    producer_code = {StreamProducer.get_next.__code__, next_chunk.__code__}

    raised = []

    def on_interrupt(signum, frame):
        if not raised and (frame is None or frame.f_code not in producer_code):
            raised.append(True)
            raise KeyboardInterrupt

    main = threading.get_ident()

    def interrupt():
        started.wait()
        while not done.wait(0.001):
            signal.pthread_kill(main, signal.SIGINT)

    previous = signal.signal(signal.SIGINT, on_interrupt)
    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            NORMALIZER.normalize_arrow(endless)
    finally:
        started.set()
        done.set()
        sender.join()
        # Signals the sender sent last reach the handler above (which lets
        # them pass) here, not the one restored.
        signal.pthread_sigmask(signal.SIG_BLOCK, [])
        signal.signal(signal.SIGINT, previous)
    assert endless.calls < 20000


class Replaying:
    """Hands out the same capsules on every call, as a careless producer
    would: once a consumer has moved their structs out, they are released."""

    def __init__(self, capsules, method):
        setattr(self, method, lambda requested_schema=None: capsules)


@pytest.mark.parametrize(
    "method, consume, what",
    [
        ("__arrow_c_array__", pa.array, "(schema|array)"),
        ("__arrow_c_stream__", pa.chunked_array, "stream"),
    ],
)
def test_capsules_another_consumer_took_are_refused(method, consume, what):
    source = pa.chunked_array([["a", None, "b" * 100]])
    if method == "__arrow_c_array__":
        source = source.chunk(0)
    replaying = Replaying(getattr(source, method)(), method)
    assert consume(replaying).to_pylist() == ["a", None, "b" * 100]
    with pytest.raises(ValueError, match=f"^the Arrow {what} " + RELEASED):
        NORMALIZER.normalize_arrow(replaying)
