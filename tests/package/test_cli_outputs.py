"""quorin-normalize's outputs under hostile use: every output path checked
against every input (and the statistics against every output) before
anything is written, a full disk named for every kind of output, options
past what the tool can do, ill-formed UTF-8 in Parquet, and standard
streams that fail at the very end."""

from __future__ import annotations

import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from test_cli import RUN, RUN_CUT, console_script, corpus, reference, shell

ERROR = "quorin-normalize: error: "


def tree_of(directory: Path) -> dict:
    """Every file and link under `directory` with what it holds or points at."""
    found = {}
    for path in sorted(directory.rglob("*")):
        name = str(path.relative_to(directory))
        if path.is_symlink():
            found[name] = ("link", os.readlink(path))
        elif path.is_file():
            found[name] = path.read_bytes()
        else:
            found[name] = "folder"
    return found


# --- an output onto an input, or onto another output -------------------------


def _in_two(tmp):
    (tmp / "a.txt").write_bytes(b"a " + RUN)
    (tmp / "b.txt").write_bytes(b"b " + RUN)
    (tmp / "out").mkdir()


def _output_dir_link_to_another_input(tmp):
    _in_two(tmp)
    os.symlink("../b.txt", tmp / "out" / "a.txt")
    return ["a.txt", "b.txt", "--output-dir", "out"]


def _output_dir_hard_link_to_another_input(tmp):
    _in_two(tmp)
    os.link(tmp / "b.txt", tmp / "out" / "a.txt")
    return ["a.txt", "b.txt", "--output-dir", "out"]


def _input_is_a_link_into_the_output_dir(tmp):
    # sub/b.txt goes to out/b.txt, which is also the input alias.txt.
    _in_two(tmp)
    (tmp / "sub").mkdir()
    (tmp / "sub" / "b.txt").write_bytes(RUN)
    (tmp / "out" / "b.txt").write_bytes(b"precious " + RUN)
    os.symlink("out/b.txt", tmp / "alias.txt")
    return ["sub/b.txt", "alias.txt", "--output-dir", "out"]


def _recursive_link_into_the_tree(tmp):
    (tmp / "corpus" / "sub").mkdir(parents=True)
    (tmp / "corpus" / "a.txt").write_bytes(RUN)
    (tmp / "corpus" / "sub" / "b.txt").write_bytes(b"b " + RUN)
    (tmp / "out").mkdir()
    os.symlink("../corpus/sub/b.txt", tmp / "out" / "a.txt")
    return ["-r", "corpus", "--output-dir", "out"]


def _stats_on_an_input(name):
    def setup(tmp):
        _in_two(tmp)
        if name == "link":
            os.symlink("a.txt", tmp / "link")
        return ["a.txt", "b.txt", "-o", "out/o.txt", "--stats-json", name]

    return setup


def _stats_on_the_output(exists):
    def setup(tmp):
        _in_two(tmp)
        if exists:
            (tmp / "out" / "o.txt").write_bytes(b"precious\n")
        return ["a.txt", "-o", "out/o.txt", "--stats-json", "./out/../out/o.txt"]

    return setup


def _stats_on_an_output_of_output_dir(tmp):
    _in_two(tmp)
    return ["a.txt", "b.txt", "--output-dir", "out", "--stats-json", "out/b.txt"]


@pytest.mark.parametrize(
    "setup, message",
    [
        pytest.param(
            _output_dir_link_to_another_input,
            "output 'out/a.txt' is also an input ('b.txt')",
            id="output-dir-symlink",
        ),
        pytest.param(
            _output_dir_hard_link_to_another_input,
            "output 'out/a.txt' is also an input ('b.txt')",
            id="output-dir-hard-link",
        ),
        pytest.param(
            _input_is_a_link_into_the_output_dir,
            "output 'out/b.txt' is also an input ('alias.txt')",
            id="input-links-into-output-dir",
        ),
        pytest.param(
            _recursive_link_into_the_tree,
            "output 'out/a.txt' is also an input ('corpus/sub/b.txt')",
            id="recursive-symlink",
        ),
        pytest.param(
            _stats_on_an_input("a.txt"),
            "--stats-json 'a.txt' is also an input",
            id="stats-on-input",
        ),
        pytest.param(
            _stats_on_an_input("./b.txt"),
            "--stats-json './b.txt' is also an input",
            id="stats-on-input-other-path",
        ),
        pytest.param(
            _stats_on_an_input("link"),
            "--stats-json 'link' is also an input ('a.txt')",
            id="stats-on-input-symlink",
        ),
        pytest.param(
            _stats_on_the_output(False),
            "--stats-json './out/../out/o.txt' is also an output ('out/o.txt')",
            id="stats-on-new-output",
        ),
        pytest.param(
            _stats_on_the_output(True),
            "--stats-json './out/../out/o.txt' is also an output ('out/o.txt')",
            id="stats-on-existing-output",
        ),
        pytest.param(
            _stats_on_an_output_of_output_dir,
            "--stats-json 'out/b.txt' is also an output:",
            id="stats-on-output-dir-output",
        ),
    ],
)
def test_an_output_onto_an_input_or_another_output_is_refused_before_writing(
    tmp_path, run_cli, monkeypatch, setup, message
):
    monkeypatch.chdir(tmp_path)
    argv = setup(tmp_path)
    before = tree_of(tmp_path)
    run = run_cli(["-p", "amharic", "-q", *argv])
    assert (run.status, run.stderr.count("\n")) == (1, 1), run.stderr
    assert run.stderr.startswith(ERROR + message), run.stderr
    assert tree_of(tmp_path) == before


