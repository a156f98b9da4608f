"""quorin-normalize on text: the whole text's result at any cut of the
blocks and any number of threads, its options and reports, every bad input,
outputs that are descriptors, and interruptions."""

from __future__ import annotations

import gzip
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from quorin_core import load_profile

SUMMARY = re.compile(
    r"quorin-normalize: (\d+) lines, (\d+) bytes in, (\d+) bytes out, [\d.]+ s, [\d.]+ MB/s\n"
)
AMHARIC_TEXT = "ሰላም ሐበሻ ዓለም ሏሏሏ\nጸሐይ ፀሐይ\n\nቋንቋ ሠላሳ ኀይል!!!!\n".encode()
# A run the amharic profile cuts, and what it leaves.
RUN, RUN_CUT = "ሀሀሀ\n".encode(), "ሀሀ\n".encode()
# Multi-byte characters of every length, runs of mapped and unmapped
# characters, CR LF, a byte-order mark, U+2028, U+0085 and a last line
# without a line feed (after a run that a mapped line feed would join):
# every cut of it must give the whole text's result.
TRICKY = (
    "\ufeffሀሀሀሐሐ ሐሐሐሐ\r\n😀😀😀é\u0301é\u0301 ሏሏሏ\u2028ኀኀ\x85ኀ\r\r\n!!!!ab\r\nzzz ሠሠሠሠ\nሠሠ"
).encode()


def reference(profile: str, data: bytes, errors: str = "strict") -> bytes:
    """The module's result on the whole text."""
    return load_profile(profile).normalize(data.decode("utf-8", errors)).encode("utf-8")


def corpus(lines: int, seed: int = 7) -> bytes:
    rng = random.Random(seed)
    alphabet = "ሀሐኀሰሠአዐጸፀሏቈቋ ab"
    out = []
    for number in range(lines):
        word = "".join(rng.choice(alphabet) * rng.randint(1, 4) for _ in range(rng.randint(0, 12)))
        out.append(f"{number} {word}")
    return ("\n".join(out) + "\n").encode()


def leftovers(directory: Path, *keep: str) -> list:
    return sorted(p.name for p in directory.iterdir() if p.name not in keep)


def console_script() -> str:
    script = Path(sys.executable).parent / "quorin-normalize"
    if not script.exists():
        found = shutil.which("quorin-normalize")
        assert found, "quorin-normalize is not installed"
        script = Path(found)
    return str(script)


def test_file_to_file(tmp_path, run_cli):
    source = tmp_path / "in.txt"
    source.write_bytes(AMHARIC_TEXT)
    run = run_cli(["--profile", "amharic", str(source), "-o", str(tmp_path / "out.txt")])
    assert run.status == 0, run.stderr
    output = (tmp_path / "out.txt").read_bytes()
    assert output == reference("amharic", AMHARIC_TEXT)
    assert output.decode().splitlines()[0] == "ሰላም ሀበሻ ኣለም ሉዋሉዋሉዋ"
    summary = SUMMARY.fullmatch(run.stderr)
    assert summary and summary.groups() == ("4", str(len(AMHARIC_TEXT)), str(len(output)))
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE((tmp_path / "out.txt").stat().st_mode) == 0o666 & ~umask
    assert leftovers(tmp_path, "in.txt", "out.txt") == []


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(b"aaa\nbbb", id="no-final-line-feed"),
        pytest.param(b"aaa\r\nbbb\r\n", id="crlf"),
        pytest.param(b"aaa\rbbb\r", id="lone-cr"),
        pytest.param(b"", id="empty"),
        pytest.param(b"\n\n\n", id="only-line-feeds"),
        pytest.param(b"\xef\xbb\xbfaaa\n", id="byte-order-mark-kept"),
        pytest.param("aaa\u2028bbb\x85aaa\n".encode(), id="unicode-line-separators"),
    ],
)
def test_stdin_to_stdout_keeps_line_structure(run_cli, write_profile, data):
    profile = write_profile("p.json", '{"gemination_threshold": 1}')
    run = run_cli(["--profile", profile, "-q"], stdin=data)
    assert (run.status, run.stderr) == (0, "")
    assert run.stdout == data.replace(b"aaa", b"a").replace(b"bbb", b"b")


