"""quorin-normalize: normalizes text files line by line with a profile.

Input is read in chunks of whole lines, so memory stays bounded whatever the
size of the input (a single line is held whole). Each line is normalized on
its own and its line feed is written back unchanged, so the output has as
many lines as the input. With -j N, chunks go to N worker processes and come
back in input order. The output file is written under a temporary name in its
own directory and moved into place only when everything has succeeded.
"""

from __future__ import annotations

import argparse
import collections
import itertools
import os
import signal
import stat
import sys
import tempfile
import time
from concurrent.futures import Future, ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from typing import IO, Any, BinaryIO, Callable, Deque, Iterator, List, Optional, Sequence, Tuple, Union

from quorin_core._normalizer import Normalizer
from quorin_core._profile import ProfileError, list_profiles, load_profile

PROG = "quorin-normalize"

# What a chunk turns into: the encoded output, or where and why decoding
# failed (offset within the chunk, reason).
ChunkResult = Union[bytes, Tuple[int, str]]


class CliError(Exception):
    """A failure to report as one line on standard error, without a traceback."""


class _Terminated(Exception):
    """Raised from the SIGTERM handler so that clean-up code runs."""


def _make_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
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
    parser = _make_parser()
    args = parser.parse_args(argv)
    if args.list_profiles:
        print("\n".join(list_profiles()))
        return 0
    if args.profile is None:
        parser.error("a profile is required: --profile NAME|PATH")
    if args.jobs < 0:
        parser.error("--jobs must be 0 or more")
    if args.chunksize < 1:
        parser.error("--chunksize must be 1 or more")

    previous_handler = _install_sigterm_handler()
    try:
        _run(args)
        return 0
    except CliError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except _Terminated:
        print(f"{PROG}: terminated", file=sys.stderr)
        return 143
    except BrokenPipeError:
        # The reader of standard output went away (as `| head` does). Point
        # stdout at devnull so that the interpreter's final flush stays quiet.
        _silence_stdout()
        return 141
    except OSError as error:  # writing failed: a full disk, a lost device
        where = f" ({error.filename})" if error.filename else ""
        print(f"{PROG}: error: {error.strerror or error}{where}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"{PROG}: error: out of memory (a very long line? try a smaller --chunksize)",
              file=sys.stderr)
        return 1
    finally:
        if previous_handler is not None:
            signal.signal(signal.SIGTERM, previous_handler)


def _install_sigterm_handler() -> Any:
    def handle(signum: int, frame: Any) -> None:
        raise _Terminated()

    try:
        return signal.signal(signal.SIGTERM, handle)
    except ValueError:  # not the main thread: leave signals alone
        return None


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
    output = None if args.output in (None, "-") else args.output
    if output is not None:
        _refuse_output_among_inputs(output, inputs)
    if inputs.count("-") > 1:
        raise CliError("standard input ('-') can be read only once")

    jobs = args.jobs or os.cpu_count() or 1
    total = _total_size(inputs)
    started = time.perf_counter()
    with _open_output(output) as sink:
        lines, bytes_in, bytes_out = _convert(
            normalizer, inputs, sink, "standard output" if output is None else repr(output),
            jobs, args.chunksize, args.errors, total,
            show_progress=not args.quiet and _is_tty(sys.stderr),
        )
    elapsed = time.perf_counter() - started
    if not args.quiet:
        rate = bytes_in / elapsed / 1e6 if elapsed > 0 else float("inf")
        print(
            f"{PROG}: {lines} lines, {bytes_in} bytes in, {bytes_out} bytes out, "
            f"{elapsed:.2f} s, {rate:.1f} MB/s",
            file=sys.stderr,
        )


def _is_tty(stream: IO[str]) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _refuse_output_among_inputs(output: str, inputs: List[str]) -> None:
    # realpath catches ./a vs a and symbolic links; samefile catches hard links.
    output_real = os.path.realpath(output)
    for name in inputs:
        if name == "-":
            continue
        same = os.path.realpath(name) == output_real
        if not same:
            try:
                same = os.path.samefile(name, output)
            except OSError:
                same = False
        if same:
            raise CliError(
                f"output {output!r} is also an input: it would be replaced before it "
                "was read; write to another file"
            )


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


