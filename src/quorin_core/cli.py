"""quorin-normalize: normalizes UTF-8 text files, JSON Lines fields and
Parquet columns with a profile.

Text is read in blocks of bytes, normalized natively (checked as UTF-8 on
the way, on N threads with -j N) and written as bytes, with the repeat
limit's run state carried from block to block: the output is exactly what
normalizing the whole text at once gives, and memory stays a few blocks
whatever the length of a line. Reading (and decompressing) and writing (and
compressing) run on threads of their own beside the normalizing.

An output file is written under a temporary name in its own directory and
moved into place only when everything has succeeded; SIGINT and SIGTERM at
any moment end the run with 130 or 143 and leave nothing behind (see
_cli_signals).
"""

from __future__ import annotations

import argparse
import os
import queue
import re
import signal
import stat
import sys
import threading
import time
from typing import (
    IO,
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Hashable,
    Iterator,
    List,
    NoReturn,
    Optional,
    Sequence,
    Tuple,
)

from quorin_core._cli_files import CliError, InputFiles, OpenOutput, Output
from quorin_core._cli_pipeline import (
    Converter,
    Piece,
    Stopped,
    TextConverter,
    read_pieces,
    run_pipeline,
)
from quorin_core._cli_signals import Interrupted, signals
from quorin_core._normalizer import Normalizer
from quorin_core._profile import ProfileError, list_profiles, load_profile, read_profile

# JSON Lines, Parquet and the counting of changes are imported when asked
# for: start-up is paid on every run, and counts against small inputs.
if TYPE_CHECKING:
    from quorin_core._changes import ChangeCounter

PROG = "quorin-normalize"
# Per thread: large enough that a thread's share of a piece outweighs
# starting it, small enough that -j 8 keeps pieces (and memory) small.
DEFAULT_BLOCK_SIZE = 256 << 10
# Far past where a larger block reads any faster; a piece of 1024 of them
# still has a size that reads and allocations take.
MAX_BLOCK_SIZE = 1 << 30
# The most threads the native calls take.
MAX_JOBS = 1024

EXAMPLES = """\
examples:
  quorin-normalize -p amharic corpus.txt.gz -o corpus.normalized.txt.zst -j 8
  quorin-normalize -p amharic --jsonl-field text --jsonl-field meta.title data.jsonl -o out.jsonl
  quorin-normalize -p amharic --parquet-column text -r corpus/ --output-dir normalized/ --stats

Compressed input (gzip, bzip2, xz, zstd) is recognised by its first bytes;
an output named .gz, .bz2, .xz or .zst is compressed. Exit status: 0 done,
1 error (one line on standard error), 2 wrong options, 130/143 interrupted
by SIGINT/SIGTERM, 141 the reader of standard output went away.
"""


class _Parser(argparse.ArgumentParser):
    def print_help(self, file: Any = None) -> None:
        # argparse drops a failure to write the help, and one still held in
        # the buffer surfaces only at exit, as status 120.
        if file is None:
            _write_stdout(self.format_help())
        else:
            super().print_help(file)

    def error(self, message: str) -> NoReturn:
        if sys.stderr is None:
            # Standard error is closed (2>&-): argparse would print the usage
            # to standard output instead, among the text.
            self.exit(2)
        super().error(message)


def _size(text: str) -> int:
    """A size in bytes: 65536, 64K, 1M, 1MiB, 1G (powers of 1024)."""
    match = re.fullmatch(r"(\d+)\s*([kmg]?)(?:i?b)?", text.strip(), re.IGNORECASE)
    if match is None:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (examples: 65536, 64K, 4M)")
    digits = match.group(1).lstrip("0") or "0"
    # Beyond any limit already; and int() refuses thousands of digits.
    too_many_digits = len(digits) > len(str(MAX_BLOCK_SIZE))
    size = 0 if too_many_digits else int(digits)
    size <<= {"": 0, "k": 10, "m": 20, "g": 30}[match.group(2).lower()]
    if too_many_digits or size > MAX_BLOCK_SIZE:
        raise argparse.ArgumentTypeError("the block size must be at most 1G")
    if size < 1:
        raise argparse.ArgumentTypeError("the block size must be at least 1 byte")
    return size


