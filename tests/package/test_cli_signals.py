"""quorin-normalize under SIGTERM and SIGINT, to the process or its group.

Each case starts the installed tool in a session of its own on a large input
that cannot end before the signal comes: followed by standard input, which
the test keeps open, or (for many files into a folder) by a FIFO that the
test holds open and never writes; a Parquet file, which has no such
companion, is made large enough to outlast the moments it is signalled at.
The signal is sent at a chosen moment, from start-up (before the interpreter
has imported the tool, as the temporary file appears, as the helper threads
start) to the middle of the run. Whatever the moment, the tool must end with
the signal's status within a bounded time, leave no process of its group
behind, no temporary file, and the existing output file as it was.
"""

from __future__ import annotations

import gzip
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


def ethiopic_lines(count: int) -> List[str]:
    lines = []
    for number in range(count):
        word = "ሀሐኀሰሠአዐጸፀሏቈቋ"[number % 12] * (number % 5 + 1)
        lines.append(f"{number} ሰላም {word} ሐበሻ ዓለም ab{'c' * (number % 7)}")
    return lines


@pytest.fixture(scope="module")
def inputs(tmp_path_factory) -> Path:
    """About 18 MB of Ethiopic-script text with repeats, as text, gzip and
    JSON Lines: a fraction of a second to a few seconds of work, after
    which what follows keeps the run waiting; and a Parquet file of about
    as much text, which takes seconds by itself."""
    folder = tmp_path_factory.mktemp("signals")
    text = ("\n".join(ethiopic_lines(4000)) + "\n").encode() * 100
    (folder / "big.txt").write_bytes(text)
    (folder / "big.txt.gz").write_bytes(gzip.compress(text, compresslevel=1))
    jsonl = (
        "".join(
            '{"id": %d, "text": "%s"}\n' % (n, line) for n, line in enumerate(ethiopic_lines(4000))
        ).encode()
        * 50
    )
    (folder / "big.jsonl").write_bytes(jsonl)
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        return folder
    table = pa.table({"text": ethiopic_lines(4000) * 60, "id": list(range(240_000))})
    pq.write_table(table, folder / "big.parquet", row_group_size=5000, compression="gzip")
    return folder


def children_threads(pid: int) -> int:
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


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
# as the helper threads run, or after a delay: for SIGTERM from the start,
# so that the early ones fall in start-up; for SIGINT from the moment the
# tool has its handlers (see below).
MOMENTS = [
    "at-once",
    "handlers",
    "temporary-file",
    "threads",
    "after-0.05s",
    "after-0.1s",
    "after-0.15s",
    "after-0.2s",
    "after-0.3s",
    "after-0.5s",
    "after-1s",
]
# For the other formats, fewer: the paths they share with text are covered
# above; a Parquet file must still be being converted when the signal comes.
SOME_MOMENTS = ["at-once", "handlers", "temporary-file", "after-0.1s", "after-0.3s"]
FORMATS = {
    # name: (jobs, arguments before the output, moments)
    "text-j1": ("1", ["--block-size", "64K", "{big.txt}", "-"], MOMENTS),
    "text-j4": ("4", ["{big.txt}", "-"], MOMENTS),
    "gzip-in-zstd-out": ("2", ["{big.txt.gz}", "-"], SOME_MOMENTS),
    "jsonl": ("2", ["--jsonl-field", "text", "{big.jsonl}", "-"], SOME_MOMENTS),
    "parquet": ("2", ["--parquet-column", "text", "{big.parquet}"], SOME_MOMENTS),
    # The large file on the pipeline, then the FIFO read on the main thread.
    "output-dir": ("1", ["{big.txt}", "{fifo}"], SOME_MOMENTS),
    # Both files side by side, each on a thread of its own.
    "output-dir-side-by-side": ("2", ["--block-size", "16M", "{big.txt}", "{fifo}"], SOME_MOMENTS),
}


