"""quorin-normalize's inputs: files and standard input, read unbuffered and
decompressed when their first bytes say so (gzip, bzip2, xz, zstd).

Reading goes through unbuffered file objects or the raw descriptor, never
through sys.stdin.buffer: a helper thread still blocked in a read when the
interpreter exits would otherwise hold the buffered object's lock, which
CPython treats as a fatal error when it closes standard streams at exit.
"""

from __future__ import annotations

import codecs
import fnmatch
import io
import os
import select
import stat
import sys
import zlib
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Type

from quorin_core.cli.messages import PROG, CliError, reason, report

__all__ = ["Selection", "Source", "open_source", "plan", "total_size", "zstd_module"]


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
                raise CliError(f"cannot read standard input: {reason(error)}") from None
            self.close_file = True
            return
        try:
            self.file = io.FileIO(name, "rb")
            if stat.S_ISDIR(os.fstat(self.file.fileno()).st_mode):
                self.file.close()
                raise IsADirectoryError(21, "Is a directory")
        except OSError as error:
            raise CliError(f"cannot read {display!r}: {reason(error)}") from None
        self.close_file = True

    def read(self, size: int) -> bytes:
        try:
            data = self.file.read(size)
            while data is None:  # a non-blocking descriptor with nothing yet
                select.select([self.file], [], [])
                data = self.file.read(size)
        except OSError as error:
            raise CliError(f"cannot read {self.display!r}: {reason(error)}") from None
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
            raise self._failed(
                f"not valid xz data ({count} bytes of stream padding, not a multiple of four)"
            )
        return rest


def zstd_module() -> Any:
    try:
        import zstandard  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError:
        return None
    return zstandard


class _ZstdSource(_StreamSource):
    compression = "zstd"

    def __init__(self, raw: _RawInput, head: bytes) -> None:
        zstandard = zstd_module()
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


# --- the files to read -----------------------------------------------------


class Selection(NamedTuple):
    """Which files under a directory given to -r are taken in.

    A glob without '/' is matched against a file's base name, one with '/'
    against its path below that directory ('/' between folders, '*'
    crossing them): `--include '*.jsonl'`, `--exclude 'logs/*'`. A file is
    taken if it matches some --include (or there is none) and no --exclude.
    Names beginning with '.' or '_' (Spark's and Hadoop's _SUCCESS, .crc
    checksums, _temporary folders, editors' and tools' own files) are
    skipped, folders with all they hold, unless `hidden`.
    """

    include: Sequence[str] = ()
    exclude: Sequence[str] = ()
    hidden: bool = False

    def takes(self, relative: str) -> bool:
        if self.include and not any(_matches(glob, relative) for glob in self.include):
            return False
        return not any(_matches(glob, relative) for glob in self.exclude)

    def enters(self, relative: str) -> bool:
        """Whether a folder is walked into: an --exclude that matches it
        leaves out everything below it."""
        return not any(_matches(glob, relative) for glob in self.exclude)


def _matches(glob: str, relative: str) -> bool:
    if "/" in glob:
        return fnmatch.fnmatchcase(relative, glob.strip("/"))
    return fnmatch.fnmatchcase(relative.rsplit("/", 1)[-1], glob)


def _is_hidden(name: str) -> bool:
    return name.startswith((".", "_"))


def plan(
    inputs: Sequence[str],
    output_dir: str,
    recursive: bool,
    quiet: bool = False,
    selection: Selection = Selection(),
) -> List[Tuple[str, str]]:
    """(input, output path) for each file to normalize into `output_dir`.
    Files named are always taken; under a directory, those `selection`
    takes."""
    if not inputs:
        raise CliError("--output-dir needs input files (standard input has no name)")
    target_real = os.path.realpath(output_dir)
    pairs: List[Tuple[str, str]] = []
    for name in inputs:
        if name == "-":
            raise CliError("--output-dir needs input files (standard input has no name)")
        if os.path.isdir(name):
            if not recursive:
                raise CliError(f"{name!r} is a directory (-r normalizes every file under it)")
            pairs.extend(_walk(name, output_dir, target_real, quiet, selection))
        else:
            pairs.append((name, os.path.join(output_dir, os.path.basename(name))))
    return pairs


def _walk(
    top: str, output_dir: str, target_real: str, quiet: bool, selection: Selection
) -> List[Tuple[str, str]]:
    pairs: List[Tuple[str, str]] = []
    hidden: List[str] = []
    for folder, subfolders, files in os.walk(top):
        below = os.path.relpath(folder, top)

        def relative(entry: str) -> str:
            path = entry if below == "." else os.path.join(below, entry)
            return path.replace(os.sep, "/")

        kept_folders = []
        for sub in sorted(subfolders):
            # A run into a folder inside the tree must not take in its own
            # earlier outputs.
            if os.path.realpath(os.path.join(folder, sub)) == target_real:
                continue
            if _is_hidden(sub) and not selection.hidden:
                hidden.append(relative(sub) + "/")
                continue
            if selection.enters(relative(sub)):
                kept_folders.append(sub)
        subfolders[:] = kept_folders
        for file in sorted(files):
            if _is_hidden(file) and not selection.hidden:
                hidden.append(relative(file))
                continue
            if not selection.takes(relative(file)):
                continue
            path = os.path.join(folder, file)
            special = _special_kind(path)
            if special is not None:
                if not quiet:
                    report(f"{PROG}: skipped {path!r}: {special}, not a regular file")
                continue
            pairs.append((path, os.path.join(output_dir, os.path.relpath(path, top))))
    if hidden and not quiet:
        shown = ", ".join(hidden[:3]) + (", ..." if len(hidden) > 3 else "")
        report(
            f"{PROG}: skipped {len(hidden)} hidden or _-prefixed name"
            f"{'' if len(hidden) == 1 else 's'} under {top!r} ({shown}); --hidden takes "
            "them in"
        )
    return pairs


_SPECIAL_KINDS = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


def _special_kind(path: str) -> Optional[str]:
    """What `path` is (through symbolic links) if it is a FIFO, a socket or
    a device: found in a tree, such a file is no corpus, and reading it may
    wait for a writer or never end (a link to /dev/zero). Named on the
    command line, it is read all the same."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None  # a dangling link: reading it says why it cannot be read
    for test, kind in _SPECIAL_KINDS:
        if test(mode):
            return kind
    return None


def total_size(inputs: Sequence[str]) -> Optional[int]:
    total = 0
    for name in inputs:
        try:
            if name == "-" or not os.path.isfile(name):
                return None
            total += os.path.getsize(name)
        except OSError:
            return None
    return total