def test_two_outputs_linked_to_one_file_are_refused(tmp_path, run_cli, monkeypatch):
    # out/a.txt names the same file as out/b.txt: one result would replace
    # the other.
    monkeypatch.chdir(tmp_path)
    _in_two(tmp_path)
    os.symlink("b.txt", tmp_path / "out" / "a.txt")
    (tmp_path / "out" / "b.txt").write_bytes(b"old\n")
    before = tree_of(tmp_path)
    run = run_cli(["-p", "amharic", "-q", "a.txt", "b.txt", "--output-dir", "out"])
    assert run.status == 1
    assert run.stderr == ERROR + "'a.txt' and 'b.txt' would both be written to 'out/b.txt'\n"
    assert tree_of(tmp_path) == before


@pytest.mark.parametrize(
    "script, message",
    [
        pytest.param(
            '"$0" -p amharic -q -o "$2" --stats-json "$1" <"$1"',
            "--stats-json '{in}' is also an input (standard input)",
            id="stats-on-standard-input",
        ),
        pytest.param(
            '"$0" -p amharic -q -o "$1" <"$1"',
            "output '{in}' is also an input (standard input)",
            id="output-on-standard-input",
        ),
        pytest.param(
            '"$0" -p amharic -q "$1" --stats-json - >"$2"',
            "--stats-json '-' is also an output (standard output)",
            id="stats-on-standard-output",
        ),
        pytest.param(
            '"$0" -p amharic -q "$1" --stats-json /dev/stdout >"$2"',
            "--stats-json '/dev/stdout' is also an output (standard output)",
            id="stats-on-dev-stdout",
        ),
    ],
)
def test_standard_streams_count_as_inputs_and_outputs(tmp_path, script, message):
    (tmp_path / "in").write_bytes(RUN)
    result = shell(
        script, str(tmp_path / "in"), str(tmp_path / "out"), capture_output=True, timeout=60
    )
    assert result.returncode == 1
    assert result.stderr.decode().startswith(ERROR + message.replace("{in}", str(tmp_path / "in")))
    assert result.stderr.decode().count("\n") == 1
    assert (tmp_path / "in").read_bytes() == RUN
    assert not (tmp_path / "out").exists() or (tmp_path / "out").read_bytes() == b""


@pytest.mark.parametrize(
    "arguments",
    [
        pytest.param(["-o", "/dev/null", "--stats-json", "/dev/null"], id="both-to-dev-null"),
        pytest.param(["-o", "OUT", "--stats-json", "-"], id="stats-to-stdout-text-to-file"),
        pytest.param(
            ["--output-dir", "DIR", "--stats-json", "DIR/stats.json"], id="stats-beside-the-outputs"
        ),
    ],
)
def test_statistics_beside_the_outputs_are_written(tmp_path, arguments):
    # Not refused: a device takes any number of writers, and the counts may
    # go to standard output when the text does not, or beside the outputs.
    (tmp_path / "in").write_bytes(RUN)
    argv = [
        arg.replace("OUT", str(tmp_path / "out")).replace("DIR", str(tmp_path / "dir"))
        for arg in arguments
    ]
    result = subprocess.run(
        [console_script(), "-p", "amharic", "-q", str(tmp_path / "in"), *argv],
        capture_output=True,
        timeout=60,
    )
    assert (result.returncode, result.stderr) == (0, b"")
    if "-" in argv:
        assert json.loads(result.stdout)["characters"] == 4
        assert (tmp_path / "out").read_bytes() == RUN_CUT
    if "--output-dir" in argv:
        assert (tmp_path / "dir" / "in").read_bytes() == RUN_CUT
        assert json.loads((tmp_path / "dir" / "stats.json").read_bytes())["characters"] == 4