def test_each_input_is_normalized_on_its_own_in_order(tmp_path, run_cli, write_profile):
    profile = write_profile("p.json", '{"char_map": {"ፀ": "ጸ"}, "gemination_threshold": 1}')
    # A run at the end of one file does not go on into the next.
    (tmp_path / "1").write_bytes("xaa".encode())
    (tmp_path / "2").write_bytes("aab\n".encode())
    run = run_cli(
        ["-p", profile, str(tmp_path / "1"), "-", str(tmp_path / "2")], stdin="ፀፀ\n".encode()
    )
    assert run.status == 0
    assert run.stdout.decode() == "xaጸ\nab\n"
    assert SUMMARY.fullmatch(run.stderr).group(1) == "3"


def test_plain_and_compressed_inputs_follow_each_other_in_one_output(
    tmp_path, run_cli, write_profile
):
    # Into a file, plain inputs go through the pump and compressed ones
    # through the pipeline of threads: each still on its own and in order.
    profile = write_profile("p.json", '{"char_map": {"ፀ": "ጸ"}, "gemination_threshold": 1}')
    (tmp_path / "1").write_bytes("xaa".encode())
    (tmp_path / "2.gz").write_bytes(gzip.compress("aaፀፀ\nb".encode()))
    (tmp_path / "3").write_bytes("bbb\n".encode())
    inputs = [str(tmp_path / name) for name in ("1", "2.gz", "3")]
    run = run_cli(["-p", profile, "--block-size", "2", *inputs, "-o", str(tmp_path / "out")])
    assert run.status == 0, run.stderr
    assert (tmp_path / "out").read_bytes().decode() == "xaaጸ\nbb\n"
    assert SUMMARY.fullmatch(run.stderr).groups() == ("4", "17", "10")


def test_existing_output_is_replaced_keeping_its_mode(tmp_path, run_cli):
    (tmp_path / "in").write_bytes(RUN)
    (tmp_path / "out").write_bytes(b"old contents, longer than the new ones\n")
    (tmp_path / "out").chmod(0o640)
    assert (
        run_cli(["-p", "amharic", "-q", str(tmp_path / "in"), "-o", str(tmp_path / "out")]).status
        == 0
    )
    assert (tmp_path / "out").read_bytes() == RUN_CUT
    assert stat.S_IMODE((tmp_path / "out").stat().st_mode) == 0o640


# A profile whose maps touch the line feed: the text is one text, and the
# threads cannot split it at a line feed.
LINE_FEED_PROFILE = {
    "char_map": {"\n": "x"},
    "labialized_map": {"x": ""},
    "gemination_threshold": 1,
}


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("profile", ["amharic", "line-feed"])
def test_blocks_cut_at_every_byte_give_the_whole_texts_result(
    tmp_path, run_cli, write_profile, jobs, profile
):
    if profile == "line-feed":
        profile = write_profile("lf.json", json.dumps(LINE_FEED_PROFILE))
    (tmp_path / "in").write_bytes(TRICKY)
    expected = reference(profile, TRICKY)
    for block in range(1, len(TRICKY) + 1):
        run = run_cli(
            ["-p", profile, "-q", "-j", str(jobs), "--block-size", str(block), str(tmp_path / "in")]
        )
        assert (run.status, run.stderr) == (0, ""), block
        assert run.stdout == expected, f"blocks of {block} bytes"


@pytest.mark.parametrize("jobs", [1, 2])
def test_replaced_bad_bytes_at_every_cut(tmp_path, run_cli, jobs):
    data = b"ab\xff\xe1\x88\xe1\x88\x80\xe1\x88\x80\xe1\x88\x80\xf0\x9f\x98 \xed\xa0\x80\nz\xe1"
    (tmp_path / "in").write_bytes(data)
    expected = reference("amharic", data, "replace")
    for block in range(1, len(data) + 1):
        run = run_cli(
            [
                "-p",
                "amharic",
                "-q",
                "--errors",
                "replace",
                "-j",
                str(jobs),
                "--block-size",
                str(block),
                str(tmp_path / "in"),
            ]
        )
        assert (run.status, run.stdout) == (0, expected), f"blocks of {block} bytes"


