"""The tool's unit of work: pieces of bytes, read on one thread, converted on
the calling thread, written on another.

Reading (with decompressing) and writing (with compressing) release the
interpreter lock, and so does the native normalizer, so the three stages
overlap. The queues between them hold two pieces each, which bounds memory
by the piece size whatever the input. The helper threads are daemons: one
blocked on an input that never ends (a terminal, a pipe nobody closes) must
not keep the process alive after a signal; they look at `stop` between
pieces and leave when it is set.
"""

from __future__ import annotations

import queue
import threading
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, NamedTuple, Optional, Sequence

from quorin_core._cli_files import CliError, OpenOutput, open_source
from quorin_core._cli_signals import signals
from quorin_core._normalizer import Normalizer

if TYPE_CHECKING:
    from quorin_core._changes import ByteFeeder, ChangeCounter

__all__ = ["Piece", "Converter", "Stopped", "TextConverter", "read_pieces", "run_pipeline"]

# How long a wait lasts before it looks again at signals, failures and
# `stop` (a piece that is ready is taken at once).
_POLL_SECONDS = 0.05
# How long an abandoned run waits for its writer to finish the piece in hand
# (one blocked on a pipe nobody reads is left to the process's exit).
_WRITER_GRACE_SECONDS = 1.0
_QUEUE_PIECES = 2


class Piece(NamedTuple):
    """A piece of one input (the `input_index`th): `data` (empty at the
    input's end), the bytes of the file read for it (compressed bytes, if it
    is), and whether it is the input's last."""

    input_index: int
    data: bytes
    consumed: int
    last: bool
    line_feeds: int = 0


def read_pieces(
    inputs: Sequence[str], size: int, stop: threading.Event, count_lines: bool = True
) -> Iterator[Piece]:
    """The inputs in order, in pieces of `size` bytes (the last of each
    shorter); each input ends with a piece whose `last` is set. Line feeds
    are counted here, on the reading thread, and only if asked: the count
    is for the summary alone, and costs as much as reading from the page
    cache."""
    for index, name in enumerate(inputs):
        source = open_source(name)
        try:
            seen = 0
            while not stop.is_set():
                data = source.read(size)
                consumed, seen = source.consumed - seen, source.consumed
                line_feeds = data.count(b"\n") if count_lines else 0
                yield Piece(index, data, consumed, not data, line_feeds)
                if not data:
                    break
        finally:
            source.close()


class Stopped(Exception):
    """The run was stopped (a signal, or another file's failure) while this
    thread converted a file: its output is abandoned."""


class Converter:
    """What the calling thread does with each piece; counts what it saw."""

    lines = 0
    bytes_in = 0
    bytes_out = 0

    def feed(self, piece: Piece) -> bytes:
        raise NotImplementedError

    def finish(self) -> bytes:
        return b""


class _Failed:
    def __init__(self, error: BaseException) -> None:
        self.error = error


_END = object()
_STOPPED = object()


def _put(box: "queue.Queue[Any]", item: object, stop: threading.Event) -> bool:
    while not stop.is_set():
        try:
            box.put(item, timeout=_POLL_SECONDS)
            return True
        except queue.Full:
            pass
    return False


def _get(box: "queue.Queue[Any]", stop: threading.Event) -> Any:
    while not stop.is_set():
        try:
            return box.get(timeout=_POLL_SECONDS)
        except queue.Empty:
            pass
    return _STOPPED


