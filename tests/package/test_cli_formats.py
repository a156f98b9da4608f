"""quorin-normalize on the formats corpora come in: compressed text, JSON
Lines fields, Parquet columns, many files into a folder; and one line far
longer than memory should allow."""

from __future__ import annotations

import bz2
import gzip
import json
import lzma
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path

import pytest

from quorin_core import load_profile

from test_cli import TRICKY, console_script, corpus, leftovers, reference

AMHARIC = load_profile("amharic")


def zstd_compress(data: bytes) -> bytes:
    zstandard = pytest.importorskip("zstandard")
    return zstandard.ZstdCompressor().compress(data)


def zstd_decompress(data: bytes) -> bytes:
    zstandard = pytest.importorskip("zstandard")
    return zstandard.ZstdDecompressor().decompressobj().decompress(data)


COMPRESSIONS = {
    "gz": (gzip.compress, gzip.decompress),
    "bz2": (bz2.compress, bz2.decompress),
    "xz": (lzma.compress, lzma.decompress),
    "zst": (zstd_compress, zstd_decompress),
}


# --- compressed text -------------------------------------------------------


@pytest.mark.parametrize("kind", COMPRESSIONS)
@pytest.mark.parametrize("block", ["7", "64K"])
def test_compressed_input_is_recognised_and_output_compressed_by_name(
    tmp_path, run_cli, kind, block
):
    compress, decompress = COMPRESSIONS[kind]
    data = corpus(3000) + TRICKY
    half = len(data) // 2
    # Two streams one after the other, as `cat a.gz b.gz` makes.
    (tmp_path / "in").write_bytes(compress(data[:half]) + compress(data[half:]))
    run = run_cli(
        [
            "-p",
            "amharic",
            "-q",
            "-j",
            "2",
            "--block-size",
            block,
            str(tmp_path / "in"),
            "-o",
            str(tmp_path / f"out.txt.{kind}"),
        ]
    )
    assert (run.status, run.stderr) == (0, "")
    assert decompress((tmp_path / f"out.txt.{kind}").read_bytes()) == reference("amharic", data)
    assert leftovers(tmp_path, "in", f"out.txt.{kind}") == []