def _make_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Normalize UTF-8 text, JSON Lines fields or Parquet columns with a profile.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "inputs", nargs="*", metavar="INPUT",
        help="input files ('-' or none: standard input), read as one text in order",
    )
    parser.add_argument(
        "-p", "--profile", metavar="NAME|PATH", help="a shipped profile's name or a profile file"
    )
    where = parser.add_argument_group("output")
    where.add_argument(
        "-o", "--output", metavar="FILE",
        help="output file (default or '-': standard output); .gz, .bz2, .xz, .zst compress",
    )
    where.add_argument(
        "--output-dir", metavar="DIR",
        help="normalize each input into a file of the same name in DIR",
    )
    where.add_argument(
        "-r", "--recursive", action="store_true",
        help="with --output-dir: every file under the directories given, same tree in DIR",
    )
    work = parser.add_argument_group("work")
    work.add_argument(
        "-j", "--jobs", type=int, default=1, metavar="N",
        help=f"threads (default 1; 0: one per CPU; at most {MAX_JOBS})",
    )
    work.add_argument(
        "--block-size", type=_size, default=DEFAULT_BLOCK_SIZE, metavar="SIZE",
        help="bytes read at a time per thread (default 256K, at most 1G); memory is a few "
        "blocks per thread",
    )
    work.add_argument(
        "--errors", choices=("strict", "replace"), default="strict",
        help="undecodable input: stop with an error (strict, default) or "
        "replace the bad bytes with U+FFFD and go on (replace)",
    )
    # Lines are no longer the unit: accepted so that scripts keep working.
    work.add_argument("--chunksize", type=int, metavar="LINES", help=argparse.SUPPRESS)
    formats = parser.add_argument_group("formats")
    formats.add_argument(
        "--jsonl-field", action="append", metavar="PATH", default=[],
        help="JSON Lines: normalize this string field of each line (a.b for nested "
        "objects; repeatable); everything else is kept byte for byte",
    )
    formats.add_argument(
        "--jsonl-pass-through", action="store_true",
        help="JSON Lines: keep lines that are not objects, and fields that are missing or "
        "not strings, as they are (default: stop with an error naming the line)",
    )
    formats.add_argument(
        "--jsonl-null", choices=("keep", "error"), default=None,
        help="JSON Lines: a named field that is null is kept as null (keep, default, as the "
        "API keeps None) or stops the run (error)",
    )
    formats.add_argument(
        "--parquet-column", action="append", metavar="NAME", default=[],
        help="Parquet: normalize this string column (repeatable); needs pyarrow",
    )
    report = parser.add_argument_group("reports")
    report.add_argument(
        "-q", "--quiet", action="store_true", help="no progress bar, no summary"
    )
    report.add_argument(
        "--stats", action="store_true",
        help="at the end, a table of what the profile changed (a slower counting pass)",
    )
    report.add_argument(
        "--stats-json", metavar="FILE", help="write the full counts of changes as JSON to FILE"
    )
    report.add_argument(
        "--list-profiles", action="store_true",
        help="print the shipped profiles with their descriptions and exit",
    )
    report.add_argument("--version", action="store_true", help="print the version and exit")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the tool; returns the exit status (0 success, 1 error, 2 usage)."""
    installed = signals.install()
    _reports.reset()
    try:
        try:
            return _flush_standard_streams(_main(argv))
        except Interrupted as interrupted:  # came while another failure was reported
            return _report_interrupted(interrupted.signum)
    finally:
        if installed:
            signals.restore()


def _main(argv: Optional[Sequence[str]]) -> int:
    parser = _make_parser()
    try:
        args = parser.parse_args(argv)
        if args.version:
            _print(f"{PROG} {_version()}")
            return 0
        if args.list_profiles:
            _print(_profile_list())
            return 0
        if args.profile is None:
            parser.error("a profile is required: --profile NAME|PATH")
        if args.jobs < 0:
            parser.error("--jobs must be 0 or more")
        if args.jobs > MAX_JOBS:
            parser.error(f"--jobs must be at most {MAX_JOBS}")
        if args.jsonl_field and args.parquet_column:
            parser.error("--jsonl-field and --parquet-column cannot go together")
        if args.jsonl_pass_through and not args.jsonl_field:
            parser.error("--jsonl-pass-through needs --jsonl-field")
        if args.jsonl_null and not args.jsonl_field:
            parser.error("--jsonl-null needs --jsonl-field")
        if args.output and args.output_dir:
            parser.error("-o and --output-dir cannot go together")
        if args.recursive and not args.output_dir:
            parser.error("-r needs --output-dir")
        if args.jsonl_field:
            from quorin_core._cli_jsonl import field_tree

            try:
                field_tree(args.jsonl_field)
            except ValueError as error:
                parser.error(str(error))
        if args.chunksize is not None and not args.quiet:
            _report(f"{PROG}: --chunksize is ignored: the tool reads blocks of bytes "
                    "(--block-size)")
        _run(args)
        # A signal that came while the output was being moved into place, or
        # whose exception a finalizer swallowed, still decides the status.
        signals.check()
        return 0
    except SystemExit as exited:  # argparse: after --help, or wrong options
        code = exited.code
        return code if isinstance(code, int) else 0 if code is None else 1
    except CliError as error:
        _report(f"{PROG}: error: {error}")
        return 1
    except Interrupted as interrupted:
        return _report_interrupted(interrupted.signum)
    except KeyboardInterrupt:  # SIGINT where the guard could not be installed
        return _report_interrupted(signal.SIGINT)
    except BrokenPipeError:
        # The reader of standard output went away (as `| head` does). Point
        # stdout at devnull so that the interpreter's final flush stays quiet.
        _silence(sys.stdout)
        return 141
    except OSError as error:  # writing failed: a full disk, a lost device
        where = f" ({error.filename})" if error.filename else ""
        _report(f"{PROG}: error: {error.strerror or error}{where}")
        return 1
    except MemoryError:
        _report(f"{PROG}: error: out of memory (try a smaller --block-size; "
                "a JSON Lines line is held whole)")
        return 1


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("quorin_core_native")
    except Exception:  # not installed as a distribution (run from a copy)
        return "(version unknown)"


def _profile_list() -> str:
    lines = []
    names = list_profiles()
    width = max([len(name) for name in names] + [1])
    for name in names:
        try:
            description = read_profile(name)["description"] or "(no description)"
        except ProfileError as error:
            description = f"(cannot be read: {error})"
        lines.append(f"{name:<{width}}  {description}")
    return "\n".join(lines)


def _print(text: str) -> None:
    _write_stdout(text + "\n")


def _write_stdout(text: str) -> None:
    """Writes and flushes at once, so that a failure is one line here."""
    stdout = sys.stdout
    if stdout is None:
        raise CliError("cannot write standard output: it is closed")
    try:
        stdout.write(text)
        stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        # What is still held would fail again at the interpreter's exit.
        _silence(stdout)
        raise CliError(f"cannot write standard output: {error.strerror or error}") from None


def _report_interrupted(signum: int) -> int:
    _report(f"{PROG}: " + ("interrupted" if signum == signal.SIGINT else "terminated"))
    return 128 + signum


class _Reports:
    """What became of the lines for standard error, for the exit status: a
    report that could not be written fails a run that went well (141 if its
    reader went away, as standard output's going away gives)."""

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        self.lost = False
        self.pipe_broken = False

    def status(self, status: int) -> int:
        if status != 0:
            return status
        return 141 if self.pipe_broken else 1 if self.lost else 0


_reports = _Reports()


def _report(line: str) -> None:
    # With standard error closed (2>&-) sys.stderr is None, and print() would
    # then write to standard output, among the normalized text.
    stderr = sys.stderr
    if stderr is None:
        return
    try:
        print(line, file=stderr)
        stderr.flush()  # block-buffered on CPython 3.8
    except OSError as error:
        # There is nowhere to say it: the status does. The stream goes to the
        # null device so that what it still holds cannot fail again at exit.
        _reports.lost = True
        _reports.pipe_broken |= isinstance(error, BrokenPipeError)
        _silence(stderr)


def _flush_standard_streams(status: int) -> int:
    """Writes out what standard output and error still hold, so that a
    failure shows in the status (and for output in a line), not as the
    interpreter's message at exit with status 120."""
    stdout = sys.stdout
    if stdout is not None:
        try:
            stdout.flush()
        except BrokenPipeError:
            _silence(stdout)
            status = status or 141
        except OSError as error:
            _silence(stdout)
            _report(f"{PROG}: error: cannot write standard output: {error.strerror or error}")
            status = status or 1
        except ValueError:  # closed by whoever replaced it
            pass
    stderr = sys.stderr
    if stderr is not None:
        try:
            stderr.flush()
        except OSError as error:
            _reports.lost = True
            _reports.pipe_broken |= isinstance(error, BrokenPipeError)
            _silence(stderr)
        except ValueError:
            pass
    return _reports.status(status)


def _silence(stream: Optional[IO[str]]) -> None:
    """Points a standard stream's descriptor at the null device: what it
    holds then goes nowhere instead of failing at the interpreter's exit."""
    if stream is None:
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stream.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _is_tty(stream: Optional[IO[str]]) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError):
        return False


