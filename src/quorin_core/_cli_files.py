"""Where quorin-normalize reads and writes: inputs (decompressed when their
first bytes say so), outputs (a temporary file moved into place, or an open
descriptor written in place), and compression by the output's name.

Reading and writing here go through unbuffered file objects or the raw
descriptor, never through sys.stdin.buffer or sys.stdout.buffer: a helper
thread still blocked in a read or write when the interpreter exits would
otherwise hold the buffered object's lock, which CPython treats as a fatal
error when it closes standard streams at exit.
"""

from __future__ import annotations

import codecs
import functools
import io
import os
import re
import select
import stat
import sys
import zlib
from types import TracebackType
from typing import IO, Any, Callable, Dict, Hashable, List, Optional, Sequence, Tuple, Type

from quorin_core._cli_signals import signals

__all__ = [
    "CliError",
    "InputFiles",
    "Output",
    "OpenOutput",
    "Sink",
    "Source",
    "open_source",
    "compression_of",
]

# Compressed input is read this much at a time; its output is bounded by
# the block asked for.
_COMPRESSED_READ = 1 << 20
# zstandard's decompressor has no bound on what one call returns, so it is
# fed in small pieces.
_ZSTD_READ = 1 << 16
# An input whose magic could also begin a text is kept, up to this much,
# until it decompresses; more than a bzip2 block (900 kB) needs compressed.
_PROBE_LIMIT = 4 << 20
# Its first output is asked for in this much, to be handed on in blocks.
_PROBE_OUTPUT = 1 << 12


class CliError(Exception):
    """A failure to report as one line on standard error, without a traceback."""


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


# --- inputs --------------------------------------------------------------


class _RawInput:
    """An input file or standard input, unbuffered, counting what it read."""

    def __init__(self, name: str, display: str) -> None:
        self.display = display
        self.consumed = 0
        # What was read, while it may still have to be read again as text.
        self.kept: Optional[List[bytes]] = None
        self.file: Any
        if name == "-":
            stdin = sys.stdin
            if stdin is None:
                raise CliError("cannot read standard input: it is closed")
            try:
                descriptor = stdin.fileno()
            except (OSError, ValueError, AttributeError):
                # Replaced by an object without a descriptor (as in tests).
                self.file = stdin.buffer
                self.close_file = False
                return
            try:
                self.file = io.FileIO(descriptor, "rb", closefd=False)
            except OSError as error:
                raise CliError(f"cannot read standard input: {_reason(error)}") from None
            self.close_file = True
            return
        try:
            self.file = io.FileIO(name, "rb")
            if stat.S_ISDIR(os.fstat(self.file.fileno()).st_mode):
                self.file.close()
                raise IsADirectoryError(21, "Is a directory")
        except OSError as error:
            raise CliError(f"cannot read {display!r}: {_reason(error)}") from None
        self.close_file = True

    def read(self, size: int) -> bytes:
        try:
            data = self.file.read(size)
            while data is None:  # a non-blocking descriptor with nothing yet
                select.select([self.file], [], [])
                data = self.file.read(size)
        except OSError as error:
            raise CliError(f"cannot read {self.display!r}: {_reason(error)}") from None
        self.consumed += len(data)
        data = bytes(data)
        if self.kept is not None:
            self.kept.append(data)
        return data

    def close(self) -> None:
        if self.close_file:
            self.file.close()


class Source:
    """The bytes of one input, decompressed if they were compressed."""

    compression: Optional[str] = None

    def __init__(self, raw: _RawInput, head: bytes) -> None:
        self.raw = raw
        self.head = head
        self.head_used = 0  # the head may be megabytes, read in small blocks

    @property
    def display(self) -> str:
        return self.raw.display

    @property
    def consumed(self) -> int:
        """Bytes of the file read so far (compressed bytes, if it is)."""
        return self.raw.consumed

    def read(self, size: int) -> bytes:
        """Up to `size` bytes (b"" at the end), and as many as there are:
        a pipe's short reads are gathered."""
        parts: List[bytes] = []
        wanted = size
        while wanted > 0:
            data = self._read(wanted)
            if not data:
                break
            parts.append(data)
            wanted -= len(data)
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def _read(self, size: int) -> bytes:
        if self.head_used < len(self.head):
            data = self.head[self.head_used : self.head_used + size]
            self.head_used += len(data)
            return data
        return self.raw.read(size)

    def close(self) -> None:
        self.raw.close()

    def _failed(self, what: str) -> CliError:
        return CliError(f"cannot read {self.display!r}: {what}")


