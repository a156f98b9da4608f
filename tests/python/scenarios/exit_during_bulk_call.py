"""A daemon thread loops on one of the package extension's calls that let
the interpreter lock go (a batch, an Arrow column, a bytes buffer, a stream
piece, a pump's run) while the main thread ends, with an object whose slow
__del__ hands the lock over during finalization: taking the lock back ends
the daemon thread, and the process must still exit with status 0 and
nothing on standard error.

Usage: exit_during_bulk_call.py CALL [SITE]; CALL is one of batch,
arrow-ctypes (Arrow capsules made here with ctypes, for interpreters
without pyarrow), arrow-ctypes-stream (likewise, an Arrow stream whose
release callbacks are Python functions, which the ended thread must not
call), arrow-pyarrow (a chunked pyarrow column, through
__arrow_c_stream__), bytes, stream, pump (a file to /dev/null), json-lines
(the tool's JSON Lines converter). SITE, if given, is the folder a wheel
was unpacked to: the extension is imported from there without the
package's Python code (which needs its dependencies). Exits with status 3
when pyarrow is asked for and not installed.
"""

import ctypes
import os
import sys
import threading
import time
import types

call = sys.argv[1]
if len(sys.argv) > 2:
    site = sys.argv[2]
    sys.path.insert(0, site)
    package = types.ModuleType("quorin_core")
    package.__path__ = [os.path.join(site, "quorin_core")]
    sys.modules["quorin_core"] = package

from quorin_core._native import ChangeCounts, Normalizer  # noqa: E402

normalizer = Normalizer({"x": "y"}, {"q": "kw"}, 2)
text = "ab" * 200_000


class ArrowStrings:
    """An Arrow string array (format "u") built in ctypes buffers, exported
    through __arrow_c_array__ as capsules without destructors: whatever
    the consumer does, nothing here runs once the capsules are made."""

    class Schema(ctypes.Structure):
        pass

    class Array(ctypes.Structure):
        pass

    Release = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    Schema._fields_ = [
        ("format", ctypes.c_char_p),
        ("name", ctypes.c_char_p),
        ("metadata", ctypes.c_char_p),
        ("flags", ctypes.c_int64),
        ("n_children", ctypes.c_int64),
        ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p),
        ("release", Release),
        ("private_data", ctypes.c_void_p),
    ]
    Array._fields_ = [
        ("length", ctypes.c_int64),
        ("null_count", ctypes.c_int64),
        ("offset", ctypes.c_int64),
        ("n_buffers", ctypes.c_int64),
        ("n_children", ctypes.c_int64),
        ("buffers", ctypes.c_void_p),
        ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p),
        ("release", Release),
        ("private_data", ctypes.c_void_p),
    ]

    def __init__(self, items: "list[bytes]") -> None:
        self.data = ctypes.create_string_buffer(b"".join(items), sum(map(len, items)))
        ends = [0]
        for item in items:
            ends.append(ends[-1] + len(item))
        self.offsets = (ctypes.c_int32 * len(ends))(*ends)
        self.buffers = (ctypes.c_void_p * 3)(
            None, ctypes.addressof(self.offsets), ctypes.addressof(self.data)
        )
        self.release = self.Release(self.released)
        self.new_capsule = ctypes.pythonapi.PyCapsule_New
        self.new_capsule.restype = ctypes.py_object
        self.new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        self.kept = []  # what the capsules point to, for the process's life

    def released(self, _pointer: int) -> None:
        pass

    def schema(self) -> "ArrowStrings.Schema":
        schema = self.Schema(format=b"u", name=b"", flags=2, release=self.release)
        self.kept.append(schema)
        return schema

    def array(self) -> "ArrowStrings.Array":
        array = self.Array(
            length=len(self.offsets) - 1,
            n_buffers=3,
            buffers=ctypes.addressof(self.buffers),
            release=self.release,
        )
        self.kept.append(array)
        return array

    def __arrow_c_array__(self, requested_schema: object = None) -> tuple:
        return (
            self.new_capsule(ctypes.addressof(self.schema()), b"arrow_schema", None),
            self.new_capsule(ctypes.addressof(self.array()), b"arrow_array", None),
        )