def _cases():
    for name, (jobs, _, moments) in FORMATS.items():
        for signum in (signal.SIGTERM, signal.SIGINT):
            for target in ("process", "group"):
                for moment in moments:
                    if moment == "at-once" and signum == signal.SIGINT:
                        # Before the tool runs, SIGINT is the interpreter's:
                        # a KeyboardInterrupt in whatever is being imported,
                        # which CPython reports and drops if that is a
                        # finalizer.
                        continue
                    yield pytest.param(
                        name, signum, target, moment, id=f"{name}-{signum.name}-{target}-{moment}"
                    )


@pytest.mark.parametrize("kind, signum, target, moment", list(_cases()))
def test_a_signal_at_any_moment_ends_the_run_cleanly(
    tmp_path, inputs, kind, signum, target, moment
):
    jobs, arguments, _ = FORMATS[kind]
    if kind == "parquet" and not (inputs / "big.parquet").exists():
        pytest.skip("pyarrow is not installed")
    if kind == "gzip-in-zstd-out":
        pytest.importorskip("zstandard")
    work = tmp_path / "work"
    work.mkdir()
    fifo = tmp_path / "zz-never-written.txt"
    os.mkfifo(fifo)
    # Opened both ways, so that opening it does not block; never written.
    holder = os.open(fifo, os.O_RDWR)
    names = {"fifo": str(fifo), **{p.name: str(p) for p in inputs.iterdir()}}
    argv = [console_script(), "-p", "amharic", "-q", "-j", jobs]
    argv += [names[arg[1:-1]] if arg.startswith("{") else arg for arg in arguments]
    if kind.startswith("output-dir"):
        argv += ["--output-dir", str(work)]
        # The file that cannot be finished; the large one may be, before the
        # signal comes.
        output = work / fifo.name
    else:
        output = work / ("out.zst" if kind == "gzip-in-zstd-out" else "out")
        argv += ["-o", str(output)]
    output.write_bytes(PRECIOUS)
    stderr_path = tmp_path / "stderr"
    with open(stderr_path, "wb") as stderr:
        # Standard error goes to a file: anything left behind holding a pipe
        # would keep a reader waiting.
        process = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=stderr,
            start_new_session=True,
        )
    pgid = process.pid
    try:
        if moment == "handlers" or (moment.startswith("after-") and signum == signal.SIGINT):
            wait_until(lambda: handles_sigterm(process.pid) or process.poll() is not None)
        if moment.startswith("after-"):
            time.sleep(float(moment[len("after-") : -1]))
        elif moment == "temporary-file":
            wait_until(lambda: len(os.listdir(work)) > 1 or process.poll() is not None)
        elif moment == "threads":
            wait_until(lambda: children_threads(process.pid) > 1 or process.poll() is not None)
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
        os.close(holder)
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
    left = sorted(os.listdir(work))
    if kind.startswith("output-dir") and left == sorted([output.name, "big.txt"]):
        # Finished before the signal came: whole, never in part.
        assert (work / "big.txt").stat().st_size == len(expected_big_text(inputs))
        left.remove("big.txt")
    assert left == [output.name]


_expected: dict = {}


def expected_big_text(inputs: Path) -> bytes:
    if "big" not in _expected:
        from quorin_core import load_profile

        text = (inputs / "big.txt").read_text(encoding="utf-8")
        _expected["big"] = load_profile("amharic")(text).encode()
    return _expected["big"]


def test_terminated_run_leaves_no_file_behind(tmp_path):
    # The whole process group is signalled while standard input still
    # flows, as a service manager or a shell's job control would.
    output = tmp_path / "out"
    process = subprocess.Popen(
        [sys.executable, "-m", "quorin_core", "-p", "amharic", "-j", "2", "-o", str(output)],
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=tmp_path,
        start_new_session=True,
    )
    try:
        process.stdin.write(("\n".join(ethiopic_lines(2000)) + "\n").encode())
        process.stdin.flush()
        deadline = time.monotonic() + 30
        # Wait until the run is under way: its temporary file exists.
        while not os.listdir(tmp_path) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert os.listdir(tmp_path), "the tool never started writing"
        os.killpg(process.pid, signal.SIGTERM)
        _, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 143
    assert stderr.decode() == "quorin-normalize: terminated\n"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("step", ["install", "reset"])