# --- options past what the tool can do ---------------------------------------


@pytest.mark.parametrize(
    "options, message",
    [
        (["-j", "1025"], "--jobs must be at most 1024"),
        (["-j", "9" * 30], "--jobs must be at most 1024"),
        (["--block-size", "2G"], "the block size must be at most 1G"),
        (["--block-size", "99999999999G"], "the block size must be at most 1G"),
        (["--block-size", "9" * 5000], "the block size must be at most 1G"),
    ],
)
def test_options_past_the_limits_are_usage_errors(tmp_path, run_cli, options, message):
    (tmp_path / "in").write_bytes(RUN)
    run = run_cli(["-p", "amharic", *options, str(tmp_path / "in")])
    assert run.status == 2
    assert "Traceback" not in run.stderr
    assert run.stderr.splitlines()[-1].startswith(ERROR)
    assert run.stderr.splitlines()[-1].endswith(message)
    assert run.stdout == b""


def test_one_thread_per_cpu_stays_within_the_limit(tmp_path, run_cli, monkeypatch):
    monkeypatch.setattr(os, "cpu_count", lambda: 5000)
    (tmp_path / "in").write_bytes(corpus(200))
    run = run_cli(["-p", "amharic", "-q", "-j", "0", "--block-size", "64", str(tmp_path / "in")])
    assert (run.status, run.stderr) == (0, "")
    assert run.stdout == reference("amharic", corpus(200))


# --- Parquet with ill-formed UTF-8 -------------------------------------------


# Values as bytes: ill-formed sequences of each kind, beside well-formed runs.
ILL_FORMED = [
    b"ok \xe1\x88\x80\xe1\x88\x80\xe1\x88\x80",
    None,
    b"bad\xff\xe1\x88\x80\xe1\x88\x80",
    b"\xe1\x88",
    b"\xed\xa0\x80 \xc0\xaf",
    b"fine",
] * 3
DICTIONARY = [b"\xe1\x88\x80\xe1\x88\x80\xe1\x88\x80", b"x\xff", b"y"]
INDICES = [0, 1, None, 2] * 4 + [0, 1]


@pytest.fixture
def ill_formed_parquet(tmp_path):
    """A file whose string columns hold ill-formed UTF-8 (pyarrow reads and
    writes such strings without checking them); and each column's values."""
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    text = pa.array(ILL_FORMED, pa.binary()).view(pa.string())
    table = pa.table(
        {
            "id": pa.array(range(len(ILL_FORMED)), pa.int32()),
            "text": text,
            "large": pa.array(ILL_FORMED, pa.large_binary()).view(pa.large_string()),
            "tag": pa.DictionaryArray.from_arrays(
                pa.array(INDICES, pa.int32()), pa.array(DICTIONARY, pa.binary()).view(pa.string())
            ),
            "kept": text,
        }
    )
    path = tmp_path / "in.parquet"
    pq.write_table(table, path, row_group_size=6)
    tags = [None if index is None else DICTIONARY[index] for index in INDICES]
    return path, {"text": ILL_FORMED, "large": ILL_FORMED, "tag": tags}


@pytest.mark.parametrize("column, row, byte", [("text", 2, 3), ("large", 2, 3), ("tag", 1, 1)])
@pytest.mark.parametrize("jobs", ["1", "3"])
@pytest.mark.parametrize("stats", [[], ["--stats"]])
def test_parquet_ill_formed_utf8_is_named_or_replaced(
    tmp_path, run_cli, ill_formed_parquet, column, row, byte, jobs, stats
):
    import pyarrow.parquet as pq

    path, values = ill_formed_parquet
    out = tmp_path / "out.parquet"
    argv = [
        "-p",
        "amharic",
        "-q",
        "-j",
        jobs,
        *stats,
        "--parquet-column",
        column,
        str(path),
        "-o",
        str(out),
    ]
    run = run_cli(argv)
    assert (run.status, run.stderr) == (
        1,
        (
            f"{ERROR}cannot decode '{path}' as UTF-8: column '{column}', row {row}, at byte {byte}: "
            "invalid start byte (--errors replace goes on with U+FFFD in place of bad bytes)\n"
        ),
    )
    assert not out.exists()

    # As for text: U+FFFD for each maximal ill-formed sequence, then normalized.
    run = run_cli(argv + ["--errors", "replace"])
    assert run.status == 0, run.stderr
    given, written = pq.read_table(path), pq.read_table(out)
    assert written.schema == given.schema
    assert written[column].to_pylist() == [
        None if value is None else reference("amharic", value, "replace").decode()
        for value in values[column]
    ]
    assert written["kept"].equals(given["kept"])  # not asked for: kept byte for byte
    if stats:
        assert "what the profile changed" in run.stderr