@pytest.mark.parametrize("jobs", [2, 3, 8, 0])
def test_threads_give_what_one_thread_gives(tmp_path, run_cli, jobs):
    data = corpus(4000) + TRICKY
    (tmp_path / "in").write_bytes(data)
    run = run_cli(
        [
            "-p",
            "amharic",
            "-j",
            str(jobs),
            "--block-size",
            "4K",
            str(tmp_path / "in"),
            "-o",
            str(tmp_path / "out"),
        ]
    )
    assert run.status == 0, run.stderr
    assert (tmp_path / "out").read_bytes() == reference("amharic", data)


def test_progress_bar_only_when_stderr_is_a_terminal(tmp_path, run_cli):
    pytest.importorskip("tqdm")
    (tmp_path / "in").write_bytes(corpus(100))
    argv = ["-p", "amharic", str(tmp_path / "in"), "-o", str(tmp_path / "out")]
    with_bar = run_cli(argv, stderr_tty=True).stderr
    assert "\r" in with_bar and "%|" in with_bar
    assert SUMMARY.search(with_bar)
    assert SUMMARY.fullmatch(run_cli(argv).stderr)
    assert run_cli(argv + ["-q"], stderr_tty=True).stderr == ""


def test_list_profiles_with_descriptions(run_cli):
    run = run_cli(["--list-profiles"])
    assert run.status == 0
    assert re.fullmatch(r"amharic  Amharic: homophone letters folded.*\n", run.stdout.decode())


def test_version_and_help(run_cli):
    from importlib.metadata import version

    run = run_cli(["--version"])
    assert (run.status, run.stdout.decode()) == (
        0,
        f"quorin-normalize {version('quorin_core_native')}\n",
    )
    run = run_cli(["--help"])
    assert run.status == 0
    assert "examples:" in run.stdout.decode() and "--jsonl-field text" in run.stdout.decode()


def test_chunksize_is_accepted_and_ignored(tmp_path, run_cli):
    (tmp_path / "in").write_bytes(AMHARIC_TEXT)
    run = run_cli(["-p", "amharic", "--chunksize", "10", str(tmp_path / "in")])
    assert run.status == 0
    assert run.stdout == reference("amharic", AMHARIC_TEXT)
    assert run.stderr.startswith("quorin-normalize: --chunksize is ignored")
    assert run_cli(["-p", "amharic", "-q", "--chunksize", "10", str(tmp_path / "in")]).stderr == ""