def test_a_signal_as_the_handlers_take_over_gives_its_status(monkeypatch, capsys, step, signum):
    # Regression: a signal that came as soon as the tool's first handler was
    # in place, before the run's try block, escaped as a traceback (status 1).
    from quorin_core.cli import tool
    from quorin_core.cli.signals import signals

    handled = (signal.SIGINT, signal.SIGTERM)
    before = [signal.getsignal(number) for number in handled]
    owner = signals if step == "install" else tool.reports
    real = getattr(owner, step)

    def then_signalled():
        result = real()
        signal.raise_signal(signum)
        return result

    monkeypatch.setattr(owner, step, then_signalled)
    assert tool.main(["--version"]) == 128 + signum
    word = "interrupted" if signum == signal.SIGINT else "terminated"
    assert capsys.readouterr() == ("", f"quorin-normalize: {word}\n")
    assert [signal.getsignal(number) for number in handled] == before


@pytest.mark.parametrize(
    "where, function, raises_at_once",
    [
        # The collector runs the import system's and the weak-reference
        # module's cache clean-ups as callbacks at any moment, and an exception
        # there is only reported as ignored (seen on CPython 3.14 at start-up).
        ("<frozen importlib._bootstrap>", "remove", False),
        ("<frozen importlib._bootstrap>", "cb", False),
        ("/usr/lib/python3.11/weakref.py", "remove", False),
        ("/usr/lib/python3.11/_weakrefset.py", "_remove", False),
        # An import under way, or the tool's own code, is interrupted at once:
        # the main thread may be about to block on a read.
        ("<frozen importlib._bootstrap>", "_find_and_load", True),
        ("/site-packages/quorin_core/cli/tool.py", "remove", True),
    ],
)
def test_a_signal_in_a_callback_is_raised_at_the_next_check(where, function, raises_at_once):
    from quorin_core.cli.signals import Interrupted, SignalGuard

    namespace = {}
    source = f"import sys\ndef {function}():\n    return sys._getframe()\nframe = {function}()"
    exec(compile(source, where, "exec"), namespace)
    guard = SignalGuard()
    if raises_at_once:
        with pytest.raises(Interrupted):
            guard._handle(signal.SIGTERM, namespace["frame"])
    else:
        guard._handle(signal.SIGTERM, namespace["frame"])
    with pytest.raises(Interrupted) as raised:
        guard.check()
    assert raised.value.signum == signal.SIGTERM


@pytest.mark.parametrize("moment", ["handlers-going-in", "handlers-going-out"])
def test_a_signal_as_the_handlers_change_ends_the_run_with_its_status(
    tmp_path, run_cli, monkeypatch, moment
):
    # signal.signal runs the handler of a pending signal before it returns:
    # a SIGTERM that lands as the tool takes SIGTERM over, or as it gives
    # SIGINT back (SIGTERM still its own), is handled right there, outside
    # the run, and must still end it with 143 and no traceback.
    from quorin_core.cli.signals import signals

    real_signal = signal.signal

    def signalled_meanwhile(signum, handler):
        previous = real_signal(signum, handler)
        ours = handler == signals._handle
        if (moment == "handlers-going-in" and ours and signum == signal.SIGTERM) or (
            moment == "handlers-going-out" and not ours and signum == signal.SIGINT
        ):
            signal.raise_signal(signal.SIGTERM)  # handled before this returns
        return previous

    monkeypatch.setattr(signal, "signal", signalled_meanwhile)
    (tmp_path / "in").write_bytes("ሐሐሐ\n".encode())
    run = run_cli(["-p", "amharic", "-q", str(tmp_path / "in"), "-o", str(tmp_path / "out")])
    monkeypatch.undo()
    assert (run.status, run.stderr) == (143, "quorin-normalize: terminated\n")
    assert signal.getsignal(signal.SIGTERM) != signals._handle
    # Going in, the run stops before it writes; going out, it has finished.
    assert os.path.exists(tmp_path / "out") == (moment == "handlers-going-out")


