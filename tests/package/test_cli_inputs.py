"""quorin-normalize's inputs under hostile use: compressed data as other
tools write it (skippable zstd frames, zero padding), text whose first bytes
look like a compressor's, and special files inside a tree given to -r."""

from __future__ import annotations

import bz2
import gzip
import lzma
import os
import socket
import struct
import subprocess
import threading

import pytest

from test_cli import TRICKY, console_script, corpus, leftovers, reference

DATA = corpus(400) + TRICKY


def zstd_frame(data: bytes) -> bytes:
    zstandard = pytest.importorskip("zstandard")
    return zstandard.ZstdCompressor().compress(data)


def skippable(content: bytes, magic: int = 0x184D2A50) -> bytes:
    return struct.pack("<II", magic, len(content)) + content


def normalized(run_cli, data: bytes, *options: str, via_stdin: bool, tmp_path) -> tuple:
    """(status, output, stderr) of the tool on `data`, from standard input
    or from a file, in blocks small enough to cut it everywhere (or, for
    megabytes, a few hundred times)."""
    block = "7" if len(data) < 100_000 else "4K"
    argv = ["-p", "amharic", "-q", "--block-size", block, *options]
    if via_stdin:
        run = run_cli(argv, stdin=data)
    else:
        (tmp_path / "in").write_bytes(data)
        run = run_cli([*argv, str(tmp_path / "in")])
    return run.status, run.stdout, run.stderr


# --- zstd as pzstd and other writers make it ---------------------------------


@pytest.mark.parametrize(
    "make",
    [
        # pzstd: a skippable frame holding the next frame's size, then the frame.
        pytest.param(
            lambda: b"".join(
                skippable(struct.pack("<I", len(zstd_frame(part)))) + zstd_frame(part)
                for part in (DATA[:1000], DATA[1000:])
            ),
            id="pzstd-layout",
        ),
        pytest.param(
            lambda: (
                skippable(b"", 0x184D2A5F) + skippable(b"x" * 70000, 0x184D2A57) + zstd_frame(DATA)
            ),
            id="two-skippable-frames-first",
        ),
        pytest.param(
            lambda: zstd_frame(DATA[:500]) + skippable(b"meta") + zstd_frame(DATA[500:]),
            id="skippable-between-frames",
        ),
    ],
)
@pytest.mark.parametrize("via_stdin", [False, True], ids=["file", "stdin"])
def test_zstd_starting_with_skippable_frames_is_decompressed(run_cli, tmp_path, make, via_stdin):
    for errors in ("strict", "replace"):
        assert normalized(
            run_cli, make(), "--errors", errors, via_stdin=via_stdin, tmp_path=tmp_path
        ) == (0, reference("amharic", DATA), "")


def test_zstd_of_skippable_frames_alone_is_empty(run_cli):
    pytest.importorskip("zstandard")
    run = run_cli(["-p", "amharic", "-q"], stdin=skippable(b"\x00\xff" * 10))
    assert (run.status, run.stdout, run.stderr) == (0, b"", "")


# --- zero bytes after the data -----------------------------------------------


@pytest.mark.parametrize(
    "data",
    [
        # gzip -dc ignores zero bytes from the end of the last member to the end.
        pytest.param(gzip.compress(DATA) + bytes(1), id="gzip-one-zero"),
        pytest.param(
            gzip.compress(DATA[:99]) + gzip.compress(DATA[99:]) + bytes(512),
            id="gzip-members-then-zeros",
        ),
        # Past the tool's first read of compressed data (1 MiB).
        pytest.param(gzip.compress(DATA) + bytes((1 << 20) + 3), id="gzip-zeros-past-a-read"),
        # xz's own stream padding: zero bytes in fours, after or between streams.
        pytest.param(lzma.compress(DATA) + bytes(8), id="xz-padding"),
        pytest.param(
            lzma.compress(DATA[:99]) + bytes(4) + lzma.compress(DATA[99:]) + bytes(4),
            id="xz-padding-between-streams",
        ),
    ],
)
@pytest.mark.parametrize("via_stdin", [False, True], ids=["file", "stdin"])
def test_zero_padding_that_the_format_allows_is_ignored(run_cli, tmp_path, data, via_stdin):
    assert normalized(run_cli, data, via_stdin=via_stdin, tmp_path=tmp_path) == (
        0,
        reference("amharic", DATA),
        "",
    )