def _bad_input_cases():
    def profile_file(name, content):
        def setup(tmp_path):
            (tmp_path / name).write_text(content, encoding="utf-8")
            (tmp_path / "in").write_bytes(b"text\n")
            return ["-p", str(tmp_path / name), str(tmp_path / "in")]

        return setup

    def undecodable(data, *options):
        def setup(tmp_path):
            (tmp_path / "in").write_bytes(data)
            return ["-p", "amharic", *options, str(tmp_path / "in")]

        return setup

    def second_input(data, first=b"fine\n"):
        def setup(tmp_path):
            (tmp_path / "in").write_bytes(first)
            (tmp_path / "in2").write_bytes(data)
            return ["-p", "amharic", str(tmp_path / "in"), str(tmp_path / "in2")]

        return setup

    def same_file(make_output):
        def setup(tmp_path):
            (tmp_path / "in").write_bytes(b"text\n")
            return ["-p", "amharic", str(tmp_path / "in"), "-o", make_output(tmp_path)]

        return setup

    def symlink(tmp_path):
        os.symlink(tmp_path / "in", tmp_path / "link")
        return str(tmp_path / "link")

    def hard_link(tmp_path):
        os.link(tmp_path / "in", tmp_path / "hard")
        return str(tmp_path / "hard")

    def plain(*argv):
        def setup(tmp_path):
            (tmp_path / "in").write_bytes(b"text\n")
            return [arg.replace("IN", str(tmp_path / "in")) for arg in argv]

        return setup

    return [
        (
            "unknown-profile",
            plain("-p", "klingon", "IN"),
            1,
            "unknown profile 'klingon' (shipped profiles: amharic",
        ),
        (
            "missing-profile-file",
            plain("-p", "/nonexistent/p.json", "IN"),
            1,
            "cannot read profile /nonexistent/p.json: No such file or directory",
        ),
        (
            "malformed-json",
            profile_file("p.json", '{\n  "char_map": }'),
            1,
            "malformed JSON at line 2, column 15: Expecting value",
        ),
        (
            "duplicate-json-key",
            profile_file("p.json", '{"char_map": {"a": "b", "a": "c"}}'),
            1,
            "malformed JSON: duplicate key 'a'",
        ),
        ("malformed-toml", profile_file("p.toml", "[char_map\n"), 1, "malformed TOML"),
        (
            "table-of-wrong-type",
            profile_file("p.json", '{"char_map": ["a", "b"]}'),
            1,
            "'char_map' must be a table of strings to strings, not list",
        ),
        (
            "value-of-wrong-type",
            profile_file("p.json", '{"labialized_map": {"a": 1}}'),
            1,
            "labialized_map['a'] must be a string, not int",
        ),
        (
            "threshold-of-wrong-type",
            profile_file("p.toml", 'gemination_threshold = "2"'),
            1,
            "'gemination_threshold' must be a non-negative integer or null, not str",
        ),
        (
            "threshold-boolean",
            profile_file("p.json", '{"gemination_threshold": true}'),
            1,
            "'gemination_threshold' must be a non-negative integer or null, not bool",
        ),
        (
            "threshold-negative",
            profile_file("p.json", '{"gemination_threshold": -1}'),
            1,
            "'gemination_threshold' must be between 0 and 2**64-1, not -1",
        ),
        (
            "lone-surrogate",
            profile_file("p.json", '{"char_map": {"\\ud800": "a"}}'),
            1,
            "char_map holds a lone surrogate",
        ),
        (
            "misspelt-setting",
            profile_file("p.json", '{"gemination_treshold": 2}'),
            1,
            "unknown setting 'gemination_treshold'",
        ),
        (
            "integer-too-long",
            profile_file("p.toml", "gemination_threshold = " + "9" * 5000),
            1,
            "p.toml: malformed TOML: an integer of more than 4300 digits",
        ),
        (
            "nested-too-deeply-json",
            profile_file("p.json", "[" * 100_000 + "]" * 100_000),
            1,
            "p.json: malformed JSON: nested too deeply",
        ),
        (
            "nested-too-deeply-toml",
            profile_file("p.toml", "a = " + "[" * 100_000 + "]" * 100_000),
            1,
            "p.toml: malformed TOML: nested too deeply",
        ),
        (
            "profile-never-ends",
            plain("-p", "/dev/zero", "IN"),
            1,
            "/dev/zero: too large for a profile (more than 64 MiB)",
        ),
        (
            "not-a-table",
            profile_file("p.json", "[1, 2]"),
            1,
            "a profile must be a table of settings, not list",
        ),
        (
            "undecodable-first-line",
            undecodable(b"ab\xffcd\n"),
            1,
            "cannot decode '{tmp}/in' as UTF-8 at byte 2: invalid start byte",
        ),
        (
            "undecodable-later-block",
            undecodable(b"one\ntwo\nthr\xe1\x88\n", "--block-size", "2"),
            1,
            "at byte 11: invalid continuation byte",
        ),
        (
            "undecodable-across-blocks",
            undecodable(b"one\xe1\x88\xe1\x88\x80", "--block-size", "4"),
            1,
            "at byte 3: invalid continuation byte",
        ),
        (
            "undecodable-at-end",
            undecodable(b"ok\n\xe1\x88", "-j", "2", "--block-size", "1"),
            1,
            "at byte 3: unexpected end of data",
        ),
        ("encoded-surrogate", undecodable(b"\xed\xa0\x80\n"), 1, "at byte 0"),
        (
            "undecodable-in-second-input",
            second_input(b"ok\xc0\n"),
            1,
            "cannot decode '{tmp}/in2' as UTF-8 at byte 2: invalid start byte",
        ),
        (
            "incomplete-at-the-end-of-a-first-input",
            second_input(b"\x88\n", b"a\xe1"),
            1,
            "cannot decode '{tmp}/in' as UTF-8 at byte 1: unexpected end of data",
        ),
        (
            "missing-input",
            plain("-p", "amharic", "/nonexistent/in"),
            1,
            "cannot read '/nonexistent/in': No such file or directory",
        ),
        ("input-is-a-directory", plain("-p", "amharic", "/"), 1, "cannot read '/': Is a directory"),
        ("output-is-input", same_file(lambda tmp: str(tmp / "in")), 1, "is also an input"),
        (
            "output-is-input-by-another-path",
            same_file(lambda tmp: str(tmp / "." / "in")),
            1,
            "is also an input",
        ),
        ("output-is-a-symlink-to-input", same_file(symlink), 1, "is also an input"),
        ("output-is-a-hard-link-to-input", same_file(hard_link), 1, "is also an input"),
        (
            "output-directory-missing",
            same_file(lambda tmp: str(tmp / "no" / "out")),
            1,
            "cannot write",
        ),
        (
            "output-device-full",
            same_file(lambda tmp: "/dev/full"),
            1,
            "cannot write '/dev/full': No space left on device",
        ),
        ("stdin-twice", plain("-p", "amharic", "-", "-"), 1, "can be read only once"),
        ("no-profile", plain("IN"), 2, "a profile is required"),
        ("negative-jobs", plain("-p", "amharic", "-j", "-1", "IN"), 2, "--jobs must be 0 or more"),
        (
            "bad-errors-choice",
            plain("-p", "amharic", "--errors", "ignore", "IN"),
            2,
            "invalid choice",
        ),
        (
            "block-size-zero",
            plain("-p", "amharic", "--block-size", "0", "IN"),
            2,
            "the block size must be at least 1 byte",
        ),
        (
            "block-size-not-a-size",
            plain("-p", "amharic", "--block-size", "big", "IN"),
            2,
            "not a size: 'big'",
        ),
        (
            "jsonl-and-parquet",
            plain("-p", "amharic", "--jsonl-field", "a", "--parquet-column", "b", "IN"),
            2,
            "--jsonl-field and --parquet-column cannot go together",
        ),
        (
            "output-and-output-dir",
            plain("-p", "amharic", "--output-dir", "d", "IN"),
            2,
            "-o and --output-dir cannot go together",
        ),
        (
            "recursive-without-output-dir",
            plain("-p", "amharic", "-r", "IN"),
            2,
            "-r needs --output-dir",
        ),
    ]