# --- a full disk, for every kind of output -----------------------------------


def _namespace_or_skip(tmp_path: Path) -> list:
    """The command that runs what follows it in a mount namespace of its own
    where a tmpfs can be mounted: as root, a mount namespace alone (which
    also works in a chroot, where a user namespace cannot be made);
    otherwise in a user namespace too."""
    options = (["-m"] if os.geteuid() == 0 else []) + ["-rm"]
    reasons = []
    for option in options:
        command = ["unshare", option]
        try:
            probe = subprocess.run(
                [*command, "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0"', str(tmp_path)],
                capture_output=True,
                timeout=60,
            )
        except OSError as error:
            reasons.append(str(error))
            break
        if probe.returncode == 0:
            return command
        reasons.append(probe.stderr.decode().strip())
    pytest.skip(f"a small tmpfs cannot be mounted in a namespace of its own here: {reasons}")


def _full_disk_kinds():
    # Each: the arguments, with FULL for the path on the full disk, IN for a
    # small input, BIG for two inputs of 100 KB, and PARQUET for a Parquet
    # one; and a pattern of the file the message names.
    return [
        pytest.param(["IN", "-o", "FULL/out.txt"], "FULL/out.txt", id="file"),
        pytest.param(["IN", "-o", "FULL/out.txt.gz"], "FULL/out.txt.gz", id="compressed-file"),
        pytest.param(["IN", "-j", "2", "-o", "FULL/out.txt"], "FULL/out.txt", id="file-threads"),
        pytest.param(["IN", "--output-dir", "FULL"], "FULL/in", id="output-dir-one-thread"),
        pytest.param(
            ["BIG", "-j", "4", "--block-size", "1M", "--output-dir", "FULL"],
            "FULL/big[12]",
            id="output-dir-side-by-side",
        ),  # whichever fails first
        pytest.param(
            ["BIG", "-j", "2", "--block-size", "1K", "--output-dir", "FULL"],
            "FULL/big1",
            id="output-dir-large-files",
        ),
        pytest.param(
            ["--parquet-column", "text", "PARQUET", "-o", "FULL/out.parquet"],
            "FULL/out.parquet",
            id="parquet",
        ),
        pytest.param(
            ["IN", "-o", "/dev/null", "--stats-json", "FULL/stats.json"],
            "FULL/stats.json",
            id="stats-json",
        ),
    ]


@pytest.fixture
def full_disk_inputs(tmp_path):
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    (inputs / "in").write_bytes(corpus(50))
    for name in ("big1", "big2"):
        (inputs / name).write_bytes(corpus(9000)[:100_000])
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    pq.write_table(pa.table({"text": ["ሀሀሀ ሐ"] * 2000}), inputs / "in.parquet")
    return inputs


def _arguments(arguments, inputs: Path, full: str):
    out = []
    for arg in arguments:
        if arg == "BIG":
            out += [str(inputs / "big1"), str(inputs / "big2")]
        else:
            out.append(
                {"IN": str(inputs / "in"), "PARQUET": str(inputs / "in.parquet")}.get(
                    arg, arg.replace("FULL", full)
                )
            )
    return out


def _message_naming(named: str, full: Path) -> str:
    name = re.escape(str(full)) + re.escape(named[len("FULL") :]).replace(r"\[12\]", "[12]")
    return f"{ERROR}cannot write '{name}': No space left on device\n"


@pytest.mark.parametrize("arguments, named", _full_disk_kinds())
def test_a_full_disk_is_one_line_naming_the_file(tmp_path, full_disk_inputs, arguments, named):
    # A small tmpfs, filled before the run, in a mount namespace of its own
    # (nothing stays mounted): a temporary file can be made there, but not
    # written to. What is left in it afterwards is listed from inside.
    full = tmp_path / "full"
    full.mkdir()
    namespace = _namespace_or_skip(full)
    listing = tmp_path / "listing"
    script = (
        'mount -t tmpfs -o size=64k tmpfs "$1" || exit 99; '
        'cat /dev/zero > "$1/filler" 2>/dev/null; '
        'shift; "$@"; status=$?; ls -A "$0" > "$LISTING"; exit $status'
    )
    argv = _arguments(arguments, full_disk_inputs, str(full))
    result = subprocess.run(
        [
            *namespace,
            "sh",
            "-c",
            script,
            str(full),
            str(full),
            console_script(),
            "-p",
            "amharic",
            "-q",
            *argv,
        ],
        capture_output=True,
        timeout=120,
        env={**os.environ, "LISTING": str(listing)},
    )
    assert result.returncode == 1
    assert re.fullmatch(_message_naming(named, full), result.stderr.decode())
    assert listing.read_text().split() == ["filler"]  # no temporary file left behind


@pytest.mark.parametrize("arguments, named", _full_disk_kinds())
def test_a_full_device_is_one_line_naming_the_file(tmp_path, full_disk_inputs, arguments, named):
    # The same through links to /dev/full, which is written in place: no
    # namespace needed. An output folder's files are links made beforehand.
    full = tmp_path / "full"
    full.mkdir()
    argv = _arguments(arguments, full_disk_inputs, str(full))
    for arg in argv:
        if arg.startswith(str(full) + "/"):
            os.symlink("/dev/full", arg)
    if "--output-dir" in argv:
        for name in ("in", "big1", "big2"):
            os.symlink("/dev/full", full / name)
    result = subprocess.run(
        [console_script(), "-p", "amharic", "-q", *argv], capture_output=True, timeout=120
    )
    assert result.returncode == 1
    assert re.fullmatch(_message_naming(named, full), result.stderr.decode())
    assert all(path.is_symlink() for path in full.iterdir())


# --- standard streams that fail at the end -----------------------------------


def _env(unbuffered: bool) -> dict:
    env = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    return env


UNBUFFERED = pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "unbuffered"])