@pytest.mark.parametrize(
    "data, message",
    [
        (gzip.compress(DATA) + b"garbage", "not valid gzip data"),
        (gzip.compress(DATA) + bytes(8) + b"garbage", "not valid gzip data"),
        (gzip.compress(DATA) + bytes(8) + gzip.compress(DATA), "not valid gzip data"),
        (lzma.compress(DATA) + bytes(3), "not valid xz data"),
        (lzma.compress(DATA) + bytes(4) + b"garbage, not a stream", "not valid xz data"),
        (bz2.compress(DATA) + bytes(4), "not valid bzip2 data"),
        # The gzip, xz and zstd magics are no text: with bad data after them
        # they stay an error, --errors replace or not.
        (b"\x1f\x8b" + b"plain text after it\n" * 10, "not valid gzip data"),
        (b"\xfd7zXZ\x00" + b"plain text after it\n" * 10, "not valid xz data"),
        (b"\x28\xb5\x2f\xfd" + b"plain text after it\n" * 10, "not valid zstd data"),
    ],
    ids=[
        "gzip-garbage",
        "gzip-zeros-then-garbage",
        "gzip-zeros-then-member",
        "xz-odd-padding",
        "xz-padding-then-garbage",
        "bzip2-zeros",
        "gzip-magic-then-text",
        "xz-magic-then-text",
        "zstd-magic-then-text",
    ],
)
def test_other_data_after_the_end_is_refused(run_cli, tmp_path, data, message):
    if message.startswith("not valid zstd"):
        pytest.importorskip("zstandard")
    status, output, stderr = normalized(
        run_cli, data, "--errors", "replace", via_stdin=False, tmp_path=tmp_path
    )
    assert status == 1
    assert stderr.startswith(f"quorin-normalize: error: cannot read '{tmp_path / 'in'}': {message}")
    assert stderr.count("\n") == 1, stderr


# --- text that starts like compressed data -----------------------------------


@pytest.mark.parametrize(
    "text",
    [
        # bzip2's magic and the magic of its first block are printable ASCII.
        pytest.param(b"BZh91AY&SY is how a bzip2 stream starts\n", id="bzip2-magic"),
        pytest.param(b"BZh91AY&SY", id="bzip2-magic-alone"),
        pytest.param(b"BZh11AY&SY" + DATA * 100, id="bzip2-magic-then-a-long-text"),
        pytest.param("BZh91AY&SY ሐሐሐ\n".encode() + DATA, id="bzip2-magic-then-ethiopic"),
        # A skippable zstd frame's magic is "P*M" and a control character.
        pytest.param(b"P*M\x18\x04\x00\x00\x00abcd and text after it\n", id="zstd-skippable-magic"),
    ],
)
@pytest.mark.parametrize("via_stdin", [False, True], ids=["file", "stdin"])
def test_text_that_starts_like_compressed_data_is_text(run_cli, tmp_path, text, via_stdin):
    if text.startswith(b"P*M"):
        pytest.importorskip("zstandard")
    assert normalized(run_cli, text, via_stdin=via_stdin, tmp_path=tmp_path) == (
        0,
        reference("amharic", text),
        "",
    )


@pytest.mark.parametrize(
    "data, message",
    [
        (bz2.compress(DATA)[:40], "the bzip2 data ends early"),
        (bz2.compress(DATA)[:40] + bytes(2000), "not valid bzip2 data"),
    ],
    ids=["cut-short", "corrupt"],
)
def test_broken_bzip2_is_still_an_error_not_text(run_cli, tmp_path, data, message):
    for errors in ("strict", "replace"):
        status, output, stderr = normalized(
            run_cli, data, "--errors", errors, via_stdin=False, tmp_path=tmp_path
        )
        assert (status, output) == (1, b"")
        assert stderr.startswith(
            f"quorin-normalize: error: cannot read '{tmp_path / 'in'}': {message}"
        ), stderr


# --- special files in a tree -----------------------------------------------------


def run_tool(argv, timeout=60):
    """The installed tool in its own process: a fault that blocks on an
    input fails the test instead of hanging the suite."""
    return subprocess.run([console_script(), *argv], capture_output=True, timeout=timeout)


def test_recursion_skips_special_files_with_a_note(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # a socket's path has a short limit
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "a.txt").write_bytes(DATA)
    (tree / "sub" / "b.txt").write_bytes(TRICKY)
    os.mkfifo(tree / "pipe")
    os.symlink("/dev/zero", tree / "sub" / "zero")
    os.symlink("../a.txt", tree / "sub" / "link.txt")  # a link to a file is read
    os.symlink("..", tree / "sub" / "loop")  # a loop of folders is not followed
    skipped = {"pipe": "a FIFO", "sub/zero": "a character device"}
    listener = socket.socket(socket.AF_UNIX)
    try:
        listener.bind("tree/sock")
        skipped["sock"] = "a socket"
    except OSError:
        pass
    out = tmp_path / "out"
    try:
        run = run_tool(["-p", "amharic", "-r", "tree", "--output-dir", str(out)])
    finally:
        listener.close()
    assert run.returncode == 0, run.stderr
    notes = run.stderr.decode().splitlines()
    assert sorted(notes[:-1]) == sorted(
        f"quorin-normalize: skipped {os.path.join('tree', name)!r}: {kind}, not a regular file"
        for name, kind in skipped.items()
    )
    assert notes[-1].startswith("quorin-normalize: 3 files, ")
    written = {str(p.relative_to(out)) for p in out.rglob("*")}
    assert written == {"a.txt", "sub", "sub/b.txt", "sub/link.txt"}
    assert (out / "sub" / "link.txt").read_bytes() == reference("amharic", DATA)
    # -q keeps standard error quiet, notes included.
    quiet = run_tool(["-p", "amharic", "-q", "-r", "tree", "--output-dir", str(out)])
    assert (quiet.returncode, quiet.stderr) == (0, b"")