@pytest.mark.parametrize(
    "setup, status, message", [pytest.param(*case[1:], id=case[0]) for case in _bad_input_cases()]
)
def test_bad_input_gets_a_message_and_a_status_and_writes_nothing(
    tmp_path, run_cli, setup, status, message
):
    work = tmp_path / "work"
    work.mkdir()
    before = set(work.iterdir())
    argv = setup(work)
    created = set(work.iterdir()) - before
    run = run_cli(argv + (["-o", str(work / "out")] if "-o" not in argv else []))
    assert run.status == status
    assert message.format(tmp=work) in run.stderr
    assert "Traceback" not in run.stderr
    # One line of error (usage errors print the usage first).
    assert run.stderr.splitlines()[-1].startswith("quorin-normalize: error: ")
    assert status == 2 or run.stderr.count("\n") == 1
    assert set(work.iterdir()) == before | created  # no output, no temporary file


def test_errors_replace_goes_on_past_undecodable_bytes(tmp_path, run_cli):
    (tmp_path / "in").write_bytes(b"a\xffb\n\xe1\x88\n" + RUN)
    run = run_cli(["-p", "amharic", "--errors", "replace", str(tmp_path / "in")])
    assert run.status == 0
    assert run.stdout == "a\ufffdb\n\ufffd\n".encode() + RUN_CUT