class ArrowStringStream:
    """The same strings as an Arrow stream of two chunks, through
    __arrow_c_stream__. Its callbacks are Python functions: called by a
    thread that the interpreter is ending, they would need the lock again."""

    class Stream(ctypes.Structure):
        pass

    GetSchema = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ArrowStrings.Schema))
    GetNext = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ArrowStrings.Array))
    GetLastError = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.c_void_p)
    Stream._fields_ = [
        ("get_schema", GetSchema),
        ("get_next", GetNext),
        ("get_last_error", GetLastError),
        ("release", ArrowStrings.Release),
        ("private_data", ctypes.c_void_p),
    ]

    def __init__(self, strings: ArrowStrings, chunks: int) -> None:
        self.strings = strings
        self.chunks = chunks
        self.callbacks = (
            self.GetSchema(self.get_schema),
            self.GetNext(self.get_next),
            self.GetLastError(lambda _stream: None),
        )
        self.left = {}  # chunks left, by stream address

    def get_schema(self, _stream: int, out: object) -> int:
        out[0] = self.strings.schema()
        return 0

    def get_next(self, stream: int, out: object) -> int:
        if self.left[stream] == 0:
            out[0] = ArrowStrings.Array()  # release is null: the end
        else:
            self.left[stream] -= 1
            out[0] = self.strings.array()
        return 0

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        stream = self.Stream(*self.callbacks, self.strings.release)
        self.strings.kept.append(stream)
        self.left[ctypes.addressof(stream)] = self.chunks
        return self.strings.new_capsule(ctypes.addressof(stream), b"arrow_array_stream", None)


if call == "batch":
    items = [text] * 40

    def run() -> None:
        normalizer.normalize_batch(items, threads=2)
elif call == "arrow-ctypes":
    column = ArrowStrings([text.encode()] * 40)

    def run() -> None:
        normalizer.normalize_arrow(column, threads=2)
elif call == "arrow-ctypes-stream":
    column = ArrowStringStream(ArrowStrings([text.encode()] * 20), chunks=2)

    def run() -> None:
        normalizer.normalize_arrow(column, threads=2)
elif call == "arrow-pyarrow":
    try:
        import pyarrow
    except ImportError:
        print("pyarrow is not installed")
        sys.exit(3)
    column = pyarrow.chunked_array([[text] * 20, [text] * 20])

    def run() -> None:
        normalizer.normalize_arrow(column, threads=2)
elif call == "bytes":
    # Not bytes: the call's own copy is the reference it drops.
    data = bytearray((text + " ").encode() * 40)

    def run() -> None:
        normalizer.normalize_bytes(data, threads=2)
elif call == "stream":
    piece = memoryview(bytearray((text + " ").encode() * 40))
    stream = normalizer.stream(threads=2)

    def run() -> None:
        stream.feed(piece)
elif call == "bytes-counted":
    # Counting: the per-thread counts, and the object they go into.
    data = bytearray((text + " ").encode() * 40)
    counts = ChangeCounts()

    def run() -> None:
        normalizer.normalize_bytes(data, threads=2, counts=counts)
elif call == "stream-counted":
    piece = memoryview(bytearray((text + " ").encode() * 40))
    stream = normalizer.stream(threads=2, counts=ChangeCounts())

    def run() -> None:
        stream.feed(piece)
elif call == "pump":
    # From a file (unlinked at once, so nothing is left behind) to
    # /dev/null: the pump takes the lock back between pieces while its
    # writing thread runs.
    import tempfile

    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "in")
    with open(path, "wb") as file:
        file.write((text + " ").encode() * 40)
    source = os.open(path, os.O_RDONLY)
    os.unlink(path)
    os.rmdir(folder)
    target = os.open(os.devnull, os.O_WRONLY)

    def run() -> None:
        os.lseek(source, 0, os.SEEK_SET)
        normalizer.pump(threads=2).run(source, target, b"", 1 << 16)
elif call == "json-lines":
    # The tool's JSON Lines blocks; not bytes, so the call's own copy is the
    # reference it drops.
    block = bytearray(('{"text": "' + text + '"}\n').encode() * 40)

    def run() -> None:
        normalizer.convert_json_lines(block, ["text"], threads=2)
else:
    raise SystemExit(f"unknown call {call!r}")

in_loop = threading.Event()


def call_forever() -> None:
    while True:
        in_loop.set()
        run()


threading.Thread(target=call_forever, daemon=True).start()
in_loop.wait()


class SlowToCollect:
    """Collected during finalization, where its sleep hands the lock to
    the daemon thread while the interpreter is already finalizing."""

    def __del__(self) -> None:
        time.sleep(0.3)


cycle = SlowToCollect()
cycle.self = cycle
del cycle
