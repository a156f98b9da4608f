"""quorin-normalize: normalizes text files line by line with a profile.

Input is read in chunks of whole lines, so memory stays bounded whatever the
size of the input (a single line is held whole). Each line is normalized on
its own and its line feed is written back unchanged, so the output has as
many lines as the input. With -j N, chunks go to N worker processes and come
back in input order. The output file is written under a temporary name in its
own directory and moved into place only when everything has succeeded.

SIGINT and SIGTERM belong to the parent process: workers ignore both, and the
parent's handler raises only where nothing half-done can be left behind (see
_SignalGuard), so that a signal at any moment ends the run with its status,
no worker left and no temporary file.
"""

from __future__ import annotations

import argparse
import collections
import itertools
import os
import re
import signal
import stat
import sys
import tempfile
import threading
import time
from concurrent.futures import Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from types import FrameType, TracebackType
from typing import (
    IO,
    Any,
    BinaryIO,
    Callable,
    ContextManager,
    Deque,
    Dict,
    Generator,
    Iterator,
    List,
    NoReturn,
    Optional,
    Sequence,
    Tuple,
    Type,
    Union,
)

from quorin_core._normalizer import Normalizer
from quorin_core._profile import ProfileError, list_profiles, load_profile

PROG = "quorin-normalize"

# What a chunk turns into: the encoded output, or where and why decoding
# failed (offset within the chunk, reason).
ChunkResult = Union[bytes, Tuple[int, str]]


class CliError(Exception):
    """A failure to report as one line on standard error, without a traceback."""


class _Interrupted(BaseException):
    """SIGINT or SIGTERM came: the run stops, cleans up and exits 128 + signum.

    A BaseException, as KeyboardInterrupt is, so that no `except Exception`
    on its way (ours around a worker's result, or a library's) takes it for
    an error of its own.
    """

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


_HANDLED_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class _SignalGuard:
    """SIGINT and SIGTERM for one run of the tool.

    A Python signal handler runs in the main thread between any two bytecodes,
    also inside the process pool's internals, in a finalizer (where an
    exception is reported as "Exception ignored" and lost) or in a child just
    forked. So the handler records the signal and raises only outside
    deferred sections, only once, and only in this process; code that must
    not be cut in the middle (starting the pool, handing it work, waiting on
    it, shutting it down, making and removing the temporary file) runs
    deferred, and check() raises at the points where stopping is safe, which
    also catches a signal whose exception a finalizer swallowed.
    """

    def __init__(self) -> None:
        self.previous: Dict[int, Any] = {}
        self._reset()

    def _reset(self) -> None:
        self.owner = os.getpid()
        self.received: Optional[int] = None
        self.raised = False
        self.depth = 0

    def install(self) -> bool:
        """Takes SIGINT and SIGTERM over; False outside the main thread,
        where signals are left alone."""
        if threading.current_thread() is not threading.main_thread():
            return False
        self._reset()
        for signum in _HANDLED_SIGNALS:
            self.previous[signum] = signal.signal(signum, self._handle)
        return True

    def restore(self) -> None:
        for signum, handler in self.previous.items():
            if handler is not None:  # None: not installed from Python
                signal.signal(signum, handler)
        self.previous = {}

    def _handle(self, signum: int, frame: Optional[FrameType]) -> None:
        if os.getpid() != self.owner:
            return  # a forked worker before its initializer: the parent decides
        if self.received is None:
            self.received = signum
        if self.depth == 0 and not self.raised:
            self.raised = True
            raise _Interrupted(self.received)

    def check(self) -> None:
        """Raises if a signal came, even if its first exception got lost."""
        if self.received is not None:
            self.raised = True
            raise _Interrupted(self.received)

    def deferred(self) -> "_Deferred":
        """A section during which a signal is recorded but raises nothing."""
        return _Deferred(self)


class _Deferred:
    def __init__(self, guard: _SignalGuard) -> None:
        self.guard = guard

    def __enter__(self) -> None:
        self.guard.depth += 1

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.guard.depth -= 1


# One run at a time owns the process's signals (main() installs it).
_signals = _SignalGuard()


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        if sys.stderr is None:
            # Standard error is closed (2>&-): argparse would print the usage
            # to standard output instead, among the text.
            self.exit(2)
        super().error(message)