class _StreamSource(Source):
    """A compressed input: one or more concatenated streams (as `cat a.gz
    b.gz` makes), each checked to its end."""

    def __init__(self, raw: _RawInput, head: bytes) -> None:
        super().__init__(raw, head)
        self.pending = head
        self.head = b""
        self.engine: Any = None
        self.at_end = False
        self.held = b""  # decompressed, not yet asked for

    def confirmed(self) -> Source:
        """For a format whose magic could begin a text (bzip2's is ASCII):
        this source if the input decompresses to its first bytes of output
        (or to its end); else, if what was read is UTF-8, the input as text.
        Such a text fails within its first bytes, where a stream would give
        its first block; a broken stream is no UTF-8 and stays an error."""
        kept = [self.pending]
        self.raw.kept = kept
        try:
            first = self._read(_PROBE_OUTPUT)
        except CliError:
            if self.raw.kept is None or not _is_utf8(b"".join(kept), self.at_end):
                raise
            return Source(self.raw, b"".join(kept))
        finally:
            self.raw.kept = None
        self.held = first + self.held
        return self

    def _more(self, size: int) -> bytes:
        if self.pending:
            data, self.pending = self.pending, b""
            return data
        if self.at_end:
            return b""
        data = self.raw.read(size)
        self.at_end = not data
        if self.raw.kept is not None and self.raw.consumed > _PROBE_LIMIT:
            self.raw.kept = None  # past this, it is compressed whatever follows
        return data

    def _read(self, size: int) -> bytes:
        if self.held:
            data, self.held = self.held[:size], self.held[size:]
            return data
        while True:
            if self.engine is None:
                self.pending = self._more(_COMPRESSED_READ)
                if self.pending[:1] == b"\0":  # after a stream: no magic starts so
                    self.pending = self._after_padding()
                if not self.pending:
                    return b""
                self.engine = self._new_engine()
            try:
                data = self._step(size)
            except MemoryError:
                raise
            except Exception as error:  # zlib.error, LZMAError, OSError, zstandard's own
                raise self._failed(f"not valid {self.compression} data ({error})") from None
            if self.engine.eof:
                self.pending = self.engine.unused_data + self.pending
                self.engine = None
            if data:
                return data
            if self.engine is not None and not self.pending and self.at_end:
                raise self._failed(
                    f"the {self.compression} data ends early (is the file cut short?)"
                )

    def _new_engine(self) -> Any:
        raise NotImplementedError

    def _step(self, size: int) -> bytes:
        raise NotImplementedError

    def _after_padding(self) -> bytes:
        """What follows zero bytes after a stream, if the format allows
        them there (b"" at the end); by default it does not, and they go to
        the decompressor, which refuses them."""
        return self.pending

    def _skip_zeros(self) -> Tuple[int, bytes]:
        """Reads past zero bytes: how many, and what follows them."""
        count = 0
        data, self.pending = self.pending, b""
        while data:
            rest = data.lstrip(b"\0")
            count += len(data) - len(rest)
            if rest:
                return count, rest
            data = self._more(_COMPRESSED_READ)
        return count, b""


class _GzipSource(_StreamSource):
    compression = "gzip"

    def _new_engine(self) -> Any:
        return zlib.decompressobj(31)  # gzip framing; zlib checks each member's CRC

    def _after_padding(self) -> bytes:
        # Zero bytes up to the end, as tape blocks and some writers leave,
        # are what `gzip -dc` ignores; after them, anything is refused.
        _, rest = self._skip_zeros()
        if rest:
            raise self._failed("not valid gzip data (more data after zero bytes at its end)")
        return b""

    def _step(self, size: int) -> bytes:
        data = self.engine.unconsumed_tail or self._more(_COMPRESSED_READ)
        # With no input left, a call with none flushes what the limit held back.
        out: bytes = self.engine.decompress(data, size)
        return out


class _BufferedEngineSource(_StreamSource):
    """bz2 and lzma decompressors: they keep unread input themselves."""

    def _step(self, size: int) -> bytes:
        data = self._more(_COMPRESSED_READ) if self.engine.needs_input else b""
        out: bytes = self.engine.decompress(data, size)
        return out