def _total_size(inputs: Sequence[str]) -> Optional[int]:
    total = 0
    for name in inputs:
        try:
            if name == "-" or not os.path.isfile(name):
                return None
            total += os.path.getsize(name)
        except OSError:
            return None
    return total


class _Progress:
    """One bar by bytes over every input (tqdm, from the 'progress' extra;
    without it, none), safe to update from several threads."""

    def __init__(self, total: Optional[int], show: bool) -> None:
        self.bar: Any = None
        self.lock = threading.Lock()
        if not show:
            return
        try:
            from tqdm import tqdm  # type: ignore[import-not-found,import-untyped,unused-ignore]
        except ImportError:
            return
        self.bar = tqdm(total=total, unit="B", unit_scale=True, file=sys.stderr, leave=False)

    def update(self, size: int) -> None:
        if self.bar is not None:
            with self.lock:
                self.bar.update(size)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class _Totals:
    def __init__(self) -> None:
        self.files = 0
        self.lines = 0
        self.bytes_in = 0
        self.bytes_out = 0
        self.lock = threading.Lock()

    def add(self, lines: int, bytes_in: int, bytes_out: int) -> None:
        with self.lock:
            self.files += 1
            self.lines += lines
            self.bytes_in += bytes_in
            self.bytes_out += bytes_out


