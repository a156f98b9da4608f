"""The one way quorin-normalize runs its conversions, with a thread count.

A conversion is one or more inputs read as one text into one output, in
pieces of bytes. A large one runs as a pipeline: read on one thread,
converted on the calling thread with every thread of -j on each piece,
written on another. Reading (with decompressing) and writing (with
compressing) release the interpreter lock, and so does the native
normalizer, so the three stages overlap. The queues between them hold two
pieces each, which bounds memory by the piece size whatever the input. The
helper threads are daemons: one blocked on an input that never ends (a
terminal, a pipe nobody closes) must not keep the process alive after a
signal; they look at `stop` between pieces and leave when it is set.

Files smaller than a piece gain nothing from threads on their blocks: they
run whole on one thread each, side by side where their work outweighs what
a thread costs, else one after another on the calling thread.
"""

from __future__ import annotations

import argparse
import io
import os
import queue
import stat
import threading
import time
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

from quorin_core.cli.arguments import MAX_JOBS
from quorin_core.cli.inputs import Source, open_source
from quorin_core.cli.messages import CliError, reason
from quorin_core.cli.outputs import OpenOutput, Output, Sink, remove_temporary
from quorin_core.cli.signals import signals
from quorin_core import Normalizer

if TYPE_CHECKING:
    from quorin_core.cli.stats import Progress, Stats

__all__ = ["Conversion", "Converter", "Job", "Piece", "Stopped", "read_pieces", "run"]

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
        yield from _pieces_of(index, open_source(name), size, stop, count_lines)


def _pieces_of(
    index: int, source: Source, size: int, stop: threading.Event, count_lines: bool
) -> Iterator[Piece]:
    """The `index`th input, opened as `source` (and closed here), in pieces."""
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
    _Pipeline(pieces, converter, output, progress).run()


class _Pipeline:
    """run_pipeline's three stages and the queues between them. The helper
    threads hand their failures to this one: the reader through the inbox,
    the writer through `writer_failures` and `stop`."""

    def __init__(
        self,
        pieces: Callable[[threading.Event], Iterator[Piece]],
        converter: Converter,
        output: OpenOutput,
        progress: Optional[Callable[[int], None]],
    ) -> None:
        self.pieces = pieces
        self.converter = converter
        self.output = output
        self.sink = output.sink
        self.progress = progress
        self.stop = threading.Event()
        self.inbox: "queue.Queue[Any]" = queue.Queue(_QUEUE_PIECES)
        self.outbox: "queue.Queue[Any]" = queue.Queue(_QUEUE_PIECES)
        self.writer_failures: List[BaseException] = []
        self.reader = threading.Thread(target=self.read, name="quorin-read", daemon=True)
        self.writer = threading.Thread(target=self.write, name="quorin-write", daemon=True)

    def run(self) -> None:
        with signals.deferred():
            self.reader.start()
            self.writer.start()
        try:
            self.convert_every_piece()
            self.wait_for_the_writer()
        finally:
            self.leave()

    # --- the reading thread ----------------------------------------------

    def read(self) -> None:
        try:
            for piece in self.pieces(self.stop):
                if not _put(self.inbox, piece, self.stop):
                    return
            _put(self.inbox, _END, self.stop)
        except BaseException as error:  # handed to the main thread
            _put(self.inbox, _Failed(error), self.stop)

    # --- the writing thread ----------------------------------------------

    def write(self) -> None:
        sink = self.sink
        try:
            while True:
                item = _get(self.outbox, self.stop)
                if item is _STOPPED:
                    return
                if item is _END:
                    sink.finish()
                    sink.flush()
                    return
                sink.write(item)
        except BaseException as error:  # handed to the main thread
            self.writer_failures.append(error)
            self.stop.set()

    # --- the calling thread ----------------------------------------------

    def convert_every_piece(self) -> None:
        """Converts each piece read and hands its result to the writer, then
        what the converter held back, then the end."""
        while True:
            item = self.take()
            if item is _END:
                break
            if isinstance(item, _Failed):
                raise item.error
            result = self.converter.feed(item)
            if result:
                self.give(result)
            if self.progress is not None and item.consumed:
                self.progress(item.consumed)
        result = self.converter.finish()
        if result:
            self.give(result)
        self.give(_END)

    def wait_for_the_writer(self) -> None:
        while self.writer.is_alive():
            with signals.deferred():
                self.writer.join(_POLL_SECONDS)
            signals.check()
        self.check_writer()

    def leave(self) -> None:
        """Stops the helpers, however the run ended; a writer that does not
        finish in time leaves the output in use."""
        self.stop.set()
        if self.writer.is_alive():
            with signals.deferred():
                self.writer.join(_WRITER_GRACE_SECONDS)
            self.output.in_use = self.writer.is_alive()

    def check_writer(self) -> None:
        if self.writer_failures:
            error = self.writer_failures[0]
            if isinstance(error, OSError) and not isinstance(error, BrokenPipeError):
                raise self.output.output.cannot_write(error) from None
            raise error

    def take(self) -> Any:
        while True:
            with signals.deferred():
                try:
                    item = self.inbox.get(timeout=_POLL_SECONDS)
                except queue.Empty:
                    item = _STOPPED
            signals.check()
            self.check_writer()
            if item is not _STOPPED:
                return item

    def give(self, item: object) -> None:
        while True:
            with signals.deferred():
                try:
                    self.outbox.put(item, timeout=_POLL_SECONDS)
                    done = True
                except queue.Full:
                    done = False
            signals.check()
            self.check_writer()
            if done:
                return