class _Bzip2Source(_BufferedEngineSource):
    compression = "bzip2"

    def _new_engine(self) -> Any:
        import bz2

        return bz2.BZ2Decompressor()


class _XzSource(_BufferedEngineSource):
    compression = "xz"

    def _new_engine(self) -> Any:
        import lzma

        return lzma.LZMADecompressor(lzma.FORMAT_XZ)

    def _after_padding(self) -> bytes:
        # xz's stream padding: zero bytes, a multiple of four, after a
        # stream; the decompressor takes one stream at a time without it.
        count, rest = self._skip_zeros()
        if count % 4:
            raise self._failed(f"not valid xz data ({count} bytes of stream padding, "
                               "not a multiple of four)")
        return rest


def _zstd_module() -> Any:
    try:
        import zstandard  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError:
        return None
    return zstandard


class _ZstdSource(_StreamSource):
    compression = "zstd"

    def __init__(self, raw: _RawInput, head: bytes) -> None:
        zstandard = _zstd_module()
        if zstandard is None:
            raw.close()
            raise CliError(
                f"cannot read {raw.display!r}: it is zstd-compressed, which needs the "
                "zstandard package: pip install 'quorin_core_native[zstd]'"
            )
        self.decompressor = zstandard.ZstdDecompressor()
        super().__init__(raw, head)

    def _new_engine(self) -> Any:
        return self.decompressor.decompressobj()

    def _step(self, size: int) -> bytes:
        # Its output per call is unbounded, so the input goes in small
        # pieces and what exceeds `size` is held for the next read. A
        # skippable frame ends as a frame does, with no output.
        data = self._more(_ZSTD_READ)
        if len(data) > _ZSTD_READ:
            data, self.pending = data[:_ZSTD_READ], data[_ZSTD_READ:]
        out: bytes = self.engine.decompress(data) if data else b""
        out, self.held = out[:size], out[size:]
        return out


def _is_utf8(data: bytes, complete: bool) -> bool:
    try:
        codecs.getincrementaldecoder("utf-8")().decode(data, final=complete)
    except UnicodeDecodeError:
        return False
    return True


_BZIP2_BLOCK = b"\x31\x41\x59\x26\x53\x59"  # "1AY&SY"
_BZIP2_END = b"\x17\x72\x45\x38\x50\x90"


def _kind_of(head: bytes) -> Tuple[Optional[Type[_StreamSource]], bool]:
    """The compression that `head` starts with, and whether a text could
    start so too (then the data has to decompress before it is taken for
    compressed)."""
    # The magics of gzip, xz and zstd frames hold a byte that cannot be
    # there in UTF-8: text never starts with them.
    if head[:2] == b"\x1f\x8b":
        return _GzipSource, False
    if head[:6] == b"\xfd7zXZ\x00":
        return _XzSource, False
    if head[:4] == b"\x28\xb5\x2f\xfd":
        return _ZstdSource, False
    # A skippable zstd frame (0x184D2A50 to 0x184D2A5F, as pzstd writes one
    # first) starts "P*M" and a control character; bzip2 "BZh", a block
    # size and the magic of a first block, all ASCII (or of an empty
    # stream's end, which is not UTF-8).
    if head[1:4] == b"\x2a\x4d\x18" and 0x50 <= head[0] <= 0x5F:
        return _ZstdSource, True
    if head[:3] == b"BZh" and head[3:4] in b"123456789":
        if head[4:10] == _BZIP2_BLOCK:
            return _Bzip2Source, True
        if head[4:10] == _BZIP2_END:
            return _Bzip2Source, False
    return None, False


def open_source(name: str) -> Source:
    """Opens an input ('-' for standard input), decompressing it if its
    first bytes are those of gzip, bzip2, xz or zstd data."""
    display = "standard input" if name == "-" else name
    raw = _RawInput(name, display)
    try:
        head = b""
        while len(head) < 10:
            data = raw.read(4096)
            if not data:
                break
            head += data
        kind, maybe_text = _kind_of(head)
        if kind is None:
            return Source(raw, head)
        source = kind(raw, head)
        return source.confirmed() if maybe_text else source
    except BaseException:
        raw.close()
        raise


# --- outputs ---------------------------------------------------------------


