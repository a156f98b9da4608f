"""quorin-normalize's outputs: a temporary file moved into place, or an open
descriptor written in place, compressed by the output's name; and the
inputs' identities, so that no output replaces an input.

Writing goes through unbuffered file objects or the raw descriptor, never
through sys.stdout.buffer: a helper thread still blocked in a write when the
interpreter exits would otherwise hold the buffered object's lock, which
CPython treats as a fatal error when it closes standard streams at exit.
"""

from __future__ import annotations

import functools
import io
import os
import re
import select
import stat
import struct
import sys
import threading
import zlib
from types import TracebackType
from typing import (
    IO,
    Any,
    Callable,
    Dict,
    Hashable,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Set,
    Tuple,
    Type,
)

from quorin_core.cli.inputs import zstd_module
from quorin_core.cli.messages import CliError, UsageError, reason
from quorin_core.cli.signals import signals

__all__ = [
    "InputFiles",
    "Output",
    "OpenOutput",
    "Sink",
    "Compression",
    "check_level",
    "compression_of",
    "refuse_clashes",
    "remove_temporary",
    "remove_left_temporaries",
]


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


# What each thread of a gzip output compresses at least: below this, a
# thread's start and the flush at the end of its part outweigh the work.
_GZIP_PART = 128 << 10
# Deflate looks back this far: a part is compressed with the input's
# previous window as its dictionary, so that it loses nothing at its start.
_DEFLATE_WINDOW = 1 << 15


