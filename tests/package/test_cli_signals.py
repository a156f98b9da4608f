"""quorin-normalize under SIGTERM and SIGINT, to the process or its group.

Each case starts the installed tool in a session of its own on a large input
followed by standard input, which the test keeps open, so the run cannot end
before the signal comes. The signal is sent at a chosen moment, from start-up
(before the interpreter has imported the tool, as the temporary file appears,
as the first worker is forked) to the middle of the run. Whatever the
moment, the tool must end with the signal's status within a bounded time,
leave no process of its group behind, no temporary file, and the existing
output file as it was.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, List

import pytest

if not sys.platform.startswith("linux"):
    pytest.skip("process groups and /proc are needed", allow_module_level=True)

PRECIOUS = b"an existing output file, to be kept as it is\n"
# Generous: a hang fails the case instead of hanging the suite.
EXIT_TIMEOUT = 20.0
GROUP_TIMEOUT = 10.0


def console_script() -> str:
    script = Path(sys.executable).parent / "quorin-normalize"
    if script.exists():
        return str(script)
    found = shutil.which("quorin-normalize")
    assert found, "quorin-normalize is not installed"
    return found


@pytest.fixture(scope="module")
def big_input(tmp_path_factory) -> Path:
    # About 18 MB of Ethiopic-script lines with repeats: well under a second
    # to a few seconds of work, after which the open standard input keeps the
    # run waiting.
    block = []
    for number in range(4000):
        word = "ሀሐኀሰሠአዐጸፀሏቈቋ"[number % 12] * (number % 5 + 1)
        block.append(f"{number} ሰላም {word} ሐበሻ ዓለም ab{'c' * (number % 7)}")
    text = ("\n".join(block) + "\n").encode() * 100
    path = tmp_path_factory.mktemp("signals") / "big.txt"
    path.write_bytes(text)
    return path


def children_of(pid: int) -> List[int]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def wait_until(condition: Callable[[], bool], limit: float = 15.0) -> None:
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "the moment to signal never came"
        time.sleep(0.001)


def handles_sigterm(pid: int) -> bool:
    # The tool takes SIGINT and SIGTERM over together, first thing; the
    # interpreter itself catches only SIGINT.
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    except OSError:
        pass
    return False


def group_is_gone(pgid: int) -> bool:
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


# When to send the signal: at once (the interpreter starting), as soon as the
# tool has its handlers, as soon as the temporary output file exists, as soon
# as the first worker process exists (the pool starting), or after a delay:
# for SIGTERM from the start, so that the early ones fall in start-up; for
# SIGINT from the moment the tool has its handlers (see below).
MOMENTS = [
    "at-once", "handlers", "temporary-file", "first-worker",
    "after-0.05s", "after-0.1s", "after-0.15s", "after-0.2s", "after-0.3s", "after-0.5s",
    "after-1s",
]


def _cases():
    for jobs in (1, 4):
        for signum in (signal.SIGTERM, signal.SIGINT):
            for target in ("process", "group"):
                for moment in MOMENTS:
                    if moment == "first-worker" and jobs == 1:
                        continue
                    if moment == "at-once" and signum == signal.SIGINT:
                        # Before the tool runs, SIGINT is the interpreter's:
                        # a KeyboardInterrupt in whatever is being imported,
                        # which CPython reports and drops if that is a
                        # finalizer.
                        continue
                    yield pytest.param(
                        jobs, signum, target, moment,
                        id=f"j{jobs}-{signum.name}-{target}-{moment}",
                    )


@pytest.mark.parametrize("jobs, signum, target, moment", list(_cases()))
def test_a_signal_at_any_moment_ends_the_run_cleanly(tmp_path, big_input, jobs, signum, target, moment):
    output = tmp_path / "out"
    output.write_bytes(PRECIOUS)
    stderr_path = tmp_path.parent / (tmp_path.name + ".stderr")
    # One line per chunk keeps one process busy for a while; with workers,
    # large chunks fill the pool's pipes, where a worker dying mid-task used
    # to leave the pool's shutdown waiting forever.
    argv = [
        console_script(), "-p", "amharic", "-q", "-j", str(jobs),
        "--chunksize", "1" if jobs == 1 else "5000", str(big_input), "-", "-o", str(output),
    ]
    with open(stderr_path, "wb") as stderr:
        # Standard error goes to a file: a worker left behind holding a pipe
        # would keep a reader waiting.
        process = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=stderr,
            start_new_session=True,
        )
    pgid = process.pid
    try:
        if moment == "handlers" or (moment.startswith("after-") and signum == signal.SIGINT):
            wait_until(lambda: handles_sigterm(process.pid) or process.poll() is not None)
        if moment.startswith("after-"):
            time.sleep(float(moment[len("after-"):-1]))
        elif moment == "temporary-file":
            wait_until(lambda: len(os.listdir(tmp_path)) > 1 or process.poll() is not None)
        elif moment == "first-worker":
            wait_until(lambda: bool(children_of(process.pid)) or process.poll() is not None)
        tool_runs = handles_sigterm(process.pid)
        if target == "group":
            os.killpg(pgid, signum)
        else:
            process.send_signal(signum)
        try:
            process.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"still running {EXIT_TIMEOUT} s after the signal")
        deadline = time.monotonic() + GROUP_TIMEOUT
        while not group_is_gone(pgid) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert group_is_gone(pgid), "processes of the run outlived it"
    finally:
        process.stdin.close()
        if not group_is_gone(pgid):
            os.killpg(pgid, signal.SIGKILL)
        process.wait()
    stderr_text = stderr_path.read_text(errors="replace")
    word = "terminated" if signum == signal.SIGTERM else "interrupted"
    if process.returncode == -signum:
        # Killed by SIGTERM itself, which a shell reports as the same status:
        # only before the tool has taken the signal over.
        assert not tool_runs, "killed by the signal although the tool handles it"
        assert stderr_text == ""
    else:
        assert (process.returncode, stderr_text) == (128 + signum, f"quorin-normalize: {word}\n")
    assert output.read_bytes() == PRECIOUS
    assert sorted(os.listdir(tmp_path)) == ["out"]