class Sink:
    """Where output bytes go: a binary file object, written in full.

    A failure to write (a full disk, a lost device) is a CliError naming
    the output, whichever thread or library was writing; a reader that went
    away stays a BrokenPipeError, which ends the run with 141.
    """

    def __init__(self, file: Any, output: Optional["Output"] = None) -> None:
        self.file = file
        self.output = output

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        try:
            while view:
                written = self.file.write(view)
                if written is None:  # a non-blocking descriptor that is full
                    select.select([], [self.file], [])
                    continue
                view = view[written:]
        except OSError as error:
            raise self._failed(error) from None

    def finish(self) -> None:
        """Writes what is still held (a compressor's end)."""

    def flush(self) -> None:
        flush = getattr(self.file, "flush", None)
        if flush is not None:
            try:
                flush()
            except OSError as error:
                raise self._failed(error) from None

    def _failed(self, error: OSError) -> Exception:
        if isinstance(error, BrokenPipeError) or self.output is None:
            return error
        return self.output.cannot_write(error)


class _CompressingSink(Sink):
    def __init__(self, inner: Sink, compressor: Any) -> None:
        super().__init__(inner.file, inner.output)
        self.inner = inner
        self.compressor = compressor

    def write(self, data: bytes) -> None:
        compressed = self.compressor.compress(data)
        if compressed:
            self.inner.write(compressed)

    def finish(self) -> None:
        self.inner.write(self.compressor.flush())


def _gzip_compressor() -> Any:
    return zlib.compressobj(6, zlib.DEFLATED, 31)


def _bzip2_compressor() -> Any:
    import bz2

    return bz2.BZ2Compressor(9)


def _xz_compressor() -> Any:
    import lzma

    return lzma.LZMACompressor(lzma.FORMAT_XZ)


def _zstd_compressor() -> Any:
    zstandard = _zstd_module()
    assert zstandard is not None
    return zstandard.ZstdCompressor(level=3).compressobj()


_COMPRESSORS = {
    ".gz": ("gzip", _gzip_compressor),
    ".bz2": ("bzip2", _bzip2_compressor),
    ".xz": ("xz", _xz_compressor),
    ".zst": ("zstd", _zstd_compressor),
}


def compression_of(path: Optional[str]) -> Optional[Tuple[str, Callable[[], Any]]]:
    """The compression an output path asks for by its extension, if any."""
    if path is None:
        return None
    return _COMPRESSORS.get(os.path.splitext(path)[1].lower())


# Names of a descriptor the process already has open: writing to the name
# means writing to the descriptor, never replacing the file behind it.
_DESCRIPTOR_NAME = (
    r"/dev/(?P<std>stdin|stdout|stderr)|/dev/fd/(?P<fd>\d+)"
    r"|/proc/(?:self|thread-self|(?P<pid>\d+)(?:/task/\d+)?)/fd/(?P<proc_fd>\d+)"
)
_STANDARD_STREAMS = ("standard input", "standard output", "standard error")


def _named_descriptor(path: str) -> Optional[int]:
    """The descriptor that `path` names (/dev/stdout, /dev/fd/N,
    /proc/self/fd/N, or a symbolic link to one of them), or None.

    Resolving such a name as a path would give the file, pipe or terminal
    behind the descriptor: replacing that file destroys what it held and
    loses the descriptor's append mode, and a pipe has no path at all.
    """
    for _ in range(40):  # the kernel's own limit on symbolic links in a row
        head, tail = os.path.split(os.path.abspath(path))
        for candidate in (os.path.join(head, tail), os.path.join(_real_directory(head), tail)):
            match = re.fullmatch(_DESCRIPTOR_NAME, candidate)
            if match is None:
                continue
            if match["std"] is not None:
                return ("stdin", "stdout", "stderr").index(match["std"])
            if match["fd"] is not None:
                return int(match["fd"])
            if match["pid"] is None or int(match["pid"]) == os.getpid():
                return int(match["proc_fd"])
            return None  # another process's descriptor: only a path to us
        try:
            target = os.readlink(path)
        except OSError:
            return None  # not a symbolic link (or nothing there): a path
        path = os.path.join(os.path.realpath(head), target)
    return None


@functools.lru_cache(maxsize=256)
def _real_directory(path: str) -> str:
    # Many outputs into one folder (--output-dir) ask for the same folders.
    return os.path.realpath(path)


def _standard_stream(descriptor: int) -> Optional[IO[str]]:
    return (sys.stdin, sys.stdout, sys.stderr)[descriptor] if descriptor < 3 else None