# One or more inputs read as one text, and where it goes.
Conversion = Tuple[Sequence[str], Output]


class Job:
    """What every conversion of this run shares."""

    def __init__(self, args: argparse.Namespace, normalizer: Normalizer, stats: "Stats") -> None:
        self.args = args
        self.normalizer = normalizer
        self.jobs: int = args.jobs or min(_processors_available(), MAX_JOBS)
        self.block_size: int = args.block_size
        self.stats = stats
        self.progress: Optional["Progress"] = None

    def converter(self, names: Sequence[str], threads: int) -> Converter:
        args = self.args
        stats = self.stats
        if args.jsonl_field:
            from quorin_core.cli.jsonl import JsonlConverter

            return JsonlConverter(
                self.normalizer,
                names,
                args.jsonl_field,
                args.jsonl_pass_through,
                args.errors,
                threads,
                stats.count_texts if stats.counter else None,
                null_error=args.jsonl_null == "error",
            )
        from quorin_core.cli.text import TextConverter

        return TextConverter(self.normalizer, names, args.errors, threads, stats.counter)

    def convert(
        self,
        names: Sequence[str],
        output: OpenOutput,
        threads: int,
        stop: Optional[threading.Event],
    ) -> None:
        """Converts `names` (one text) into `output`: through the pipeline
        of threads when `stop` is None, else on this thread alone."""
        progress = self.progress.update if self.progress is not None else None
        stats = self.stats
        if self.args.parquet_column:
            from quorin_core.cli.parquet import convert_parquet

            name = names[0]
            rows, bytes_in, bytes_out = convert_parquet(
                name,
                name,
                output,
                self.normalizer,
                self.args.parquet_column,
                threads,
                progress,
                stats.count_texts if stats.counter else None,
                stop,
                self.args.errors,
            )
            stats.totals.add(rows, bytes_in, bytes_out)
            return
        piece_size = self.block_size * threads
        count_lines = not self.args.quiet and not self.args.jsonl_field
        if stop is None and self.pumps(output):
            for name in names:
                stats.totals.add(*self.pump(name, output, threads, progress))
            return
        converter = self.converter(names, threads)
        if stop is None:
            run_pipeline(
                lambda stop: read_pieces(names, piece_size, stop, count_lines),
                converter,
                output,
                progress,
            )
        else:
            _convert_here(
                read_pieces(names, piece_size, stop, count_lines), converter, output, stop, progress
            )
        stats.totals.add(converter.lines, converter.bytes_in, converter.bytes_out)

    def pumps(self, output: OpenOutput) -> bool:
        """Whether plain text goes to `output` through a pump (descriptor
        to descriptor, natively): UTF-8 text, uncounted, into a descriptor
        written as it is."""
        return (
            not self.args.jsonl_field
            and self.stats.counter is None
            and type(output.sink) is Sink
            and isinstance(output.sink.file, io.FileIO)
        )

    def pump(
        self,
        name: str,
        output: OpenOutput,
        threads: int,
        progress: Optional[Callable[[int], None]],
    ) -> Tuple[int, int, int]:
        """Converts one input into `output`: lines, bytes read and written.
        A compressed input, one that is not a regular file (standard input,
        a FIFO) or one read through an object without a descriptor goes
        through the pipeline of threads; plain text from a regular file goes
        through the normalizer's pump, which reads, normalizes and writes it
        side by side without the interpreter."""
        piece_size = self.block_size * threads
        count_lines = not self.args.quiet
        source = _open_waiting(name)
        file = source.raw.file
        if not (type(source) is Source and isinstance(file, io.FileIO) and _is_file(file)):
            # Standard input, a FIFO or a device may wait for ever: their
            # reads stay with the pipeline, whose helpers the calling thread
            # waits for while it watches for signals.
            from quorin_core.cli.text import TextConverter

            converter = TextConverter(self.normalizer, [name], self.args.errors, threads)
            run_pipeline(
                lambda stop: _pieces_of(0, source, piece_size, stop, count_lines),
                converter,
                output,
                progress,
            )
            return converter.lines, converter.bytes_in, converter.bytes_out
        pump = self.normalizer.pump(self.args.errors, threads)
        if progress is not None and source.consumed:
            progress(source.consumed)
        outcome = _Pumped(pump, file.fileno(), output, source.head, piece_size, count_lines)
        try:
            outcome.wait(progress)
        finally:
            if not outcome.busy():
                source.close()
        result = outcome.result
        if isinstance(result, _Failed):
            error = result.error
            if isinstance(error, UnicodeDecodeError):
                from quorin_core.cli.text import undecodable

                raise undecodable(name, pump.offset, error) from None
            if isinstance(error, OSError) and error.filename == outcome.source:
                raise CliError(f"cannot read {source.display!r}: {reason(error)}") from None
            if isinstance(error, OSError) and not isinstance(error, BrokenPipeError):
                raise output.output.cannot_write(error) from None
            raise error
        bytes_in, bytes_out, line_feeds, ends_line = result
        return line_feeds + (not ends_line), bytes_in, bytes_out