def interrupt_during_conversion(monkeypatch, tmp_path, route, interrupt):
    """Writes the input for `route` and makes the run call interrupt() while
    it converts: on the third piece through the pipeline of threads (which
    compressed input takes), or while plain text goes through the pump.
    Returns the calls made."""
    from quorin_core.cli import runner, text

    calls = []
    if route == "pipeline":
        original_feed = text.TextConverter.feed

        def feed(self, piece):
            calls.append(1)
            if len(calls) == 3:
                interrupt()
            return original_feed(self, piece)

        monkeypatch.setattr(text.TextConverter, "feed", feed)
        (tmp_path / "in").write_bytes(gzip.compress(corpus(50)))
    else:
        original_wait = runner._Pumped.wait

        def wait(self, progress):
            calls.append(1)
            interrupt()
            original_wait(self, progress)

        monkeypatch.setattr(runner._Pumped, "wait", wait)
        (tmp_path / "in").write_bytes(corpus(50))
    (tmp_path / "out").write_bytes(b"precious\n")
    return calls


@pytest.mark.parametrize("route", ["pipeline", "pump"])
def test_interrupted_run_leaves_existing_output_untouched(tmp_path, run_cli, monkeypatch, route):
    def interrupt():
        raise KeyboardInterrupt

    interrupt_during_conversion(monkeypatch, tmp_path, route, interrupt)
    run = run_cli(
        ["-p", "amharic", "--block-size", "64", str(tmp_path / "in"), "-o", str(tmp_path / "out")]
    )
    assert (run.status, run.stderr) == (130, "quorin-normalize: interrupted\n")
    assert (tmp_path / "out").read_bytes() == b"precious\n"
    assert leftovers(tmp_path, "in", "out") == []


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("route", ["pipeline", "pump"])
def test_a_signal_raised_into_a_finalizer_still_ends_the_run(tmp_path, run_cli, monkeypatch, route):
    # A signal's exception raised inside a finalizer is reported as
    # "Exception ignored" and lost; the run must stop all the same.
    class SignalledWhileCollected:
        def __del__(self):
            os.kill(os.getpid(), signal.SIGTERM)
            for _ in range(100_000):  # the handler runs here, in the finalizer
                pass

    calls = interrupt_during_conversion(
        monkeypatch, tmp_path, route, lambda: SignalledWhileCollected()
    )
    run = run_cli(
        ["-p", "amharic", "--block-size", "64", str(tmp_path / "in"), "-o", str(tmp_path / "out")]
    )
    assert run.status == 143
    assert run.stderr.endswith("quorin-normalize: terminated\n")
    assert len(calls) == (3 if route == "pipeline" else 1)
    assert (tmp_path / "out").read_bytes() == b"precious\n"
    assert leftovers(tmp_path, "in", "out") == []


def test_console_script_runs_the_tool(tmp_path):
    (tmp_path / "in").write_bytes(AMHARIC_TEXT)
    result = subprocess.run(
        [console_script(), "--profile", "amharic", str(tmp_path / "in")],
        capture_output=True,
        check=True,
    )
    assert result.stdout == reference("amharic", AMHARIC_TEXT)
    assert SUMMARY.fullmatch(result.stderr.decode())