@UNBUFFERED
@pytest.mark.parametrize("option", ["--help", "--version", "--list-profiles"])
def test_what_is_printed_to_a_full_standard_output_is_an_error(option, unbuffered):
    result = shell(
        'exec "$0" "$1" >/dev/full', option, capture_output=True, timeout=60, env=_env(unbuffered)
    )
    assert (result.returncode, result.stderr.decode()) == (
        1,
        f"{ERROR}cannot write standard output: No space left on device\n",
    )


def _broken_pipe():
    """A pipe whose reader has gone: its write end."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


@UNBUFFERED
@pytest.mark.parametrize("text_too", [False, True], ids=["stderr", "stdout-and-stderr"])
def test_a_reader_of_the_reports_that_goes_away_gives_141(tmp_path, unbuffered, text_too):
    # As `quorin-normalize --stats in 2>&1 | head -1` when the text has gone
    # into the pipe before head leaves: what follows on standard error meets
    # a reader that is gone, here and again when the interpreter exits.
    (tmp_path / "in").write_bytes(RUN)
    pipe = _broken_pipe()
    try:
        with open(tmp_path / "out", "wb") as out:
            process = subprocess.run(
                [console_script(), "-p", "amharic", "--stats", str(tmp_path / "in")],
                stdout=pipe if text_too else out,
                stderr=pipe,
                timeout=60,
                env=_env(unbuffered),
            )
    finally:
        os.close(pipe)
    assert process.returncode == 141
    if not text_too:
        assert (tmp_path / "out").read_bytes() == RUN_CUT


@UNBUFFERED
@pytest.mark.parametrize(
    "arguments, status",
    [
        pytest.param(["-p", "amharic", "IN"], 1, id="summary"),
        pytest.param(["-p", "amharic", "--stats", "IN"], 1, id="stats"),
        pytest.param(["-p", "klingon", "IN"], 1, id="error"),
        pytest.param(["-j", "-1", "IN"], 2, id="usage"),
    ],
)
def test_a_full_standard_error_is_a_failure_without_a_traceback(
    tmp_path, arguments, status, unbuffered
):
    # Reports that cannot be written fail a run that went well (as a lost
    # summary or table should); a failed run keeps its own status. Nothing
    # of it goes to standard output, among the text.
    (tmp_path / "in").write_bytes(RUN)
    argv = [str(tmp_path / "in") if arg == "IN" else arg for arg in arguments]
    result = shell(
        'exec "$0" "$@" 2>/dev/full', *argv, capture_output=True, timeout=60, env=_env(unbuffered)
    )
    assert result.returncode == status
    assert result.stdout == (RUN_CUT if arguments[1] == "amharic" else b"")