def _is_file(file: io.FileIO) -> bool:
    try:
        return stat.S_ISREG(os.fstat(file.fileno()).st_mode)
    except OSError:
        return False


def _open_waiting(name: str) -> Source:
    """Opens an input (reading its first bytes) on a thread of its own,
    waited for as the pipeline's helpers are: standard input or a FIFO may
    have nothing to read for ever, and the calling thread must stay free to
    raise a signal that was only recorded (one that landed in a deferred
    section or a weak-reference callback)."""
    opened: List[Union[Source, _Failed]] = []

    def open_it() -> None:
        try:
            opened.append(open_source(name))
        except BaseException as error:  # handed to the calling thread
            opened.append(_Failed(error))

    thread = threading.Thread(target=open_it, name="quorin-open", daemon=True)
    with signals.deferred():
        thread.start()
    while thread.is_alive():
        with signals.deferred():
            thread.join(_POLL_SECONDS)
        signals.check()
    result = opened[0]
    if isinstance(result, _Failed):
        raise result.error
    return result


class _Pumped:
    """A pump's run on a thread of its own (a daemon, for the same reasons
    as the pipeline's helpers), waited for on the calling thread, which
    alone handles signals and shows progress."""

    def __init__(
        self,
        pump: Any,
        source: int,
        output: OpenOutput,
        head: bytes,
        piece_size: int,
        count_lines: bool,
    ) -> None:
        self.pump = pump
        self.source = source
        self.output = output
        self.result: Any = None
        target = output.sink.file.fileno()

        def run() -> None:
            try:
                self.result = pump.run(source, target, head, piece_size, count_lines)
            except BaseException as error:  # handed to the calling thread
                self.result = _Failed(error)

        self.thread = threading.Thread(target=run, name="quorin-pump", daemon=True)

    def busy(self) -> bool:
        """Whether the run, or a thread it left behind, still holds its
        descriptors."""
        return self.thread.is_alive() or self.pump.working

    def wait(self, progress: Optional[Callable[[int], None]]) -> None:
        reported = 0
        with signals.deferred():
            self.thread.start()
        try:
            while self.thread.is_alive():
                with signals.deferred():
                    self.thread.join(_POLL_SECONDS)
                signals.check()
                if progress is not None:
                    consumed = self.pump.consumed
                    if consumed > reported:
                        progress(consumed - reported)
                        reported = consumed
        finally:
            # However the wait ended: a pump still running stops after its
            # piece; one whose threads stay blocked on a pipe leaves the
            # output in use.
            self.pump.stop()
            if self.thread.is_alive():
                with signals.deferred():
                    self.thread.join(_WRITER_GRACE_SECONDS)
            self.output.in_use = self.busy()
        if progress is not None and self.pump.consumed > reported:
            progress(self.pump.consumed - reported)