def test_a_reader_that_goes_away_ends_the_run_quietly(tmp_path):
    (tmp_path / "in").write_bytes(corpus(20000) * 10)
    process = subprocess.Popen(
        [console_script(), "-p", "amharic", "-q", str(tmp_path / "in")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    process.stdout.read(10)
    process.stdout.close()
    assert process.wait(timeout=60) == 141
    assert process.stderr.read() == b""


def test_output_through_a_symlink_replaces_the_file_it_names(tmp_path, run_cli):
    (tmp_path / "in").write_bytes(RUN)
    (tmp_path / "real").write_bytes(b"old\n")
    os.symlink("real", tmp_path / "link")
    assert (
        run_cli(["-p", "amharic", "-q", str(tmp_path / "in"), "-o", str(tmp_path / "link")]).status
        == 0
    )
    assert (tmp_path / "link").is_symlink()
    assert (tmp_path / "real").read_bytes() == RUN_CUT


def test_a_fifo_as_output_is_written_in_place_not_replaced(tmp_path, run_cli):
    import threading

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    (tmp_path / "in").write_bytes(RUN * 1000)
    run = run_cli(
        [
            "-p",
            "amharic",
            "-q",
            "-j",
            "2",
            "--block-size",
            "100",
            str(tmp_path / "in"),
            "-o",
            str(fifo),
        ]
    )
    reader.join(timeout=30)
    assert run.status == 0
    assert received == [RUN_CUT * 1000]
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert leftovers(tmp_path, "in", "fifo") == []


def shell(script: str, *arguments: str, **options) -> subprocess.CompletedProcess:
    """Runs a shell script with the tool as $0 and the arguments as $1..."""
    return subprocess.run(["sh", "-c", script, console_script(), *arguments], **options)


def _error(message: str) -> str:
    return f"quorin-normalize: error: {message}\n"


@pytest.mark.parametrize(
    "redirections, arguments, status, stderr",
    [
        pytest.param(
            "<&-", [], 1, _error("cannot read standard input: it is closed"), id="stdin-closed"
        ),
        pytest.param(
            "<&-",
            ["IN", "-"],
            1,
            _error("cannot read standard input: it is closed"),
            id="stdin-closed-among-inputs",
        ),
        pytest.param(
            ">&-",
            ["IN"],
            1,
            _error("cannot write standard output: it is closed"),
            id="stdout-closed",
        ),
        pytest.param(
            ">&-",
            ["IN", "-o", "/dev/stdout"],
            1,
            _error("cannot write '/dev/stdout': standard output is closed"),
            id="stdout-closed-by-name",
        ),
        pytest.param(
            ">&-",
            ["--list-profiles"],
            1,
            _error("cannot write standard output: it is closed"),
            id="stdout-closed-listing",
        ),
        # With standard error closed there is nowhere to say why, but the
        # status says it, and nothing goes to standard output among the text.
        pytest.param("2>&-", ["-p", "klingon", "IN"], 1, "", id="stderr-closed"),
        pytest.param("2>&-", ["-j", "-1", "IN"], 2, "", id="stderr-closed-usage"),
        pytest.param("<&- >&- 2>&-", ["IN", "-o", "OUT"], 0, "", id="all-closed-unused"),
    ],
)
def test_closed_standard_streams_get_one_line(tmp_path, redirections, arguments, status, stderr):
    (tmp_path / "in").write_bytes(RUN)
    arguments = [
        {"IN": str(tmp_path / "in"), "OUT": str(tmp_path / "out")}.get(arg, arg)
        for arg in arguments
    ]
    result = shell(
        f'exec "$0" -p amharic -q "$@" {redirections}', *arguments, capture_output=True, timeout=60
    )
    assert (result.returncode, result.stderr.decode(), result.stdout) == (status, stderr, b"")
    if status == 0:
        assert (tmp_path / "out").read_bytes() == RUN_CUT


# Names of an open descriptor, and the descriptor they name: the tool writes
# to the descriptor itself, as it does to standard output.
DESCRIPTOR_NAMES = [
    ("-", 1),
    ("/dev/stdout", 1),
    ("/dev/fd/1", 1),
    ("/proc/self/fd/1", 1),
    ("link-to-dev-stdout", 1),
    ("/dev/stderr", 2),
    ("/dev/fd/3", 3),
    ("/proc/self/fd/3", 3),
]


def descriptor_name(tmp_path: Path, name: str) -> str:
    if name == "link-to-dev-stdout":
        os.symlink("/dev/stdout", tmp_path / name)
        return str(tmp_path / name)
    return name


@pytest.mark.parametrize("name, descriptor", DESCRIPTOR_NAMES)
def test_a_descriptor_opened_for_append_is_appended_to(tmp_path, name, descriptor):
    (tmp_path / "in").write_bytes(AMHARIC_TEXT)
    log = tmp_path / "log"
    log.write_bytes(b"what the log held\n")
    result = shell(
        f'exec {descriptor}>>"$1"; echo before >&{descriptor}; '
        f'"$0" -p amharic -q "$2" -o "$3"; status=$?; echo after >&{descriptor}; exit $status',
        str(log),
        str(tmp_path / "in"),
        descriptor_name(tmp_path, name),
        stderr=subprocess.PIPE,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    expected = b"what the log held\nbefore\n" + reference("amharic", AMHARIC_TEXT) + b"after\n"
    assert log.read_bytes() == expected
    assert leftovers(tmp_path, "in", "log", "link-to-dev-stdout") == []


@pytest.mark.parametrize("name, descriptor", DESCRIPTOR_NAMES)
def test_a_descriptor_that_is_a_pipe_is_written_to(tmp_path, name, descriptor):
    (tmp_path / "in").write_bytes(AMHARIC_TEXT)
    # The named descriptor is the pipe the test reads; the others go nowhere.
    moves = "" if descriptor == 1 else f"{descriptor}>&1 >/dev/null"
    result = shell(
        f'exec "$0" -p amharic -q "$1" -o "$2" {moves}',
        str(tmp_path / "in"),
        descriptor_name(tmp_path, name),
        capture_output=True,
        timeout=60,
    )
    assert (result.returncode, result.stdout) == (0, reference("amharic", AMHARIC_TEXT)), (
        result.stderr
    )
    assert leftovers(tmp_path, "in", "link-to-dev-stdout") == []


@pytest.mark.parametrize(
    "script",
    [
        pytest.param('"$0" -p amharic -q "$1" >>"$1"', id="stdout"),
        pytest.param('"$0" -p amharic -q "$1" -o /dev/stdout >>"$1"', id="dev-stdout"),
        pytest.param('"$0" -p amharic -q <"$1" >>"$1"', id="stdin-and-stdout"),
        pytest.param('"$0" -p amharic -q "$1" -o /dev/fd/3 3>>"$1"', id="dev-fd-3"),
    ],
)
def test_a_descriptor_on_an_input_is_refused_not_fed_back(tmp_path, script):
    (tmp_path / "in").write_bytes(b"aaa\n")
    result = shell(script, str(tmp_path / "in"), capture_output=True, timeout=60)
    assert result.returncode == 1
    assert "is also an input" in result.stderr.decode()
    assert result.stderr.decode().count("\n") == 1
    assert (tmp_path / "in").read_bytes() == b"aaa\n"


def test_non_blocking_standard_input_and_output_are_waited_on(tmp_path):
    # A descriptor left non-blocking by whoever made it has nothing to read
    # (or no room to write) for a while: that is neither an end nor an error.
    import fcntl
    import threading

    data = "ሐሐሐ ሰላም\n".encode() * 100_000
    read_end, write_end = os.pipe()
    out_read, out_write = os.pipe()
    for descriptor in (read_end, out_write):
        fcntl.fcntl(descriptor, fcntl.F_SETFL, os.O_NONBLOCK)
    process = subprocess.Popen(
        [console_script(), "-p", "amharic", "-q"], stdin=read_end, stdout=out_write
    )
    os.close(read_end)
    os.close(out_write)

    def feed_late():
        time.sleep(0.3)
        with open(write_end, "wb") as pipe:
            pipe.write(data)

    feeder = threading.Thread(target=feed_late)
    feeder.start()
    time.sleep(0.6)  # the tool's output pipe fills while nobody reads
    with open(out_read, "rb") as pipe:
        written = pipe.read()
    feeder.join()
    assert process.wait(timeout=60) == 0
    assert written == reference("amharic", data)