@pytest.mark.parametrize("kind", COMPRESSIONS)
def test_broken_compressed_input_is_one_line(tmp_path, run_cli, kind):
    compress, _ = COMPRESSIONS[kind]
    whole = compress(corpus(2000))
    cases = {
        "cut-short": (whole[: len(whole) // 2], "data ends early (is the file cut short?)"),
        "corrupt": (whole[:20] + bytes(200) + whole[220:], "not valid"),
    }
    for name, (data, message) in cases.items():
        (tmp_path / name).write_bytes(data)
        run = run_cli(["-p", "amharic", str(tmp_path / name), "-o", str(tmp_path / "out")])
        assert run.status == 1, name
        assert run.stderr.startswith(f"quorin-normalize: error: cannot read '{tmp_path / name}': ")
        assert message in run.stderr and run.stderr.count("\n") == 1, run.stderr
        assert leftovers(tmp_path, *cases) == []


# The format's own tool's default level, and another one.
LEVELS = {"gz": ("6", "1"), "bz2": ("9", "1"), "xz": ("6", "0"), "zst": ("3", "19")}


@pytest.mark.parametrize("kind", COMPRESSIONS)
def test_compress_level_is_the_one_asked_for_and_defaults_to_the_formats_tool(
    tmp_path, run_cli, kind
):
    if kind == "zst":
        pytest.importorskip("zstandard")
    _, decompress = COMPRESSIONS[kind]
    data = corpus(3000) + TRICKY
    (tmp_path / "in").write_bytes(data)
    written = {}
    for level in (None, *LEVELS[kind]):
        out = tmp_path / f"out-{level}.txt.{kind}"
        chosen = [] if level is None else ["--compress-level", level]
        run = run_cli(["-p", "amharic", "-q", *chosen, str(tmp_path / "in"), "-o", str(out)])
        assert (run.status, run.stderr) == (0, "")
        assert decompress(out.read_bytes()) == reference("amharic", data)
        written[level] = out.read_bytes()
    default, other = LEVELS[kind]
    assert written[None] == written[default]
    assert written[other] != written[default]


@pytest.mark.parametrize("level, extra_flags", [(None, 0), ("1", 4), ("9", 2)])
def test_gzip_output_on_several_threads_is_one_member_that_gzip_reads(
    tmp_path, run_cli, level, extra_flags
):
    data = corpus(20000) + TRICKY
    (tmp_path / "in").write_bytes(data)
    chosen = [] if level is None else ["--compress-level", level]
    written = {}
    for jobs in ("1", "4"):
        out = tmp_path / f"out-{jobs}.gz"
        run = run_cli(
            [
                "-p",
                "amharic",
                "-q",
                "-j",
                jobs,
                "--block-size",
                "128K",
                *chosen,
                str(tmp_path / "in"),
                "-o",
                str(out),
            ]
        )
        assert (run.status, run.stderr) == (0, "")
        written[jobs] = out.read_bytes()
    parallel = written["4"]
    assert parallel != written["1"]  # compressed in parts, each on its own thread
    assert parallel[:10] == b"\x1f\x8b\x08\x00\x00\x00\x00\x00" + bytes([extra_flags, 3])
    engine = zlib.decompressobj(31)
    assert engine.decompress(parallel) == reference("amharic", data)
    assert engine.eof and engine.unused_data == b""  # one member, its CRC and length checked
    # And the tool reads it back as it reads any gzip input.
    back = run_cli(["-p", "amharic", "-q", str(tmp_path / "out-4.gz")])
    assert (back.status, back.stdout) == (0, reference("amharic", reference("amharic", data)))


@pytest.mark.parametrize(
    "output, level, message",
    [
        ("out.gz", "0", "--compress-level 0 is out of range for gzip output (1 to 9)"),
        ("out.gz", "10", "--compress-level 10 is out of range for gzip output (1 to 9)"),
        ("out.bz2", "0", "--compress-level 0 is out of range for bzip2 output (1 to 9)"),
        ("out.xz", "-1", "--compress-level -1 is out of range for xz output (0 to 9)"),
        ("out.zst", "23", "--compress-level 23 is out of range for zstd output (1 to 22)"),
        (
            "out.txt",
            "5",
            "--compress-level needs a compressed output (named .gz, .bz2, .xz or .zst)",
        ),
        ("-", "5", "--compress-level needs a compressed output (named .gz, .bz2, .xz or .zst)"),
        ("out.gz", "six", "argument --compress-level: invalid int value: 'six'"),
    ],
)
def test_compress_level_out_of_range_is_a_usage_error(tmp_path, run_cli, output, level, message):
    (tmp_path / "in").write_bytes(TRICKY)
    target = output if output == "-" else str(tmp_path / output)
    run = run_cli(["-p", "amharic", "--compress-level", level, str(tmp_path / "in"), "-o", target])
    assert run.status == 2
    assert run.stderr.splitlines()[-1] == f"quorin-normalize: error: {message}"
    assert run.stdout == b""
    assert leftovers(tmp_path, "in") == []


def test_compress_level_is_checked_for_each_output_of_a_folder(tmp_path, run_cli):
    (tmp_path / "a.txt.gz").write_bytes(gzip.compress(TRICKY))
    (tmp_path / "b.txt.xz").write_bytes(lzma.compress(TRICKY))
    (tmp_path / "c.txt").write_bytes(TRICKY)
    inputs = [str(tmp_path / name) for name in ("a.txt.gz", "b.txt.xz", "c.txt")]
    run = run_cli(
        [
            "-p",
            "amharic",
            "-q",
            "--compress-level",
            "0",
            *inputs,
            "--output-dir",
            str(tmp_path / "out"),
        ]
    )
    assert run.status == 2
    assert run.stderr == (
        "quorin-normalize: error: --compress-level 0 is out of range for gzip output (1 to 9)\n"
    )
    assert not (tmp_path / "out").exists()
    run = run_cli(
        [
            "-p",
            "amharic",
            "-q",
            "--compress-level",
            "1",
            *inputs,
            "--output-dir",
            str(tmp_path / "out"),
        ]
    )
    assert (run.status, run.stderr) == (0, "")
    assert gzip.decompress((tmp_path / "out" / "a.txt.gz").read_bytes()) == reference(
        "amharic", TRICKY
    )
    assert (tmp_path / "out" / "c.txt").read_bytes() == reference("amharic", TRICKY)


def test_text_that_looks_like_a_compressed_header_is_text(run_cli):
    data = b"BZh9 is how a bzip2 stream starts\n"
    run = run_cli(["-p", "amharic", "-q"], stdin=data)
    assert (run.status, run.stdout) == (0, data)


def test_zstd_without_its_package_says_what_to_install(tmp_path, run_cli, monkeypatch):
    (tmp_path / "in.zst").write_bytes(b"\x28\xb5\x2f\xfd" + bytes(20))
    (tmp_path / "in").write_bytes(b"text\n")
    monkeypatch.setitem(sys.modules, "zstandard", None)
    run = run_cli(["-p", "amharic", str(tmp_path / "in.zst")])
    assert run.status == 1
    assert run.stderr == (
        f"quorin-normalize: error: cannot read '{tmp_path / 'in.zst'}': it is zstd-compressed, "
        "which needs the zstandard package: pip install 'quorin_core_native[zstd]'\n"
    )
    run = run_cli(["-p", "amharic", str(tmp_path / "in"), "-o", str(tmp_path / "out.zst")])
    assert run.status == 1
    assert "zstd compression needs the zstandard package" in run.stderr
    assert leftovers(tmp_path, "in", "in.zst") == []


# --- JSON Lines ------------------------------------------------------------

FIELDS = ["--jsonl-field", "text", "--jsonl-field", "meta.title"]


def jsonl(*lines: str) -> bytes:
    return "".join(line + "\n" for line in lines).encode()


@pytest.mark.parametrize(
    "given, expected",
    [
        pytest.param(
            '{"id":1,"text":"ሐሐሐ","meta":{"title":"ሏ","n":[1,2]}}',
            '{"id":1,"text":"ሀሀ","meta":{"title":"ሉዋ","n":[1,2]}}',
            id="nested",
        ),
        # Key order, white space, number spellings and other escapes are kept.
        pytest.param(
            '{ "meta" : { "title" : "x" } ,  "z": 1.50E+2, "text": "ሐ\\n\\/" }',
            '{ "meta" : { "title" : "x" } ,  "z": 1.50E+2, "text": "ሀ\\n/" }',
            id="order-and-spacing",
        ),
        pytest.param(
            '{"text":"ab","meta":{"title":"\\u1210\\u1210\\u1210"}}',
            '{"text":"ab","meta":{"title":"\\u1200\\u1200"}}',
            id="unicode-escapes-kept",
        ),
        pytest.param(
            '{"text":"unchanged \\u0041","meta":{"title":"A"}}',
            '{"text":"unchanged \\u0041","meta":{"title":"A"}}',
            id="unchanged-kept",
        ),
        pytest.param(
            '{"text":"ሐ\\"ሐ","meta":{"title":"ሐ\\\\"}}',
            '{"text":"ሀ\\"ሀ","meta":{"title":"ሀ\\\\"}}',
            id="quotes-and-backslashes",
        ),
        pytest.param(
            '{"text":"ሐ","text":"ሐሐሐ","meta":{"title":""}}\r',
            '{"text":"ሀ","text":"ሀሀ","meta":{"title":""}}\r',
            id="duplicate-keys-crlf",
        ),
        pytest.param(
            '\ufeff{"text":"ሐ","meta":{"title":"ሐ"}}',
            '\ufeff{"text":"ሀ","meta":{"title":"ሀ"}}',
            id="byte-order-mark",
        ),
        pytest.param("  ", "  ", id="blank-line"),
    ],
)
def test_jsonl_fields_are_normalized_and_every_other_byte_kept(run_cli, given, expected):
    run = run_cli(["-p", "amharic", "-q", *FIELDS], stdin=jsonl(given, given))
    assert (run.status, run.stderr) == (0, "")
    assert run.stdout == jsonl(expected, expected)


@pytest.mark.parametrize(
    "line, message",
    [
        pytest.param("[1, 2]", "not a JSON object (not a JSON object at column 1)", id="array"),
        pytest.param(
            '{"text": "a", "meta": {"title": "b"}',
            "not a JSON object (expecting ',' or '}' at column 37)",
            id="unterminated",
        ),
        pytest.param(
            '{"text": "a", "meta": {"title": "b"}} x',
            "extra data after the object",
            id="extra-data",
        ),
        pytest.param('{"text": "a"}', "no field 'meta.title'", id="missing"),
        pytest.param(
            '{"text": "a", "meta": null}', "no field 'meta.title'", id="parent-not-object"
        ),
        pytest.param(
            '{"text": 5, "meta": {"title": "b"}}',
            "field 'text' is a number, not a string",
            id="number",
        ),
        pytest.param(
            '{"text": null, "meta": {"title": "b"}}',
            "field 'text' is null, not a string",
            id="null-with-jsonl-null-error",
        ),
        pytest.param(
            '{"text": ["a"], "meta": {"title": "b"}}', "field 'text' is an array", id="array-field"
        ),
        pytest.param(
            '{"text": "\\ud800", "meta": {"title": "b"}}',
            "field 'text' holds a lone surrogate (\\ud800)",
            id="lone-surrogate",
        ),
    ],
)
def test_jsonl_bad_lines_are_named_or_passed_through(tmp_path, run_cli, line, message):
    good = '{"text": "ሐሐሐ", "meta": {"title": "ሏ"}}'
    data = jsonl(good, good, line, good)
    (tmp_path / "in.jsonl").write_bytes(data)
    null = ["--jsonl-null", "error"] if "null" in message else []
    run = run_cli(
        ["-p", "amharic", *FIELDS, *null, str(tmp_path / "in.jsonl"), "-o", str(tmp_path / "out")]
    )
    assert run.status == 1
    assert run.stderr.startswith(f"quorin-normalize: error: '{tmp_path / 'in.jsonl'}', line 3: ")
    assert message in run.stderr and "--jsonl-pass-through" in run.stderr
    assert run.stderr.count("\n") == 1
    assert leftovers(tmp_path, "in.jsonl") == []

    run = run_cli(
        ["-p", "amharic", "-q", "--jsonl-pass-through", *FIELDS, *null, str(tmp_path / "in.jsonl")]
    )
    normalized = '{"text": "ሀሀ", "meta": {"title": "ሉዋ"}}'
    assert run.status == 0
    kept = run.stdout.decode().splitlines()
    assert kept[:2] == [normalized, normalized] and kept[3] == normalized
    # What can be normalized on the line still is; the rest is as it was.
    assert kept[2] == line.replace('"title": "b"', '"title": "b"')


@pytest.mark.parametrize("null", [[], ["--jsonl-null", "keep"]], ids=["default", "keep"])
def test_jsonl_null_fields_are_kept_as_the_api_keeps_none(tmp_path, run_cli, null):
    # A null named field is written back as null, and the line's other field
    # still normalized; the API's normalize_batch passes None through alike.
    lines = ['{"text": null, "meta": {"title": "ሐሐሐ"}}', '{"text": "ሐሐሐ", "meta": {"title":null}}']
    run = run_cli(["-p", "amharic", "-q", *FIELDS, *null], stdin=jsonl(*lines))
    assert (run.status, run.stderr) == (0, "")
    assert run.stdout == jsonl(
        '{"text": null, "meta": {"title": "ሀሀ"}}', '{"text": "ሀሀ", "meta": {"title":null}}'
    )


def test_jsonl_null_needs_a_field(run_cli):
    run = run_cli(["-p", "amharic", "--jsonl-null", "error"], stdin=b"")
    assert run.status == 2 and "--jsonl-null needs --jsonl-field" in run.stderr


def test_jsonl_undecodable_bytes_name_the_line(tmp_path, run_cli):
    (tmp_path / "in").write_bytes(b'{"text": "a"}\n{"text": "\xff"}\n')
    run = run_cli(["-p", "amharic", "--jsonl-field", "text", str(tmp_path / "in")])
    assert run.status == 1
    assert "at byte 24 (line 2): invalid start byte" in run.stderr
    run = run_cli(
        [
            "-p",
            "amharic",
            "-q",
            "--errors",
            "replace",
            "--jsonl-field",
            "text",
            str(tmp_path / "in"),
        ]
    )
    assert run.stdout.decode() == '{"text": "a"}\n{"text": "\ufffd"}\n'


def random_records(count: int):
    import random

    rng = random.Random(5)
    alphabet = 'ሀሐኀሰሠአዐጸፀሏቈቋ ab"\\\n\t/é😀'
    for number in range(count):
        text = "".join(rng.choice(alphabet) * rng.randint(1, 3) for _ in range(rng.randint(0, 30)))
        record = {"id": number, "text": text, "meta": {"title": text[::-1], "tags": ["x", None]}}
        if number % 7 == 0:
            record = {"meta": record["meta"], "text": text, "extra": 1.5}
        yield json.dumps(record, ensure_ascii=number % 2 == 0)


def expected_record(line: str) -> dict:
    record = json.loads(line)
    record["text"] = AMHARIC(record["text"])
    record["meta"]["title"] = AMHARIC(record["meta"]["title"])
    return record


@pytest.mark.parametrize(
    "options", [["-j", "1"], ["-j", "4", "--block-size", "1K"], ["--block-size", "1"]]
)
def test_jsonl_round_trip_equals_the_module_on_each_field(tmp_path, run_cli, options):
    lines = list(random_records(1500 if options[-1] != "1" else 200))
    data = ("\n".join(lines) + "\n").encode()
    (tmp_path / "in.jsonl.gz").write_bytes(gzip.compress(data))
    run = run_cli(
        [
            "-p",
            "amharic",
            *FIELDS,
            *options,
            str(tmp_path / "in.jsonl.gz"),
            "-o",
            str(tmp_path / "out.jsonl.gz"),
        ]
    )
    assert run.status == 0, run.stderr
    assert run.stderr.startswith(f"quorin-normalize: {len(lines)} lines, ")
    out = gzip.decompress((tmp_path / "out.jsonl.gz").read_bytes()).decode().split("\n")
    assert out.pop() == ""
    assert len(out) == len(lines)
    for given, written in zip(lines, out):
        # Same keys in the same order, and the fields normalized.
        assert json.loads(written, object_pairs_hook=list) == json.loads(
            json.dumps(expected_record(given)), object_pairs_hook=list
        )
        if json.loads(given) == expected_record(given):
            assert written == given


# --- Parquet ---------------------------------------------------------------


@pytest.fixture
def parquet_file(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    texts = [
        None if number % 5 == 3 else "ሐሐሐ ሏ" * (number % 4) + str(number) for number in range(1000)
    ]
    table = pa.table(
        {
            "id": pa.array(range(1000), pa.int32()),
            "text": pa.array(texts, pa.string()),
            "title": pa.array([t and t[::-1] for t in texts], pa.large_string()),
            "kept": pa.array(texts, pa.string()),
            "tag": pa.array(["ሐ", "ሀ", None, "ሏ"] * 250).dictionary_encode(),
        }
    ).replace_schema_metadata({"origin": "test"})
    path = tmp_path / "in.parquet"
    pq.write_table(
        table,
        path,
        row_group_size=300,
        compression={
            "id": "zstd",
            "text": "gzip",
            "title": "snappy",
            "kept": "none",
            "tag": "zstd",
        },
    )
    return path, table


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_parquet_columns_are_normalized_and_the_file_kept_as_it_was(
    tmp_path, run_cli, parquet_file, jobs
):
    import pyarrow.parquet as pq

    path, table = parquet_file
    run = run_cli(
        [
            "-p",
            "amharic",
            "-j",
            jobs,
            "--parquet-column",
            "text",
            "--parquet-column",
            "title",
            "--parquet-column",
            "tag",
            str(path),
            "-o",
            str(tmp_path / "out.parquet"),
        ]
    )
    assert run.status == 0, run.stderr
    assert run.stderr.startswith("quorin-normalize: 1000 rows, ")
    given, written = pq.ParquetFile(path), pq.ParquetFile(tmp_path / "out.parquet")
    assert written.schema_arrow == given.schema_arrow
    assert written.schema_arrow.metadata == given.schema_arrow.metadata
    assert [written.metadata.row_group(i).num_rows for i in range(written.num_row_groups)] == [
        300,
        300,
        300,
        100,
    ]
    for column in range(given.metadata.num_columns):
        assert (
            written.metadata.row_group(0).column(column).compression
            == given.metadata.row_group(0).column(column).compression
        )
    result = written.read()
    for name in ("text", "title"):
        assert result[name].to_pylist() == [t and AMHARIC(t) for t in table[name].to_pylist()]
    assert result["tag"].to_pylist() == [t and AMHARIC(t) for t in table["tag"].to_pylist()]
    for name in ("id", "kept"):
        assert result[name].equals(table[name])
    assert leftovers(tmp_path, "in.parquet", "out.parquet") == []


@pytest.mark.parametrize(
    "column, message",
    [
        ("nothing", "has no column 'nothing' (its columns: 'id', 'text'"),
        ("id", "column 'id' holds int32, not strings"),
    ],
)
def test_parquet_bad_columns_are_one_line(tmp_path, run_cli, parquet_file, column, message):
    path, _ = parquet_file
    run = run_cli(
        ["-p", "amharic", "--parquet-column", column, str(path), "-o", str(tmp_path / "out")]
    )
    assert run.status == 1
    assert message in run.stderr and run.stderr.count("\n") == 1
    assert leftovers(tmp_path, "in.parquet") == []


def test_parquet_input_that_is_not_parquet(tmp_path, run_cli):
    pytest.importorskip("pyarrow")
    (tmp_path / "in").write_bytes(b"text\n")
    run = run_cli(
        [
            "-p",
            "amharic",
            "--parquet-column",
            "x",
            str(tmp_path / "in"),
            "-o",
            str(tmp_path / "out"),
        ]
    )
    assert run.status == 1
    assert run.stderr.startswith(
        f"quorin-normalize: error: cannot read '{tmp_path / 'in'}' as Parquet: "
    )
    assert leftovers(tmp_path, "in") == []


def test_parquet_without_pyarrow_says_what_to_install(tmp_path, run_cli, monkeypatch):
    (tmp_path / "in").write_bytes(b"PAR1")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "pyarrow.parquet", None)
    run = run_cli(["-p", "amharic", "--parquet-column", "x", str(tmp_path / "in")])
    assert (run.status, run.stderr) == (
        1,
        "quorin-normalize: error: Parquet needs the pyarrow package: "
        "pip install 'quorin_core_native[parquet]'\n",
    )


# --- many files ------------------------------------------------------------


def make_tree(root: Path) -> dict:
    files = {
        "a.txt": corpus(500, seed=1),
        "b.txt.gz": gzip.compress(corpus(300, seed=2)),
        "sub/c.txt": TRICKY,
        "sub/deeper/d.txt": corpus(8000, seed=3),
        "sub/empty.txt": b"",
    }
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    return files


def plain(name: str, data: bytes) -> bytes:
    return gzip.decompress(data) if name.endswith(".gz") else data


# Large files go one by one on every thread, small ones one by one or, when
# they are large enough to be worth it, side by side.
@pytest.mark.parametrize(
    "options",
    [
        ["-j", "1", "--block-size", "4K"],
        ["-j", "4", "--block-size", "4K"],
        ["-j", "4", "--block-size", "1M"],
    ],
)
def test_a_tree_into_an_output_folder(tmp_path, run_cli, options):
    files = make_tree(tmp_path / "corpus")
    run = run_cli(
        [
            "-p",
            "amharic",
            *options,
            "-r",
            str(tmp_path / "corpus"),
            "--output-dir",
            str(tmp_path / "out"),
        ]
    )
    assert run.status == 0, run.stderr
    assert run.stderr.startswith("quorin-normalize: 5 files, ")
    written = sorted(
        str(p.relative_to(tmp_path / "out")) for p in (tmp_path / "out").rglob("*") if p.is_file()
    )
    assert written == sorted(files)
    for name, data in files.items():
        assert plain(name, (tmp_path / "out" / name).read_bytes()) == reference(
            "amharic", plain(name, data)
        ), name


def test_files_into_an_output_folder_inside_their_tree(tmp_path, run_cli):
    files = make_tree(tmp_path)
    argv = ["-p", "amharic", "-q", "-r", str(tmp_path), "--output-dir", str(tmp_path / "out")]
    assert run_cli(argv).status == 0
    # Run again: the earlier outputs are not taken in as inputs.
    assert run_cli(argv).status == 0
    assert sorted(p.name for p in (tmp_path / "out").rglob("*") if p.is_file()) == sorted(
        Path(name).name for name in files
    )


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["IN/a.txt", "IN/sub/c.txt", "IN/sub/deeper/d.txt"], None),
        (["IN/sub"], "is a directory (-r normalizes every file under it)"),
        (["IN/a.txt", "IN/a.txt"], "would both be written to"),
        (["-"], "--output-dir needs input files"),
    ],
)
def test_files_given_one_by_one_into_a_folder(tmp_path, run_cli, arguments, message):
    files = make_tree(tmp_path / "in")
    argv = [arg.replace("IN", str(tmp_path / "in")) for arg in arguments]
    run = run_cli(["-p", "amharic", "-q", *argv, "--output-dir", str(tmp_path / "out")])
    if message is None:
        assert run.status == 0, run.stderr
        for name in arguments:
            base = Path(name).name
            assert (tmp_path / "out" / base).read_bytes() == reference(
                "amharic", files[name[len("IN/") :]]
            )
    else:
        assert run.status == 1
        assert message in run.stderr and run.stderr.count("\n") == 1
        assert not (tmp_path / "out").exists() or not any((tmp_path / "out").rglob("*.*"))