def _convert_here(
    pieces: Iterator[Piece],
    converter: Converter,
    output: OpenOutput,
    stop: threading.Event,
    progress: Optional[Callable[[int], None]],
) -> None:
    sink = output.sink
    for piece in pieces:
        sink.write(converter.feed(piece))
        if progress is not None and piece.consumed:
            progress(piece.consumed)
    if stop.is_set():
        raise Stopped()
    sink.write(converter.finish())
    sink.finish()


def _small_size(names: Sequence[str], large_from: int) -> Optional[int]:
    """The size of a conversion of one regular file smaller than a piece;
    None for anything else (several inputs, standard input, a FIFO or a
    device, whose length is unknown until it is read)."""
    if len(names) != 1 or names[0] == "-":
        return None
    try:
        status = os.stat(names[0])
    except OSError:
        return None  # reading it says why it cannot be read
    if not stat.S_ISREG(status.st_mode) or status.st_size >= large_from:
        return None
    return status.st_size


def run(job: Job, conversions: Sequence[Conversion]) -> None:
    """Runs every conversion, in order but for small files: a conversion of
    a piece or more (or of unknown length) through the pipeline with every
    thread on its blocks; smaller files side by side, a thread each (or, on
    one thread, one after another without helper threads, which would cost
    more than such a file's work)."""
    large_from = job.block_size * job.jobs
    small: List[Conversion] = []
    small_bytes = 0
    for names, output in conversions:
        size = _small_size(names, large_from)
        if size is None:
            with output.open(job.jobs) as opened:
                job.convert(names, opened, job.jobs, None)
        else:
            small.append((names, output))
            small_bytes += size
    # A small file costs the interpreter about a third of a millisecond,
    # which threads cannot share, and a native thread does 32 KiB in about
    # a tenth of that: side by side only as far as the work outweighs it.
    side_by_side = min(job.jobs, small_bytes // max(1, len(small)) // _WORTH_A_THREAD)
    if side_by_side > 1:
        _run_side_by_side(job, small, side_by_side)
        return
    never = threading.Event()
    for names, output in small:
        with output.open() as opened:
            job.convert(names, opened, 1, never)


# Average bytes per small file for each thread that takes them side by side.
_WORTH_A_THREAD = 32 << 10


def _run_side_by_side(job: Job, conversions: List[Conversion], count: int) -> None:
    stop = threading.Event()
    work: "queue.Queue[Conversion]" = queue.Queue()
    for conversion in conversions:
        work.put(conversion)
    failures: List[BaseException] = []
    opened_now: List[OpenOutput] = []
    lock = threading.Lock()

    def worker() -> None:
        while not stop.is_set():
            try:
                names, output = work.get_nowait()
            except queue.Empty:
                return
            opened = output.open()
            try:
                with lock:
                    opened_now.append(opened)
                with opened:
                    job.convert(names, opened, 1, stop)
            except Stopped:
                return
            except BaseException as error:  # handed to the main thread
                if isinstance(error, OSError) and not isinstance(error, BrokenPipeError):
                    error = output.cannot_write(error)
                with lock:
                    failures.append(error)
                stop.set()
                return
            finally:
                with lock:
                    opened_now.remove(opened)

    threads = [
        threading.Thread(target=worker, name=f"quorin-file-{number}", daemon=True)
        for number in range(min(count, len(conversions)))
    ]
    with signals.deferred():
        for thread in threads:
            thread.start()
    try:
        for thread in threads:
            while thread.is_alive():
                with signals.deferred():
                    thread.join(0.05)
                signals.check()
        if failures:
            raise failures[0]
    finally:
        stop.set()
        # Each thread looks at `stop` between pieces; one blocked on an input
        # that never ends is left to the process's exit.
        deadline = time.monotonic() + 1.0
        with signals.deferred():
            for thread in threads:
                thread.join(max(0.0, deadline - time.monotonic()))
            with lock:
                left = list(opened_now)
            for opened in left:
                # A thread still busy (reading an input that never ends):
                # its temporary file goes now.
                temporary = getattr(opened, "temporary", None)
                if temporary is not None:
                    remove_temporary(temporary)


def _processors_available() -> int:
    """The CPUs this process may run on (what taskset or a container leaves
    it), as the native calls count them for threads=0."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return os.cpu_count() or 1