class _Job:
    """What every conversion of this run shares."""

    def __init__(self, args: argparse.Namespace, normalizer: Normalizer) -> None:
        self.args = args
        self.normalizer = normalizer
        self.jobs: int = args.jobs or min(os.cpu_count() or 1, MAX_JOBS)
        self.block_size: int = args.block_size
        self.counter: Optional["ChangeCounter"] = None
        if args.stats or args.stats_json:
            from quorin_core._changes import ChangeCounter

            self.counter = ChangeCounter(normalizer)
        self.totals = _Totals()
        self.progress: Optional[_Progress] = None
        self.unit = "rows" if args.parquet_column else "lines"

    def count_texts(self, texts: List[str]) -> None:
        assert self.counter is not None
        self.counter.add_texts(texts)

    def converter(self, names: Sequence[str], threads: int) -> Converter:
        args = self.args
        if args.jsonl_field:
            from quorin_core._cli_jsonl import JsonlConverter

            return JsonlConverter(
                self.normalizer, names, args.jsonl_field, args.jsonl_pass_through, args.errors,
                threads, self.count_texts if self.counter else None,
                null_error=args.jsonl_null == "error",
            )
        return TextConverter(
            self.normalizer, names, args.errors, threads,
            self.counter,
        )

    def convert(
        self, names: Sequence[str], output: OpenOutput, threads: int, stop: Optional[threading.Event]
    ) -> None:
        """Converts `names` (one text) into `output`: through the pipeline
        of threads when `stop` is None, else on this thread alone."""
        progress = self.progress.update if self.progress is not None else None
        if self.args.parquet_column:
            from quorin_core._cli_parquet import convert_parquet

            name = names[0]
            rows, bytes_in, bytes_out = convert_parquet(
                name, name, output, self.normalizer, self.args.parquet_column, threads,
                progress, self.count_texts if self.counter else None, stop, self.args.errors,
            )
            self.totals.add(rows, bytes_in, bytes_out)
            return
        converter = self.converter(names, threads)
        piece_size = self.block_size * threads
        count_lines = not self.args.quiet and not self.args.jsonl_field
        if stop is None:
            run_pipeline(lambda stop: read_pieces(names, piece_size, stop, count_lines),
                         converter, output, progress)
        else:
            _convert_here(read_pieces(names, piece_size, stop, count_lines), converter, output,
                          stop, progress)
        self.totals.add(converter.lines, converter.bytes_in, converter.bytes_out)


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