# --- statistics ------------------------------------------------------------


def traced_counts(text: str) -> dict:
    """Counts from the character-by-character replay of scripts/show_changes.py."""
    from quorin_core.changes import EXPANDED, FOLDED, Tables, trace_line

    tables = Tables.of(AMHARIC)
    folded, expanded, cut = {}, {}, {}
    for line in text.split("\n"):
        for piece in trace_line(line, tables):
            if piece.kind == FOLDED:
                folded[piece.char] = folded.get(piece.char, 0) + 1
            elif piece.kind == EXPANDED:
                expanded[piece.char] = expanded.get(piece.char, 0) + 1
        # Cuts are counted by the character cut, in the text after the maps.
        out = "".join(piece.out for piece in trace_line(line, tables))
        mapped = "".join(
            tables.labialized_map.get(tables.char_map.get(c, c), tables.char_map.get(c, c))
            for c in line
        )
        for char in set(mapped):
            if mapped.count(char) != out.count(char):
                cut[char] = cut.get(char, 0) + mapped.count(char) - out.count(char)
    return {"folded": folded, "expanded": expanded, "cut": cut}


@pytest.mark.parametrize("block", ["3", "1M"])
def test_stats_count_every_change_by_kind(tmp_path, run_cli, block):
    data = corpus(800) + TRICKY
    (tmp_path / "in").write_bytes(data)
    run = run_cli(
        [
            "-p",
            "amharic",
            "--stats",
            "--stats-json",
            str(tmp_path / "stats.json"),
            "--block-size",
            block,
            str(tmp_path / "in"),
            "-o",
            str(tmp_path / "out"),
        ]
    )
    assert run.status == 0, run.stderr
    stats = json.loads((tmp_path / "stats.json").read_text(encoding="utf-8"))
    expected = traced_counts(data.decode())
    assert {row["from"]: row["count"] for row in stats["folded"]} == expected["folded"]
    assert {row["from"]: row["count"] for row in stats["expanded"]} == expected["expanded"]
    assert {row["char"]: row["count"] for row in stats["cut"]} == expected["cut"]
    assert stats["characters"] == len(data.decode())
    assert stats["changed"] == sum(sum(kind.values()) for kind in expected.values())
    table = run.stderr.splitlines()
    assert table[1].startswith("quorin-normalize: what the profile changed: ")
    assert any(line.startswith("quorin-normalize:     ሐ → ሀ  (U+1210 → U+1200)") for line in table)
    assert "[ሐ→ሀ]" in run.stderr and "[-" in run.stderr