def _stat_of_descriptor(descriptor: int) -> Optional[os.stat_result]:
    try:
        stream = _standard_stream(descriptor)
        # A standard stream may stand for another descriptor (or none, as
        # in tests that replace it).
        return os.fstat(stream.fileno() if stream is not None else descriptor)
    except (OSError, ValueError, AttributeError):
        return None


def _identity(status: os.stat_result) -> Tuple[int, int]:
    return status.st_dev, status.st_ino


class InputFiles:
    """The inputs' files by device and inode, so that an output which is
    one of them is found by any of its names (./a and a, a symbolic or a
    hard link, standard input redirected from it)."""

    def __init__(self, names: Sequence[str]) -> None:
        self.names: Dict[Tuple[int, int], str] = {}
        for name in names:
            try:
                status = _stat_of_descriptor(0) if name == "-" else os.stat(name)
            except OSError:
                continue  # unreadable: reading it will say so
            if status is not None:
                self.names.setdefault(_identity(status), name)

    def holding(self, status: Optional[os.stat_result]) -> Optional[str]:
        """The name of the input that is this file, if one is."""
        return None if status is None else self.names.get(_identity(status))

    @staticmethod
    def display(name: str) -> str:
        return "standard input" if name == "-" else repr(name)


class Output:
    """Where the normalized text goes.

    Standard output (no -o, or -o -) and any name of an open descriptor are
    written in place, appending where the descriptor appends. Any other path
    is written to a temporary file in its directory that replaces it on
    success; but a device or a FIFO (/dev/null, a named pipe) is written in
    place, since moving a file over it would destroy it. A symbolic link
    keeps pointing where it did; the file it names is replaced. A path
    ending in .gz, .bz2, .xz or .zst is written compressed.
    """

    def __init__(self, path: Optional[str], descriptor: Optional[int]) -> None:
        self.path = path
        self.descriptor = descriptor
        self.display = "standard output" if path is None else repr(path)
        self.compression = compression_of(path) if descriptor is None else None

    @classmethod
    def resolve(cls, name: Optional[str]) -> "Output":
        if name is None or name == "-":
            return cls(None, 1)
        return cls(name, _named_descriptor(name))

    def check_compression(self) -> None:
        if self.compression is not None and self.compression[0] == "zstd":
            if _zstd_module() is None:
                raise CliError(
                    f"cannot write {self.display}: zstd compression needs the zstandard "
                    "package: pip install 'quorin_core_native[zstd]'"
                )

    def status(self) -> Optional[os.stat_result]:
        """The file this output writes (through symbolic links), if it is
        there already."""
        if self.descriptor is not None:
            return _stat_of_descriptor(self.descriptor)
        assert self.path is not None
        try:
            return os.stat(self.path)
        except OSError:
            return None

    def destination(self) -> Optional[Hashable]:
        """What writing this output changes, the same for every name of it:
        the file by device and inode, or, for one not there yet, the path it
        will have. None for a device that takes any number of writers
        (/dev/null, a terminal)."""
        status = self.status()
        if status is not None:
            return None if stat.S_ISCHR(status.st_mode) else _identity(status)
        if self.path is None:
            return None  # a descriptor that is closed: writing it will say so
        if os.path.islink(self.path):  # a link to a file still to be made
            return os.path.realpath(self.path)
        folder, name = os.path.split(os.path.abspath(self.path))
        return os.path.join(_real_directory(folder), name)

    def refuse_among(self, inputs: InputFiles) -> None:
        """Refuses an output that is also an input: it would be replaced
        before it was read, or read back as it is written."""
        status = self.status()
        if self.descriptor is None:
            # An output that is not there yet is no input.
            name = inputs.holding(status)
            if name is not None:
                assert self.path is not None
                also = "" if name == self.path else f" ({InputFiles.display(name)})"
                raise CliError(
                    f"output {self.path!r} is also an input{also}: it would be replaced "
                    "before it was read; write to another file"
                )
            return
        if status is None or not stat.S_ISREG(status.st_mode):
            return
        if inputs.holding(status) is not None:
            what = "standard output" if self.path is None else f"output {self.display}"
            raise CliError(
                f"{what} is also an input: what is written would be read back; "
                "write to another file"
            )

    def open(self) -> "OpenOutput":
        if self.descriptor is not None:
            return _DescriptorOutput(self)
        return _FileOutput(self)

    def cannot_write(self, error: OSError) -> CliError:
        return CliError(f"cannot write {self.display}: {_reason(error)}")