def test_a_fifo_named_on_the_command_line_is_read(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(DATA), daemon=True)
    writer.start()
    run = run_tool(["-p", "amharic", "-q", str(fifo), "--output-dir", str(tmp_path / "out")])
    writer.join(10)
    assert (run.returncode, run.stderr) == (0, b"")
    assert (tmp_path / "out" / "pipe").read_bytes() == reference("amharic", DATA)
    assert leftovers(tmp_path / "out", "pipe") == []


# --- which files under -r are taken -----------------------------------------

# A folder as Spark and dataset hubs leave one: markers, checksums and work
# folders beside the parts, and files that are no corpus.
SPARK_TREE = [
    "_SUCCESS",
    ".part-0.txt.crc",
    "part-0.txt",
    "part-1.jsonl",
    "README.md",
    "_temporary/0/part-9.txt",
    "sub/part-2.txt",
    "sub/.cache/x.txt",
    "logs/run.txt",
]
SHOWN = {"part-0.txt", "part-1.jsonl", "README.md", "sub/part-2.txt", "logs/run.txt"}


@pytest.mark.parametrize(
    "options, named, taken",
    [
        pytest.param([], [], SHOWN, id="hidden-and-underscore-skipped"),
        pytest.param(
            ["--include", "*.txt"],
            [],
            {"part-0.txt", "sub/part-2.txt", "logs/run.txt"},
            id="include-matches-the-base-name",
        ),
        pytest.param(
            ["--include", "sub/*"],
            [],
            {"sub/part-2.txt"},
            id="include-with-a-slash-matches-the-path-below",
        ),
        pytest.param(
            ["--exclude", "README.md", "--exclude", "logs"],
            [],
            {"part-0.txt", "part-1.jsonl", "sub/part-2.txt"},
            id="exclude-files-and-whole-folders",
        ),
        pytest.param(
            ["--include", "*.txt", "--include", "*.jsonl", "--exclude", "sub/*"],
            [],
            {"part-0.txt", "part-1.jsonl", "logs/run.txt"},
            id="exclude-wins-over-include",
        ),
        pytest.param(["--hidden"], [], set(SPARK_TREE), id="hidden-takes-them-in"),
        pytest.param(
            ["--exclude", "_*"],
            ["tree/_SUCCESS"],
            SHOWN | {"_SUCCESS"},
            id="files-named-are-never-skipped",
        ),
    ],
)
def test_recursion_takes_the_files_that_the_globs_and_names_select(
    tmp_path, run_cli, monkeypatch, options, named, taken
):
    monkeypatch.chdir(tmp_path)
    for name in SPARK_TREE:
        (tmp_path / "tree" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "tree" / name).write_bytes(TRICKY)
    run = run_cli(["-p", "amharic", "-r", "tree", *named, *options, "--output-dir", "out"])
    assert run.status == 0, run.stderr
    written = {
        str(p.relative_to(tmp_path / "out")) for p in (tmp_path / "out").rglob("*") if p.is_file()
    }
    assert written == taken
    notes = run.stderr.splitlines()[:-1]
    if "--hidden" in options:
        assert notes == []
    else:
        assert notes == [
            "quorin-normalize: skipped 4 hidden or _-prefixed names under 'tree' "
            "(_temporary/, .part-0.txt.crc, _SUCCESS, ...); --hidden takes them in"
        ]
    quiet = run_cli(["-p", "amharic", "-q", "-r", "tree", *named, *options, "--output-dir", "out"])
    assert (quiet.status, quiet.stderr) == (0, "")


@pytest.mark.parametrize("option", [["--include", "*.txt"], ["--exclude", "*.md"], ["--hidden"]])
def test_selecting_files_needs_recursion(tmp_path, run_cli, option):
    (tmp_path / "in").write_bytes(TRICKY)
    run = run_cli(
        ["-p", "amharic", *option, str(tmp_path / "in"), "--output-dir", str(tmp_path / "out")]
    )
    assert run.status == 2
    assert run.stderr.splitlines()[-1] == f"quorin-normalize: error: {option[0]} needs -r"
    assert not (tmp_path / "out").exists()