def _run(args: argparse.Namespace) -> None:
    try:
        normalizer = load_profile(args.profile)
    except ProfileError as error:
        raise CliError(str(error)) from None
    if args.parquet_column:
        # Importing pyarrow runs callbacks (weak references) in which an
        # interrupt would only be reported as ignored: it is recorded, and
        # the run ends at the next check.
        with signals.deferred():
            from quorin_core._cli_parquet import load_pyarrow

            load_pyarrow()
        signals.check()
    job = _Job(args, normalizer)
    stats = None
    if args.stats_json is not None:
        stats = Output.resolve(args.stats_json)
        stats.check_compression()
    started = time.perf_counter()
    if args.output_dir is not None:
        pairs = _plan(args.inputs, args.output_dir, args.recursive, args.quiet)
        input_files = InputFiles([name for name, _ in pairs])
        _refuse_clashes(pairs, input_files)
        if stats is not None:
            _refuse_stats_onto(stats, args.stats_json, input_files, [output for _, output in pairs])
        total = _total_size([name for name, _ in pairs])
        job.progress = _Progress(total, not args.quiet and _is_tty(sys.stderr))
        try:
            _run_many(job, pairs)
        finally:
            job.progress.close()
    else:
        inputs = args.inputs or ["-"]
        if inputs.count("-") > 1:
            raise CliError("standard input ('-') can be read only once")
        if "-" in inputs and sys.stdin is None:
            raise CliError("cannot read standard input: it is closed")
        if args.parquet_column:
            if len(inputs) != 1 or inputs[0] == "-":
                raise CliError("Parquet input must be one file (several go with --output-dir)")
        output = Output.resolve(args.output)
        if args.parquet_column and output.compression is not None:
            raise CliError(
                f"cannot write {output.display}: Parquet output is not compressed by its name "
                "(its columns keep their own compression)"
            )
        output.check_compression()
        input_files = InputFiles(inputs)
        output.refuse_among(input_files)
        if stats is not None:
            _refuse_stats_onto(stats, args.stats_json, input_files, [output])
        job.progress = _Progress(_total_size(inputs), not args.quiet and _is_tty(sys.stderr))
        try:
            with output.open() as opened:
                job.convert(inputs, opened, job.jobs, None)
        finally:
            job.progress.close()
    elapsed = time.perf_counter() - started
    totals = job.totals
    if not args.quiet:
        rate = totals.bytes_in / elapsed / 1e6 if elapsed > 0 else float("inf")
        files = f"{totals.files} files, " if args.output_dir is not None else ""
        _report(
            f"{PROG}: {files}{totals.lines} {job.unit}, {totals.bytes_in} bytes in, "
            f"{totals.bytes_out} bytes out, {elapsed:.2f} s, {rate:.1f} MB/s"
        )
    if job.counter is not None:
        if args.stats:
            for line in job.counter.table_lines():
                _report(f"{PROG}: {line}")
        if stats is not None:
            with stats.open() as opened:
                opened.sink.write(job.counter.dumps().encode("utf-8"))
                opened.sink.finish()