class OpenOutput:
    """An output while it is written: `file` for libraries that take a file
    object, `sink` for bytes (compressed if the name asks for it)."""

    def __init__(self, output: Output) -> None:
        self.output = output
        self.file: Any = None
        self.sink = Sink(None)
        # A helper thread may still be writing when the run is abandoned:
        # then the file is left open for that thread (a temporary file is
        # removed all the same).
        self.in_use = False

    def _make_sink(self, file: Any) -> None:
        self.file = file
        self.sink = Sink(file, self.output)
        if self.output.compression is not None:
            self.sink = _CompressingSink(self.sink, self.output.compression[1]())

    def __enter__(self) -> "OpenOutput":
        raise NotImplementedError

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        raise NotImplementedError


class _DescriptorOutput(OpenOutput):
    """A descriptor already open: standard output, /dev/fd/N and the like."""

    def __enter__(self) -> "OpenOutput":
        descriptor = self.output.descriptor
        assert descriptor is not None
        stream = _standard_stream(descriptor)
        if descriptor < 3 and stream is None:
            closed = "it" if self.output.path is None else _STANDARD_STREAMS[descriptor]
            raise CliError(f"cannot write {self.output.display}: {closed} is closed")
        if descriptor == 1:
            assert stream is not None
            try:
                stream.flush()
                descriptor = stream.fileno()
            except (OSError, ValueError, AttributeError):
                # Replaced by an object without a descriptor (as in tests).
                self._make_sink(stream.buffer)  # type: ignore[attr-defined]
                return self
        try:
            os.fstat(descriptor)
            self._make_sink(io.FileIO(descriptor, "wb", closefd=False))
        except OSError as error:
            raise self.output.cannot_write(error) from None
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if kind is not None or self.in_use:
            return
        try:
            self.sink.flush()
        except BrokenPipeError:
            raise
        except OSError as error:
            raise self.output.cannot_write(error) from None


class _FileOutput(OpenOutput):
    """A path: a temporary file moved over it on success, or a device or
    FIFO written in place."""

    def __init__(self, output: Output) -> None:
        super().__init__(output)
        assert output.path is not None
        # A symbolic link keeps pointing where it did: the file it names is
        # replaced (a link among the folders above leads to the same place
        # either way).
        self.target = (
            os.path.realpath(output.path) if os.path.islink(output.path) else output.path
        )
        self.temporary: Optional[str] = None

    def __enter__(self) -> "OpenOutput":
        try:
            if os.path.exists(self.target) and not stat.S_ISREG(os.stat(self.target).st_mode):
                self._make_sink(io.FileIO(self.target, "wb"))
                return self
            # Deferred: a signal between making the file and remembering its
            # name would leave it behind.
            with signals.deferred():
                descriptor, self.temporary = _make_temporary(self.target)
                self._make_sink(io.FileIO(descriptor, "wb"))
        except OSError as error:
            raise self.output.cannot_write(error) from None
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        with signals.deferred():
            try:
                if not self.in_use:
                    self.file.close()
                if kind is None and self.temporary is not None:
                    # The last moment to give up: past it, the run is done.
                    signals.check()
                    os.chmod(self.temporary, _mode_for(self.target))
                    os.replace(self.temporary, self.target)
                    self.temporary = None
            except OSError as error:
                if kind is None:
                    raise self.output.cannot_write(error) from None
            finally:
                if self.temporary is not None:
                    try:
                        os.unlink(self.temporary)
                    except OSError:
                        pass


def _make_temporary(target: str) -> Tuple[int, str]:
    """A new private file beside `target`, named after it (as mkstemp
    makes, without the import of tempfile and random at every start)."""
    folder, name = os.path.split(target)
    for _ in range(100):
        path = os.path.join(folder, f".{name}.{os.urandom(6).hex()}.tmp")
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
            return os.open(path, flags, 0o600), path
        except FileExistsError:
            continue
    raise FileExistsError(17, "no unused temporary name", folder)


def _mode_for(path: str) -> int:
    # mkstemp makes the file private (0600); give the result the mode that a
    # plain open() would have, or keep the mode of the file it replaces.
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