def test_a_signal_as_the_temporary_file_is_made_leaves_none_behind(monkeypatch, capsys, tmp_path):
    # Regression: a signal handled just after the output's temporary file was
    # made, before the `with` that would remove it took hold, left the file
    # behind (seen once under heavy load).
    from quorin_core.cli import outputs, tool
    from quorin_core.cli.signals import signals

    made = []
    real_make = outputs._make_temporary
    real_deferred = signals.deferred

    def make_temporary(target):
        made.append(target)
        return real_make(target)

    class SignalledAtTheEnd:
        def __enter__(self):
            self.section = real_deferred()
            self.section.__enter__()

        def __exit__(self, *exception):
            self.section.__exit__(*exception)
            if made and len(made) == 1:
                made.append("signalled")
                signal.raise_signal(signal.SIGTERM)

    monkeypatch.setattr(outputs, "_make_temporary", make_temporary)
    monkeypatch.setattr(signals, "deferred", SignalledAtTheEnd)
    (tmp_path / "in.txt").write_text("ሰላም ዓለም\n" * 100)
    (tmp_path / "out.txt").write_bytes(PRECIOUS)
    argv = ["-p", "amharic", str(tmp_path / "in.txt"), "-o", str(tmp_path / "out.txt")]
    assert tool.main(argv) == 143
    assert made == [str(tmp_path / "out.txt"), "signalled"]
    assert capsys.readouterr().err == "quorin-normalize: terminated\n"
    assert sorted(os.listdir(tmp_path)) == ["in.txt", "out.txt"]
    assert (tmp_path / "out.txt").read_bytes() == PRECIOUS


# Standard input is opened (its first bytes read) with SIGTERM recorded but
# not raised, as the handler leaves a signal that lands in a weak-reference
# callback or in a deferred section, for the next check().
_RECORDED_BEFORE_OPENING = """
import signal, sys
from quorin_core.cli import runner, tool
from quorin_core.cli.signals import signals

real = runner.open_source

def open_source(name):
    if name == "-":
        with signals.deferred():
            signal.raise_signal(signal.SIGTERM)
    return real(name)

runner.open_source = open_source
sys.exit(tool.main(sys.argv[1:]))
"""


def test_a_signal_recorded_as_standard_input_opens_still_ends_the_run(tmp_path):
    # Regression: plain text opened its input on the calling thread, which
    # then waited in a read of standard input that nothing would end, with
    # the signal recorded and never looked at.
    output = tmp_path / "out.txt"
    output.write_bytes(PRECIOUS)
    argv = [sys.executable, "-c", _RECORDED_BEFORE_OPENING, "-p", "amharic", "-", "-o", str(output)]
    with open(tmp_path / "stderr", "wb") as stderr:
        # Standard input stays open, and empty, until the tool has ended.
        process = subprocess.Popen(argv, stdin=subprocess.PIPE, stderr=stderr)
    try:
        process.wait(timeout=EXIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        pytest.fail(f"still running {EXIT_TIMEOUT} s after the signal")
    finally:
        process.stdin.close()
    assert process.returncode == 143
    assert (tmp_path / "stderr").read_bytes() == b"quorin-normalize: terminated\n"
    assert sorted(os.listdir(tmp_path)) == ["out.txt", "stderr"]
    assert output.read_bytes() == PRECIOUS