def _make_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Normalize UTF-8 text line by line with a profile.",
        epilog="Profiles are JSON or TOML files holding char_map, labialized_map and "
        "gemination_threshold; shipped profiles: " + ", ".join(list_profiles()) + ".",
    )
    parser.add_argument(
        "inputs", nargs="*", metavar="INPUT", help="input files ('-' or none: standard input)"
    )
    parser.add_argument(
        "-o", "--output", metavar="FILE", help="output file (default or '-': standard output)"
    )
    parser.add_argument(
        "-p", "--profile", metavar="NAME|PATH", help="a shipped profile's name or a profile file"
    )
    parser.add_argument(
        "-j", "--jobs", type=int, default=1, metavar="N",
        help="worker processes (default 1: none; 0: one per CPU)",
    )
    parser.add_argument(
        "--chunksize", type=int, default=1000, metavar="LINES",
        help="lines per chunk handed to a worker (default 1000)",
    )
    parser.add_argument(
        "--errors", choices=("strict", "replace"), default="strict",
        help="undecodable input: stop with an error (strict, default) or "
        "replace the bad bytes with U+FFFD and go on (replace)",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary")
    parser.add_argument(
        "--list-profiles", action="store_true", help="print the shipped profiles' names and exit"
    )
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the tool; returns the exit status (0 success, 1 error, 2 usage)."""
    installed = _signals.install()
    try:
        try:
            return _main(argv)
        except _Interrupted as interrupted:  # came while another failure was reported
            return _report_interrupted(interrupted.signum)
    finally:
        if installed:
            _signals.restore()


def _main(argv: Optional[Sequence[str]]) -> int:
    parser = _make_parser()
    try:
        args = parser.parse_args(argv)
        if args.list_profiles:
            if sys.stdout is None:
                raise CliError("cannot write standard output: it is closed")
            print("\n".join(list_profiles()))
            return 0
        if args.profile is None:
            parser.error("a profile is required: --profile NAME|PATH")
        if args.jobs < 0:
            parser.error("--jobs must be 0 or more")
        if args.chunksize < 1:
            parser.error("--chunksize must be 1 or more")
        _run(args)
        # A signal that came while the output was being moved into place, or
        # whose exception a finalizer swallowed, still decides the status.
        _signals.check()
        return 0
    except CliError as error:
        _report(f"{PROG}: error: {error}")
        return 1
    except _Interrupted as interrupted:
        return _report_interrupted(interrupted.signum)
    except KeyboardInterrupt:  # SIGINT where the guard could not be installed
        return _report_interrupted(signal.SIGINT)
    except BrokenPipeError:
        # The reader of standard output went away (as `| head` does). Point
        # stdout at devnull so that the interpreter's final flush stays quiet.
        _silence_stdout()
        return 141
    except OSError as error:  # writing failed: a full disk, a lost device
        where = f" ({error.filename})" if error.filename else ""
        _report(f"{PROG}: error: {error.strerror or error}{where}")
        return 1
    except MemoryError:
        _report(f"{PROG}: error: out of memory (a very long line? try a smaller --chunksize)")
        return 1


def _report_interrupted(signum: int) -> int:
    _report(f"{PROG}: " + ("interrupted" if signum == signal.SIGINT else "terminated"))
    return 128 + signum


def _report(line: str) -> None:
    # With standard error closed (2>&-) sys.stderr is None, and print() would
    # then write to standard output, among the normalized text.
    if sys.stderr is not None:
        print(line, file=sys.stderr)


def _silence_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _run(args: argparse.Namespace) -> None:
    try:
        normalizer = load_profile(args.profile)
    except ProfileError as error:
        raise CliError(str(error)) from None
    inputs = args.inputs or ["-"]
    if inputs.count("-") > 1:
        raise CliError("standard input ('-') can be read only once")
    if "-" in inputs and sys.stdin is None:
        raise CliError("cannot read standard input: it is closed")
    output = _Output.resolve(args.output)
    output.refuse_among(inputs)

    jobs = args.jobs or os.cpu_count() or 1
    total = _total_size(inputs)
    started = time.perf_counter()
    with output.open() as sink:
        lines, bytes_in, bytes_out = _convert(
            normalizer, inputs, sink, output.display, jobs, args.chunksize, args.errors,
            total, show_progress=not args.quiet and _is_tty(sys.stderr),
        )
    elapsed = time.perf_counter() - started
    if not args.quiet:
        rate = bytes_in / elapsed / 1e6 if elapsed > 0 else float("inf")
        _report(
            f"{PROG}: {lines} lines, {bytes_in} bytes in, {bytes_out} bytes out, "
            f"{elapsed:.2f} s, {rate:.1f} MB/s"
        )


def _is_tty(stream: IO[str]) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _total_size(inputs: List[str]) -> Optional[int]:
    total = 0
    for name in inputs:
        try:
            if name == "-" or not os.path.isfile(name):
                return None
            total += os.path.getsize(name)
        except OSError:
            return None
    return total


# Names of a descriptor the process already has open: writing to the name
# means writing to the descriptor, never replacing the file behind it.
_DESCRIPTOR_NAME = re.compile(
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
        for candidate in (os.path.join(head, tail), os.path.join(os.path.realpath(head), tail)):
            match = _DESCRIPTOR_NAME.fullmatch(candidate)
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


class _Output:
    """Where the normalized text goes.

    Standard output (no -o, or -o -) and any name of an open descriptor are
    written in place, appending where the descriptor appends. Any other path
    is written to a temporary file in its directory that replaces it on
    success; but a device or a FIFO (/dev/null, a named pipe) is written in
    place, since moving a file over it would destroy it. A symbolic link
    keeps pointing where it did; the file it names is replaced.
    """

    def __init__(self, path: Optional[str], descriptor: Optional[int]) -> None:
        self.path = path
        self.descriptor = descriptor
        if path is None:
            self.display = "standard output"
        else:
            self.display = repr(path)

    @classmethod
    def resolve(cls, name: Optional[str]) -> "_Output":
        if name is None or name == "-":
            return cls(None, 1)
        return cls(name, _named_descriptor(name))

    def refuse_among(self, inputs: List[str]) -> None:
        """Refuses an output that is also an input: it would be replaced
        before it was read, or read back as it is written."""
        if self.path is not None and self.descriptor is None:
            # realpath catches ./a vs a and symbolic links; samefile catches
            # hard links.
            output_real = os.path.realpath(self.path)
            for name in inputs:
                if name == "-":
                    continue
                same = os.path.realpath(name) == output_real
                if not same:
                    try:
                        same = os.path.samefile(name, self.path)
                    except OSError:
                        same = False
                if same:
                    raise CliError(
                        f"output {self.path!r} is also an input: it would be replaced "
                        "before it was read; write to another file"
                    )
            return
        assert self.descriptor is not None
        output = _stat_of_descriptor(self.descriptor)
        if output is None or not stat.S_ISREG(output.st_mode):
            return
        for name in inputs:
            try:
                given = _stat_of_descriptor(0) if name == "-" else os.stat(name)
            except OSError:
                continue
            if given is not None and (given.st_dev, given.st_ino) == (output.st_dev, output.st_ino):
                what = "standard output" if self.path is None else f"output {self.display}"
                raise CliError(
                    f"{what} is also an input: what is written would be read back; "
                    "write to another file"
                )

    def open(self) -> ContextManager[BinaryIO]:
        if self.descriptor is not None:
            return _DescriptorOutput(self)
        return _FileOutput(self)

    def cannot_write(self, error: OSError) -> CliError:
        return CliError(f"cannot write {self.display}: {error.strerror or error}")


class _DescriptorOutput:
    """A descriptor already open: standard output, /dev/fd/N and the like."""

    def __init__(self, output: _Output) -> None:
        self.output = output
        self.file: Optional[BinaryIO] = None

    def __enter__(self) -> BinaryIO:
        descriptor = self.output.descriptor
        assert descriptor is not None
        stream = _standard_stream(descriptor)
        if descriptor < 3 and stream is None:
            closed = "it" if self.output.path is None else _STANDARD_STREAMS[descriptor]
            raise CliError(f"cannot write {self.output.display}: {closed} is closed")
        if descriptor == 1:
            assert stream is not None
            return stream.buffer  # type: ignore[attr-defined,no-any-return]
        try:
            os.fstat(descriptor)
            self.file = open(descriptor, "wb", closefd=False)
        except OSError as error:
            raise self.output.cannot_write(error) from None
        return self.file

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if self.file is None:
            if kind is None:
                sys.stdout.buffer.flush()
            return
        try:
            self.file.close()  # flushes; the descriptor stays open
        except BrokenPipeError:
            if kind is None:
                raise
        except OSError as error:
            if kind is None:
                raise self.output.cannot_write(error) from None


class _FileOutput:
    """A path: a temporary file moved over it on success, or a device or
    FIFO written in place."""

    def __init__(self, output: _Output) -> None:
        self.output = output
        assert output.path is not None
        self.target = os.path.realpath(output.path)
        self.temporary: Optional[str] = None
        self.file: Optional[BinaryIO] = None

    def __enter__(self) -> BinaryIO:
        try:
            if os.path.exists(self.target) and not stat.S_ISREG(os.stat(self.target).st_mode):
                self.file = open(self.target, "wb")
                return self.file
            # Deferred: a signal between making the file and remembering its
            # name would leave it behind.
            with _signals.deferred():
                descriptor, self.temporary = tempfile.mkstemp(
                    dir=os.path.dirname(self.target),
                    prefix="." + os.path.basename(self.target) + ".",
                    suffix=".tmp",
                )
                self.file = os.fdopen(descriptor, "wb")
        except OSError as error:
            raise self.output.cannot_write(error) from None
        return self.file

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        assert self.file is not None
        with _signals.deferred():
            try:
                self.file.close()
                if kind is None and self.temporary is not None:
                    # The last moment to give up: past it, the run is done.
                    _signals.check()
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


def _mode_for(path: str) -> int:
    # mkstemp makes the file private (0600); give the result the mode that a
    # plain open() would have, or keep the mode of the file it replaces.
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _read_chunks(
    inputs: List[str], chunksize: int
) -> Iterator[Tuple[str, int, int, bytes]]:
    """Yields (input name, byte offset, line count, bytes) for each chunk."""
    for name in inputs:
        display = "standard input" if name == "-" else name
        if name == "-":
            stream: BinaryIO = sys.stdin.buffer
            close = False
        else:
            try:
                stream = open(name, "rb")
            except OSError as error:
                raise CliError(f"cannot read {name!r}: {error.strerror or error}") from None
            close = True
        try:
            offset = 0
            while True:
                try:
                    lines = list(itertools.islice(stream, chunksize))
                except OSError as error:
                    raise CliError(f"cannot read {display!r}: {error.strerror or error}") from None
                if not lines:
                    break
                data = b"".join(lines)
                yield display, offset, len(lines), data
                offset += len(data)
        finally:
            if close:
                stream.close()


def _chunk_function(normalizer: Normalizer) -> Callable[[str], str]:
    """A function that normalizes a chunk of lines, each line on its own."""
    normalize = normalizer.normalize
    if normalize("\n") == "\n":
        # The line feed survives unchanged and is white space, so no run can
        # span it: normalizing the whole chunk at once equals normalizing
        # line by line, at a fraction of the calls.
        return normalize

    def line_by_line(text: str) -> str:
        return "\n".join([normalize(line) for line in text.split("\n")])

    return line_by_line


def _process_chunk(normalize_chunk: Callable[[str], str], data: bytes, errors: str) -> ChunkResult:
    try:
        text = data.decode("utf-8", errors)
    except UnicodeDecodeError as error:
        return (error.start, error.reason)
    return normalize_chunk(text).encode("utf-8")


# Per worker process: the chunk function, built once by the initializer from
# the pickled Normalizer.
_worker_chunk_function: Optional[Callable[[str], str]] = None


def _init_worker(normalizer: Normalizer) -> None:
    global _worker_chunk_function
    # Workers are in the parent's process group, so a signal sent to the group
    # (Ctrl-C in a terminal, `timeout`, a batch scheduler) reaches them too.
    # The parent alone ends the run, letting the chunks in hand finish: a
    # worker that died mid-task could leave the pool's queues locked and its
    # shutdown waiting forever.
    for signum in _HANDLED_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        # Blocked since the parent started this process (see _Blocked); one
        # that came meanwhile is dropped now that it is ignored.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _HANDLED_SIGNALS)
    _worker_chunk_function = _chunk_function(normalizer)


def _worker_process_chunk(task: Tuple[bytes, str]) -> ChunkResult:
    assert _worker_chunk_function is not None
    return _process_chunk(_worker_chunk_function, *task)


def _progress_bar(total: Optional[int]) -> Any:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
    except ImportError:  # tqdm comes with the 'progress' extra; without it, no bar
        return None
    return tqdm(total=total, unit="B", unit_scale=True, file=sys.stderr, leave=False)


def _convert(
    normalizer: Normalizer,
    inputs: List[str],
    sink: BinaryIO,
    sink_name: str,
    jobs: int,
    chunksize: int,
    errors: str,
    total: Optional[int],
    show_progress: bool,
) -> Tuple[int, int, int]:
    lines = bytes_in = bytes_out = 0
    progress = _progress_bar(total) if show_progress else None
    results = _results(normalizer, _read_chunks(inputs, chunksize), jobs, errors)
    try:
        for (name, offset, count, data), result in results:
            _signals.check()
            if not isinstance(result, bytes):
                position, reason = result
                raise CliError(
                    f"cannot decode {name!r} as UTF-8 at byte {offset + position}: {reason} "
                    "(--errors replace goes on with U+FFFD in place of bad bytes)"
                )
            try:
                sink.write(result)
            except BrokenPipeError:
                raise
            except OSError as error:
                raise CliError(f"cannot write {sink_name}: {error.strerror or error}") from None
            lines += count
            bytes_in += len(data)
            bytes_out += len(result)
            if progress is not None:
                progress.update(len(data))
    finally:
        # Shuts the worker pool down now, before the output is dealt with,
        # rather than whenever the generator is collected.
        results.close()
        if progress is not None:
            progress.close()
    return lines, bytes_in, bytes_out


def _results(
    normalizer: Normalizer,
    chunks: Iterator[Tuple[str, int, int, bytes]],
    jobs: int,
    errors: str,
) -> Generator[Tuple[Tuple[str, int, int, bytes], ChunkResult], None, None]:
    """Pairs each chunk with its result, in input order."""
    if jobs == 1:
        normalize_chunk = _chunk_function(normalizer)
        for chunk in chunks:
            yield chunk, _process_chunk(normalize_chunk, chunk[3], errors)
        return
    # A bounded window of pending chunks keeps every worker busy while memory
    # stays bounded (Pool.imap would drain the whole input into its task queue
    # ahead of the workers), and taking results from the left keeps input
    # order. ProcessPoolExecutor rather than Pool: when a worker dies, its
    # futures fail instead of waiting forever.
    window = 4 * jobs
    pending: Deque[Tuple[Tuple[str, int, int, bytes], "Future[ChunkResult]"]] = collections.deque()
    executor: Optional[ProcessPoolExecutor] = None
    completed = broken = False
    try:
        with _signals.deferred(), _Blocked():
            executor = ProcessPoolExecutor(jobs, initializer=_init_worker, initargs=(normalizer,))
        for chunk in chunks:
            # Worker processes start during a submit.
            with _signals.deferred(), _Blocked():
                pending.append((chunk, executor.submit(_worker_process_chunk, (chunk[3], errors))))
            _signals.check()
            if len(pending) >= window:
                result = _result(pending[0][1])
                yield pending.popleft()[0], result
        while pending:
            result = _result(pending[0][1])
            yield pending.popleft()[0], result
        completed = True
    except BrokenProcessPool:
        broken = True
        raise CliError("a worker process died unexpectedly (killed, or out of memory?)") from None
    finally:
        with _signals.deferred():
            _shut_down(executor, pending, completed, broken)


class _Blocked:
    """SIGINT and SIGTERM blocked in the calling thread.

    A process started meanwhile inherits the mask, so neither signal can
    reach a new worker before its initializer ignores them (a fresh
    interpreter would die of SIGTERM, or print a KeyboardInterrupt
    traceback); threads started meanwhile keep it, which leaves signals to
    the main thread. A signal that comes is delivered when the mask is lifted.
    """

    def __enter__(self) -> None:
        if hasattr(signal, "pthread_sigmask"):
            self.previous = signal.pthread_sigmask(signal.SIG_BLOCK, _HANDLED_SIGNALS)

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_SETMASK, self.previous)


def _shut_down(
    executor: Optional[ProcessPoolExecutor],
    pending: "Deque[Tuple[Tuple[str, int, int, bytes], Future[ChunkResult]]]",
    completed: bool,
    broken: bool,
) -> None:
    if executor is None:
        return
    if broken:
        # The pool stops its other workers with SIGTERM, which they ignore:
        # kill them, or its clean-up waits for them forever. Its futures have
        # failed already; cancelling them would race with the pool.
        for process in list((getattr(executor, "_processes", None) or {}).values()):
            process.kill()
    elif not completed:
        # Interrupted or failed: chunks not handed to a worker yet are
        # dropped, those in hand (about two per worker) finish, then the
        # workers exit.
        for _, future in pending:
            future.cancel()
    executor.shutdown(wait=True)


# How often a wait for a worker's result looks for a signal.
_POLL_SECONDS = 0.1


def _result(future: "Future[ChunkResult]") -> ChunkResult:
    while True:
        # The wait is deferred because a signal's exception inside the
        # future's condition variable could leave its lock taken, and the
        # pool's manager thread would block on it forever.
        with _signals.deferred():
            done, _ = wait([future], timeout=_POLL_SECONDS)
        _signals.check()
        if done:
            break
    try:
        return future.result()
    except (BrokenProcessPool, MemoryError):
        raise
    except Exception as error:  # re-raised from a worker; no traceback for users
        raise CliError(f"a worker process failed: {error!r}") from None