class _open_output:
    """Standard output, or a temporary file moved over `path` on success.

    Only a regular file (or a path that does not exist yet) is replaced: a
    device or a FIFO given as the output (/dev/null, a named pipe) is written
    in place, since moving a file over it would destroy it. A symbolic link
    keeps pointing where it did; the file it names is replaced.
    """

    def __init__(self, path: Optional[str]) -> None:
        self.path = path
        self.target = os.path.realpath(path) if path is not None else None
        self.temporary: Optional[str] = None
        self.file: Optional[BinaryIO] = None

    def __enter__(self) -> BinaryIO:
        if self.path is None or self.target is None:
            return sys.stdout.buffer
        try:
            if os.path.exists(self.target) and not stat.S_ISREG(os.stat(self.target).st_mode):
                self.file = open(self.target, "wb")
                return self.file
            descriptor, self.temporary = tempfile.mkstemp(
                dir=os.path.dirname(self.target),
                prefix="." + os.path.basename(self.target) + ".",
                suffix=".tmp",
            )
        except OSError as error:
            raise CliError(f"cannot write {self.path!r}: {error.strerror or error}") from None
        self.file = os.fdopen(descriptor, "wb")
        return self.file

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if self.path is None or self.target is None:
            if kind is None:
                sys.stdout.buffer.flush()
            return
        assert self.file is not None
        try:
            self.file.close()
            if kind is None and self.temporary is not None:
                os.chmod(self.temporary, _mode_for(self.target))
                os.replace(self.temporary, self.target)
                self.temporary = None
        except OSError as error:
            raise CliError(f"cannot write {self.path!r}: {error.strerror or error}") from None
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
    # The parent handles Ctrl-C for the whole run and shuts the pool down; a
    # forked worker must not inherit the parent's SIGTERM handler either.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    _worker_chunk_function = _chunk_function(normalizer)


def _worker_process_chunk(task: Tuple[bytes, str]) -> ChunkResult:
    assert _worker_chunk_function is not None
    return _process_chunk(_worker_chunk_function, *task)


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
    progress = None
    if show_progress:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

        progress = tqdm(total=total, unit="B", unit_scale=True, file=sys.stderr, leave=False)
    try:
        for (name, offset, count, data), result in _results(
            normalizer, _read_chunks(inputs, chunksize), jobs, errors
        ):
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
        if progress is not None:
            progress.close()
    return lines, bytes_in, bytes_out


def _results(
    normalizer: Normalizer,
    chunks: Iterator[Tuple[str, int, int, bytes]],
    jobs: int,
    errors: str,
) -> Iterator[Tuple[Tuple[str, int, int, bytes], ChunkResult]]:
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
    executor = ProcessPoolExecutor(jobs, initializer=_init_worker, initargs=(normalizer,))
    try:
        for chunk in chunks:
            pending.append((chunk, executor.submit(_worker_process_chunk, (chunk[3], errors))))
            if len(pending) >= window:
                done, future = pending.popleft()
                yield done, _result(future)
        while pending:
            done, future = pending.popleft()
            yield done, _result(future)
    finally:
        # Pending chunks are left to finish rather than cancelled: at most one
        # window of them, and cancelling races with the pool's own clean-up
        # when the workers were killed (CPython 3.11 then reports a spurious
        # InvalidStateError from its manager thread).
        executor.shutdown(wait=True)


def _result(future: "Future[ChunkResult]") -> ChunkResult:
    try:
        return future.result()
    except BrokenProcessPool:
        raise CliError(
            "a worker process died unexpectedly (killed, or out of memory?)"
        ) from None
    except (MemoryError, _Terminated):
        # A worker signalled together with the whole process group can report
        # the signal before the parent's own handler has run.
        raise
    except Exception as error:  # re-raised from a worker; no traceback for users
        raise CliError(f"a worker process failed: {error!r}") from None