def _refuse_stats_onto(
    stats: Output, name: str, inputs: InputFiles, outputs: Sequence[Output]
) -> None:
    """Refuses counts that would replace an input (read by then, but lost)
    or go where the text goes."""
    destination = stats.destination()
    if destination is None:  # /dev/null, a terminal
        return
    held = inputs.holding(stats.status())
    if held is not None:
        also = "" if held == name else f" ({InputFiles.display(held)})"
        raise CliError(f"--stats-json {name!r} is also an input{also}: the counts would "
                       "replace it; write them to another file")
    for output in outputs:
        if output.destination() == destination:
            also = "" if output.path == name else f" ({output.display})"
            raise CliError(f"--stats-json {name!r} is also an output{also}: the counts and the "
                           "text would go to one place; write the counts to another file")


def _plan(
    inputs: Sequence[str], output_dir: str, recursive: bool, quiet: bool = False
) -> List[Tuple[str, Output]]:
    """(input, output) for each file to normalize into `output_dir`."""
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
            for folder, subfolders, files in os.walk(name):
                # A run into a folder inside the tree must not take in its
                # own earlier outputs.
                subfolders[:] = sorted(
                    sub for sub in subfolders
                    if os.path.realpath(os.path.join(folder, sub)) != target_real
                )
                for file in sorted(files):
                    path = os.path.join(folder, file)
                    special = _special_kind(path)
                    if special is not None:
                        if not quiet:
                            _report(f"{PROG}: skipped {path!r}: {special}, not a regular file")
                        continue
                    pairs.append((path, os.path.join(output_dir, os.path.relpath(path, name))))
        else:
            pairs.append((name, os.path.join(output_dir, os.path.basename(name))))
    planned: List[Tuple[str, Output]] = []
    for name, target in pairs:
        output = Output.resolve(target)
        output.check_compression()
        planned.append((name, output))
    return planned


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


def _refuse_clashes(pairs: Sequence[Tuple[str, Output]], inputs: InputFiles) -> None:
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


def _run_many(job: _Job, pairs: List[Tuple[str, Output]]) -> None:
    """Each input into its own output: files of a piece or more one after
    another with every thread on their blocks; smaller ones side by side, a
    thread each (or, on one thread, one after another without helper
    threads, which would cost more than such a file's work)."""
    for _, output in pairs:
        assert output.path is not None
        folder = os.path.dirname(output.path)
        if folder:
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as error:
                raise CliError(f"cannot make {folder!r}: {error.strerror or error}") from None
    large_from = job.block_size * job.jobs
    small: List[Tuple[str, Output]] = []
    small_bytes = 0
    for name, output in pairs:
        try:
            size = os.path.getsize(name)
        except OSError:
            size = large_from
        if size >= large_from:
            with output.open() as opened:
                job.convert([name], opened, job.jobs, None)
        else:
            small.append((name, output))
            small_bytes += size
    # A small file costs the interpreter about a third of a millisecond,
    # which threads cannot share, and a native thread does 32 KiB in about
    # a tenth of that: side by side only as far as the work outweighs it.
    side_by_side = min(job.jobs, small_bytes // max(1, len(small)) // _WORTH_A_THREAD)
    if side_by_side > 1:
        _run_side_by_side(job, small, side_by_side)
        return
    never = threading.Event()
    for name, output in small:
        with output.open() as opened:
            job.convert([name], opened, 1, never)


# Average bytes per small file for each thread that takes them side by side.
_WORTH_A_THREAD = 32 << 10


def _run_side_by_side(job: _Job, pairs: List[Tuple[str, Output]], count: int) -> None:
    stop = threading.Event()
    work: "queue.Queue[Tuple[str, Output]]" = queue.Queue()
    for pair in pairs:
        work.put(pair)
    failures: List[BaseException] = []
    opened_now: List[OpenOutput] = []
    lock = threading.Lock()

    def worker() -> None:
        while not stop.is_set():
            try:
                name, output = work.get_nowait()
            except queue.Empty:
                return
            opened = output.open()
            try:
                with lock:
                    opened_now.append(opened)
                with opened:
                    job.convert([name], opened, 1, stop)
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
        for number in range(min(count, len(pairs)))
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
                    try:
                        os.unlink(temporary)
                    except OSError:
                        pass