class _ParallelGzipSink(Sink):
    """One gzip member compressed on several threads, as deflate allows:
    each thread compresses its part of a piece as raw deflate primed with
    the 32 KiB before it and ends it on a byte boundary (a sync flush), so
    that the parts joined in order are one stream; the header, the CRC of
    the whole and its length are written around them. Deflate at gzip's
    default level compresses text at about 10 MB/s a thread, which a single
    thread makes the slowest stage of a run by far."""

    def __init__(self, inner: Sink, level: int, threads: int) -> None:
        super().__init__(inner.file, inner.output)
        self.inner = inner
        self.level = level
        self.threads = threads
        self.window = b""
        self.crc = 0
        self.length = 0
        # As zlib writes it: no name, no time, the level's extra flags, Unix.
        # Written with the first part, on the thread that writes.
        extra = 2 if level == 9 else 4 if level == 1 else 0
        self.header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00" + bytes([extra, 3])

    def _compress(self, part: memoryview, window: bytes) -> bytes:
        if window:
            engine = zlib.compressobj(self.level, zlib.DEFLATED, -15, zdict=window)
        else:
            engine = zlib.compressobj(self.level, zlib.DEFLATED, -15)
        return engine.compress(part) + engine.flush(zlib.Z_SYNC_FLUSH)

    def write(self, data: bytes) -> None:
        if not data:
            return
        view = memoryview(data)
        count = max(1, min(self.threads, len(view) // _GZIP_PART))
        size = -(-len(view) // count)
        starts = range(0, len(view), size)
        windows = [self.window] + [
            bytes(view[max(0, start - _DEFLATE_WINDOW) : start]) for start in starts[1:]
        ]
        results: List[Any] = [None] * len(starts)

        def compress(index: int) -> None:
            try:
                start = starts[index]
                results[index] = self._compress(view[start : start + size], windows[index])
            except BaseException as error:  # raised on the writing thread
                results[index] = error

        helpers = [
            threading.Thread(target=compress, args=(index,), name="quorin-gzip", daemon=True)
            for index in range(1, len(starts))
        ]
        for helper in helpers:
            helper.start()
        self.crc = zlib.crc32(view, self.crc)
        self.length += len(view)
        if len(view) >= _DEFLATE_WINDOW:
            self.window = bytes(view[-_DEFLATE_WINDOW:])
        else:
            self.window = (self.window + bytes(view))[-_DEFLATE_WINDOW:]
        compress(0)
        for helper in helpers:
            helper.join()
        for result in results:
            if isinstance(result, BaseException):
                raise result
        self.inner.write(b"".join([self.header, *results]))
        self.header = b""

    def finish(self) -> None:
        # The last block: empty, marked final.
        end = zlib.compressobj(self.level, zlib.DEFLATED, -15).flush(zlib.Z_FINISH)
        trailer = struct.pack("<II", self.crc & 0xFFFFFFFF, self.length & 0xFFFFFFFF)
        self.inner.write(self.header + end + trailer)
        self.header = b""


def _gzip_compressor(level: int) -> Any:
    return zlib.compressobj(level, zlib.DEFLATED, 31)


def _bzip2_compressor(level: int) -> Any:
    import bz2

    return bz2.BZ2Compressor(level)


def _xz_compressor(level: int) -> Any:
    import lzma

    return lzma.LZMACompressor(lzma.FORMAT_XZ, preset=level)


def _zstd_compressor(level: int) -> Any:
    zstandard = zstd_module()
    assert zstandard is not None
    return zstandard.ZstdCompressor(level=level).compressobj()


class Compression(NamedTuple):
    """A format an output's name asks for: its levels, first and last, and
    the default, which is its own command-line tool's."""

    name: str
    make: Callable[[int], Any]
    lowest: int
    highest: int
    default: int


_COMPRESSIONS = {
    ".gz": Compression("gzip", _gzip_compressor, 1, 9, 6),
    ".bz2": Compression("bzip2", _bzip2_compressor, 1, 9, 9),
    ".xz": Compression("xz", _xz_compressor, 0, 9, 6),
    ".zst": Compression("zstd", _zstd_compressor, 1, 22, 3),
}


def compression_of(path: Optional[str]) -> Optional[Compression]:
    """The compression an output path asks for by its extension, if any."""
    if path is None:
        return None
    return _COMPRESSIONS.get(os.path.splitext(path)[1].lower())


def check_level(compression: Compression, level: int) -> None:
    """Refuses a --compress-level that `compression` has no such level of."""
    if not compression.lowest <= level <= compression.highest:
        raise UsageError(
            f"--compress-level {level} is out of range for {compression.name} output "
            f"({compression.lowest} to {compression.highest})"
        )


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

    def __init__(
        self, path: Optional[str], descriptor: Optional[int], level: Optional[int] = None
    ) -> None:
        self.path = path
        self.descriptor = descriptor
        self.display = "standard output" if path is None else repr(path)
        self.compression = compression_of(path) if descriptor is None else None
        self.level = level

    @classmethod
    def resolve(cls, name: Optional[str], level: Optional[int] = None) -> "Output":
        """The output `name` names; `level` is --compress-level, for one
        compressed by its name."""
        if name is None or name == "-":
            return cls(None, 1, level)
        return cls(name, _named_descriptor(name), level)

    def check_compression(self) -> None:
        if self.compression is not None and self.level is not None:
            check_level(self.compression, self.level)
        if self.compression is not None and self.compression.name == "zstd":
            if zstd_module() is None:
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

    def open(self, threads: int = 1) -> "OpenOutput":
        """The output, opened for writing; a gzip output is compressed on
        `threads` threads."""
        if self.descriptor is not None:
            return _DescriptorOutput(self, threads)
        return _FileOutput(self, threads)

    def cannot_write(self, error: OSError) -> CliError:
        return CliError(f"cannot write {self.display}: {reason(error)}")


class OpenOutput:
    """An output while it is written: `file` for libraries that take a file
    object, `sink` for bytes (compressed if the name asks for it)."""

    def __init__(self, output: Output, threads: int = 1) -> None:
        self.output = output
        self.threads = threads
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
            compression = self.output.compression
            level = compression.default if self.output.level is None else self.output.level
            if compression.name == "gzip" and self.threads > 1:
                self.sink = _ParallelGzipSink(self.sink, level, self.threads)
            else:
                self.sink = _CompressingSink(self.sink, compression.make(level))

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

    def __init__(self, output: Output, threads: int = 1) -> None:
        super().__init__(output, threads)
        assert output.path is not None
        # A symbolic link keeps pointing where it did: the file it names is
        # replaced (a link among the folders above leads to the same place
        # either way).
        self.target = os.path.realpath(output.path) if os.path.islink(output.path) else output.path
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
                    with _temporaries_lock:
                        _temporaries.discard(self.temporary)
                    self.temporary = None
            except OSError as error:
                if kind is None:
                    raise self.output.cannot_write(error) from None
            finally:
                if self.temporary is not None:
                    remove_temporary(self.temporary)
                    self.temporary = None


# Every temporary file not yet moved into place or removed, whichever thread
# made it. A signal handled between the end of __enter__'s deferred section
# and the `with` taking hold raises before there is an __exit__ to remove
# the file: the run removes what is left here as it ends.
_temporaries: Set[str] = set()
_temporaries_lock = threading.Lock()


def _make_temporary(target: str) -> Tuple[int, str]:
    """A new private file beside `target`, named after it (as mkstemp
    makes, without the import of tempfile and random at every start)."""
    folder, name = os.path.split(target)
    for _ in range(100):
        path = os.path.join(folder, f".{name}.{os.urandom(6).hex()}.tmp")
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
            descriptor = os.open(path, flags, 0o600)
        except FileExistsError:
            continue
        with _temporaries_lock:
            _temporaries.add(path)
        return descriptor, path
    raise FileExistsError(17, "no unused temporary name", folder)


def remove_temporary(path: str) -> None:
    with _temporaries_lock:
        _temporaries.discard(path)
    try:
        os.unlink(path)
    except OSError:
        pass


def remove_left_temporaries() -> None:
    """Removes every temporary file this process made and neither moved
    into place nor removed."""
    with _temporaries_lock:
        left = list(_temporaries)
    for path in left:
        remove_temporary(path)


def _mode_for(path: str) -> int:
    # mkstemp makes the file private (0600); give the result the mode that a
    # plain open() would have, or keep the mode of the file it replaces.
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def refuse_clashes(pairs: Sequence[Tuple[str, Output]], inputs: InputFiles) -> None:
    """Refuses, before anything is written, an output that is any input (an
    output finished early would replace a later input before it is read)
    or that another output would replace: by any name, through links."""
    seen: Dict[Hashable, str] = {}
    for name, output in pairs:
        assert output.path is not None
        key = output.destination() or os.path.normpath(output.path)
        if key in seen:
            raise CliError(f"{seen[key]!r} and {name!r} would both be written to {output.path!r}")
        seen[key] = name
        output.refuse_among(inputs)
