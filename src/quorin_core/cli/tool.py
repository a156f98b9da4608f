"""quorin-normalize from its arguments to its exit status: what each failure
reports and which status it gives (0 done, 1 error, 2 usage, 130 and 143
interrupted, 141 the reader of standard output went away)."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from typing import List, Optional, Sequence

from quorin_core.cli import runner
from quorin_core.cli.arguments import check, make_parser
from quorin_core.cli.inputs import Selection, plan, total_size
from quorin_core.cli.messages import (
    PROG,
    CliError,
    UsageError,
    flush_standard_streams,
    is_tty,
    print_line,
    report,
    reports,
    silence,
)
from quorin_core.cli.outputs import InputFiles, Output, refuse_clashes, remove_left_temporaries
from quorin_core.cli.signals import Interrupted, signals
from quorin_core.cli.stats import Progress, Stats
from quorin_core import ProfileError, list_profiles, load_profile, read_profile

__all__ = ["main"]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the tool; returns the exit status (0 success, 1 error, 2 usage)."""
    try:
        try:
            # Within the try: a signal may come as the handlers go in.
            signals.install()
            signals.check()
            reports.reset()
            status = flush_standard_streams(_main(argv))
        except Interrupted as interrupted:  # came while another failure was reported
            status = _report_interrupted(interrupted.signum)
        except KeyboardInterrupt:  # SIGINT still the interpreter's
            status = _report_interrupted(signal.SIGINT)
    finally:
        with signals.deferred():
            remove_left_temporaries()
        received = signals.restore()
    # A signal that came as the handlers went out, or whose exception was
    # lost before another failure ended the run, still decides the status.
    if received is not None and status != 128 + received:
        status = _report_interrupted(received)
    return status


def _main(argv: Optional[Sequence[str]]) -> int:
    parser = make_parser()
    try:
        args = parser.parse_args(argv)
        if args.version:
            print_line(f"{PROG} {_version()}")
            return 0
        if args.list_profiles:
            print_line(_profile_list())
            return 0
        check(parser, args)
        if args.chunksize is not None and not args.quiet:
            report(f"{PROG}: --chunksize is ignored: the tool reads blocks of bytes (--block-size)")
        _run(args)
        # A signal that came while the output was being moved into place, or
        # whose exception a finalizer swallowed, still decides the status.
        signals.check()
        return 0
    except SystemExit as exited:  # argparse: after --help, or wrong options
        code = exited.code
        return code if isinstance(code, int) else 0 if code is None else 1
    except UsageError as error:
        report(f"{PROG}: error: {error}")
        return 2
    except CliError as error:
        report(f"{PROG}: error: {error}")
        return 1
    except Interrupted as interrupted:
        return _report_interrupted(interrupted.signum)
    except KeyboardInterrupt:  # SIGINT where the guard could not be installed
        return _report_interrupted(signal.SIGINT)
    except BrokenPipeError:
        # The reader of standard output went away (as `| head` does). Point
        # stdout at devnull so that the interpreter's final flush stays quiet.
        silence(sys.stdout)
        return 141
    except OSError as error:  # writing failed: a full disk, a lost device
        where = f" ({error.filename})" if error.filename else ""
        report(f"{PROG}: error: {error.strerror or error}{where}")
        return 1
    except MemoryError:
        report(
            f"{PROG}: error: out of memory (try a smaller --block-size; "
            "a JSON Lines line is held whole)"
        )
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


def _report_interrupted(signum: int) -> int:
    report(f"{PROG}: " + ("interrupted" if signum == signal.SIGINT else "terminated"))
    return 128 + signum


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
            from quorin_core.cli.parquet import load_pyarrow

            load_pyarrow()
        signals.check()
    stats = Stats(args, normalizer)
    job = runner.Job(args, normalizer, stats)
    started = time.perf_counter()
    conversions: List[runner.Conversion]
    if args.output_dir is not None:
        pairs = []
        found = plan(
            args.inputs,
            args.output_dir,
            args.recursive,
            args.quiet,
            Selection(args.include, args.exclude, args.hidden),
        )
        for name, target in found:
            output = Output.resolve(target, args.compress_level)
            output.check_compression()
            pairs.append((name, output))
        if args.compress_level is not None:
            _refuse_level_unused([output for _, output in pairs])
        input_files = InputFiles([name for name, _ in pairs])
        refuse_clashes(pairs, input_files)
        stats.refuse_onto(input_files, [output for _, output in pairs])
        _make_folders([output for _, output in pairs])
        conversions = [([name], output) for name, output in pairs]
        sizes = total_size([name for name, _ in pairs])
    else:
        inputs = args.inputs or ["-"]
        if inputs.count("-") > 1:
            raise CliError("standard input ('-') can be read only once")
        if "-" in inputs and sys.stdin is None:
            raise CliError("cannot read standard input: it is closed")
        if args.parquet_column:
            if len(inputs) != 1 or inputs[0] == "-":
                raise CliError("Parquet input must be one file (several go with --output-dir)")
        output = Output.resolve(args.output, args.compress_level)
        if args.parquet_column and output.compression is not None:
            raise CliError(
                f"cannot write {output.display}: Parquet output is not compressed by its name "
                "(its columns keep their own compression)"
            )
        if args.compress_level is not None:
            _refuse_level_unused([output])
        output.check_compression()
        input_files = InputFiles(inputs)
        output.refuse_among(input_files)
        stats.refuse_onto(input_files, [output])
        conversions = [(inputs, output)]
        sizes = total_size(inputs)
    job.progress = Progress(sizes, not args.quiet and is_tty(sys.stderr))
    try:
        runner.run(job, conversions)
    finally:
        job.progress.close()
    stats.report(time.perf_counter() - started)


def _make_folders(outputs: Sequence[Output]) -> None:
    for output in outputs:
        assert output.path is not None
        folder = os.path.dirname(output.path)
        if folder:
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as error:
                raise CliError(f"cannot make {folder!r}: {error.strerror or error}") from None


def _refuse_level_unused(outputs: Sequence[Output]) -> None:
    if all(output.compression is None for output in outputs):
        raise UsageError(
            "--compress-level needs a compressed output (named .gz, .bz2, .xz or .zst)"
        )
