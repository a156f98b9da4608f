"""What quorin-normalize says, and where: one line per failure or note on
standard error, text on standard output, and what becomes of either when
its reader went away or it is closed (the exit status says so)."""

from __future__ import annotations

import os
import sys
from typing import IO, Optional

PROG = "quorin-normalize"


class CliError(Exception):
    """A failure to report as one line on standard error, without a traceback."""


class UsageError(CliError):
    """Options that cannot be taken as given, found past the parsing of the
    command line (as a level out of the range of the output's format): one
    line, status 2."""


def reason(error: OSError) -> str:
    return error.strerror or str(error)


def print_line(text: str) -> None:
    write_stdout(text + "\n")


def write_stdout(text: str) -> None:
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
        silence(stdout)
        raise CliError(f"cannot write standard output: {error.strerror or error}") from None


class Reports:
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


reports = Reports()


def report(line: str) -> None:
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
        reports.lost = True
        reports.pipe_broken |= isinstance(error, BrokenPipeError)
        silence(stderr)


def flush_standard_streams(status: int) -> int:
    """Writes out what standard output and error still hold, so that a
    failure shows in the status (and for output in a line), not as the
    interpreter's message at exit with status 120."""
    stdout = sys.stdout
    if stdout is not None:
        try:
            stdout.flush()
        except BrokenPipeError:
            silence(stdout)
            status = status or 141
        except OSError as error:
            silence(stdout)
            report(f"{PROG}: error: cannot write standard output: {error.strerror or error}")
            status = status or 1
        except ValueError:  # closed by whoever replaced it
            pass
    stderr = sys.stderr
    if stderr is not None:
        try:
            stderr.flush()
        except OSError as error:
            reports.lost = True
            reports.pipe_broken |= isinstance(error, BrokenPipeError)
            silence(stderr)
        except ValueError:
            pass
    return reports.status(status)


def silence(stream: Optional[IO[str]]) -> None:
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


def is_tty(stream: Optional[IO[str]]) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError):
        return False