def run_pipeline(
    pieces: Callable[[threading.Event], Iterator[Piece]],
    converter: Converter,
    output: OpenOutput,
    progress: Optional[Callable[[int], None]] = None,
) -> None:
    """Reads `pieces` on a thread, converts each on this one, writes the
    results on another, in order; raises what any of them raised."""
    stop = threading.Event()
    inbox: "queue.Queue[Any]" = queue.Queue(_QUEUE_PIECES)
    outbox: "queue.Queue[Any]" = queue.Queue(_QUEUE_PIECES)
    writer_failures: List[BaseException] = []
    sink = output.sink

    def read() -> None:
        try:
            for piece in pieces(stop):
                if not _put(inbox, piece, stop):
                    return
            _put(inbox, _END, stop)
        except BaseException as error:  # handed to the main thread
            _put(inbox, _Failed(error), stop)

    def write() -> None:
        try:
            while True:
                item = _get(outbox, stop)
                if item is _STOPPED:
                    return
                if item is _END:
                    sink.finish()
                    sink.flush()
                    return
                sink.write(item)
        except BaseException as error:  # handed to the main thread
            writer_failures.append(error)
            stop.set()

    def check_writer() -> None:
        if writer_failures:
            error = writer_failures[0]
            if isinstance(error, OSError) and not isinstance(error, BrokenPipeError):
                raise output.output.cannot_write(error) from None
            raise error

    def take() -> Any:
        while True:
            with signals.deferred():
                try:
                    item = inbox.get(timeout=_POLL_SECONDS)
                except queue.Empty:
                    item = _STOPPED
            signals.check()
            check_writer()
            if item is not _STOPPED:
                return item

    def give(item: object) -> None:
        while True:
            with signals.deferred():
                try:
                    outbox.put(item, timeout=_POLL_SECONDS)
                    done = True
                except queue.Full:
                    done = False
            signals.check()
            check_writer()
            if done:
                return

    reader = threading.Thread(target=read, name="quorin-read", daemon=True)
    writer = threading.Thread(target=write, name="quorin-write", daemon=True)
    with signals.deferred():
        reader.start()
        writer.start()
    try:
        while True:
            item = take()
            if item is _END:
                break
            if isinstance(item, _Failed):
                raise item.error
            result = converter.feed(item)
            if result:
                give(result)
            if progress is not None and item.consumed:
                progress(item.consumed)
        result = converter.finish()
        if result:
            give(result)
        give(_END)
        while writer.is_alive():
            with signals.deferred():
                writer.join(_POLL_SECONDS)
            signals.check()
        check_writer()
    finally:
        stop.set()
        if writer.is_alive():
            with signals.deferred():
                writer.join(_WRITER_GRACE_SECONDS)
            output.in_use = writer.is_alive()


class TextConverter(Converter):
    """UTF-8 text, each input normalized on its own (a run never continues
    from one file into the next) and the results written one after another;
    counts bytes, and lines as the reader counted them."""

    def __init__(
        self,
        normalizer: Normalizer,
        names: Sequence[str],
        errors: str,
        threads: int,
        counter: Optional["ChangeCounter"] = None,
    ) -> None:
        self.normalizer = normalizer
        self.errors = errors
        self.threads = threads
        self.names = names
        self.index = -1
        self.stream = normalizer.stream(errors, threads)
        self.lines = 0
        self.bytes_in = 0
        self.bytes_out = 0
        self.ends_line = True
        self.counter = counter
        self.feeder: Optional["ByteFeeder"] = None

    def feed(self, piece: Piece) -> bytes:
        if piece.input_index != self.index:
            self.index = piece.input_index
            if piece.input_index:
                self.stream = self.normalizer.stream(self.errors, self.threads)
            self.ends_line = True
            if self.counter is not None:
                self.feeder = self.counter.feeder()
        data = piece.data
        try:
            if piece.last:
                self.lines += not self.ends_line
                if self.feeder is not None:
                    self.feeder.finish()
                result = self.stream.finish()
            else:
                self.bytes_in += len(data)
                self.lines += piece.line_feeds
                self.ends_line = data.endswith(b"\n")
                if self.feeder is not None:
                    self.feeder.add(data)
                result = self.stream.feed(data)
        except UnicodeDecodeError as error:
            name = self.names[self.index]
            display = "standard input" if name == "-" else name
            raise CliError(
                f"cannot decode {display!r} as UTF-8 at byte {self.stream.offset + error.start}: "
                f"{error.reason} (--errors replace goes on with U+FFFD in place of bad bytes)"
            ) from None
        self.bytes_out += len(result)
        return result