def test_stats_of_jsonl_fields_and_parquet_columns(tmp_path, run_cli, parquet_file):
    path, table = parquet_file
    run = run_cli(
        [
            "-p",
            "amharic",
            "-q",
            "--parquet-column",
            "text",
            "--stats-json",
            str(tmp_path / "stats.json"),
            str(path),
            "-o",
            str(tmp_path / "out.parquet"),
        ]
    )
    assert run.status == 0, run.stderr
    stats = json.loads((tmp_path / "stats.json").read_text(encoding="utf-8"))
    texts = [t for t in table["text"].to_pylist() if t]
    assert stats["characters"] == sum(map(len, texts))
    assert {row["from"]: row["count"] for row in stats["folded"]} == {
        "ሐ": sum(t.count("ሐ") for t in texts)
    }


# --- one line longer than memory would allow --------------------------------

MEASURE_PEAK = textwrap.dedent(
    """
    import os, resource, subprocess, sys
    status = subprocess.call(sys.argv[1:])
    # Only the tool is waited for: its peak, in KiB (this interpreter's own
    # is counted too, as the fork copied it, and is far smaller).
    print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
    """
)


def test_a_200_mb_line_costs_a_few_blocks_of_memory(tmp_path):
    # No white space at all, so no thread can split it; runs cross every
    # block. The unit starts and ends with different characters that no map
    # touches, so the whole line's result is the unit's, repeated.
    unit = ("ሀሐሐሐ" + "ቈ" * 3 + "ሰሰሰ😀" * 2 + "abc").encode()
    repeats = 200_000_000 // len(unit)
    with open(tmp_path / "line", "wb") as file:
        chunk = unit * (1_000_000 // len(unit))
        for _ in range(repeats // (1_000_000 // len(unit))):
            file.write(chunk)
    written_units = (tmp_path / "line").stat().st_size // len(unit)
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            MEASURE_PEAK,
            console_script(),
            "-p",
            "amharic",
            "-q",
            "-j",
            "2",
            str(tmp_path / "line"),
            "-o",
            str(tmp_path / "out"),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    status, peak_kib = map(int, result.stdout.split())
    assert status == 0, result.stderr
    expected = AMHARIC(unit.decode()).encode()
    with open(tmp_path / "out", "rb") as out:
        for _ in range(written_units // 10_000):
            assert out.read(len(expected) * 10_000) == expected * 10_000
        assert out.read() == expected * (written_units % 10_000)
    # The line, its text and its result held whole would take over 600 MB.
    assert peak_kib < 150 * 1024, f"peak {peak_kib // 1024} MiB"


# --- --errors and --stats alike for every kind of input -----------------------


def _ill_formed_inputs(tmp_path):
    """One undecodable byte after a folded character, in each kind of input;
    the options that read it, and how to read the output back as text."""
    bad = "ሐ".encode() + b"\xff" + "ሏ".encode()
    (tmp_path / "in.txt").write_bytes(bad)
    (tmp_path / "in.txt.gz").write_bytes(gzip.compress(bad))
    (tmp_path / "in.jsonl").write_bytes(b'{"t": "' + bad + b'"}\n')
    kinds = {
        "text": ([str(tmp_path / "in.txt")], "out.txt", lambda path: path.read_text()),
        "gzip": ([str(tmp_path / "in.txt.gz")], "out.txt", lambda path: path.read_text()),
        "jsonl": (
            ["--jsonl-field", "t", str(tmp_path / "in.jsonl")],
            "out.jsonl",
            lambda path: json.loads(path.read_text())["t"],
        ),
    }
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        return kinds
    column = pa.array([bad], pa.binary()).cast(pa.string(), safe=False)
    pq.write_table(pa.table({"t": column}), tmp_path / "in.parquet")
    kinds["parquet"] = (
        ["--parquet-column", "t", str(tmp_path / "in.parquet")],
        "out.parquet",
        lambda path: pq.read_table(path)["t"][0].as_py(),
    )
    return kinds


@pytest.mark.parametrize("kind", ["text", "gzip", "jsonl", "parquet"])
def test_errors_and_stats_are_the_same_for_every_kind_of_input(tmp_path, run_cli, kind):
    kinds = _ill_formed_inputs(tmp_path)
    if kind not in kinds:
        pytest.skip("needs pyarrow")
    arguments, output, read_back = kinds[kind]
    out = tmp_path / output
    strict = run_cli(["-p", "amharic", "-q", *arguments, "-o", str(out)])
    assert strict.status == 1
    message = strict.stderr.splitlines()
    assert (
        len(message) == 1 and "cannot decode" in message[0] and "invalid start byte" in message[0]
    )
    assert message[0].endswith("(--errors replace goes on with U+FFFD in place of bad bytes)")
    assert not out.exists()
    replaced = run_cli(
        ["-p", "amharic", "-q", "--errors", "replace", "--stats", *arguments, "-o", str(out)]
    )
    assert replaced.status == 0, replaced.stderr
    assert read_back(out) == AMHARIC("ሐ\ufffdሏ")
    table = replaced.stderr.splitlines()
    assert table[0].startswith("quorin-normalize: what the profile changed: 2 of 3 characters")
    assert "quorin-normalize:   folded by char_map: 1" in table
    assert "quorin-normalize:   expanded by labialized_map: 1" in table
