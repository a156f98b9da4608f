"""quorin-normalize --jsonl-field under hostile lines: huge numbers, deep
nesting and lone surrogates get one line or pass through, never a
traceback; the line scanner agrees with the json module on what a JSON
object is; and a long line costs its length, not its length times its
pieces."""

from __future__ import annotations

import json
import tracemalloc
from typing import Any, List, Tuple
from unittest import mock

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorin_core import load_profile
from quorin_core.cli import jsonl as tool_jsonl
from quorin_core.cli.jsonl import JsonlConverter, _Malformed, field_tree, find_fields
from quorin_core.cli.runner import Piece

FIELDS = ["--jsonl-field", "text", "--jsonl-field", "meta.title"]
HINT = "; --jsonl-pass-through keeps such lines as they are\n"
DIGITS = "1234567890" * 500  # past the 4,300 digits int() takes from a string
DEEP = 100_000


def nested(depth: int, inner: str = "null") -> str:
    """`depth` levels of arrays and objects, alternating, around `inner`."""
    return '[{"a": ' * (depth // 2) + inner + "}]" * (depth // 2)


# Short enough for the json module's scanner to be tried first (it fails),
# unlike nested(DEEP).
ARRAYS = "[" * DEEP + "]" * DEEP


# (line, what the run says without --jsonl-pass-through: the error after
# "line 2: ", or None if the line is normalized; the line written with it)
HOSTILE = [
    pytest.param(
        '{"text": %s, "meta": {"title": "ሐሐሐ"}}' % DIGITS,
        "field 'text' is a number, not a string",
        '{"text": %s, "meta": {"title": "ሀሀ"}}' % DIGITS,
        id="huge-number-in-a-named-field",
    ),
    pytest.param(
        '{"n": [%s, -0.%se-%s], "text": "ሐሐሐ", "meta": {"title": "x"}}' % ((DIGITS,) * 3),
        None,
        '{"n": [%s, -0.%se-%s], "text": "ሀሀ", "meta": {"title": "x"}}' % ((DIGITS,) * 3),
        id="huge-numbers-in-another-field",
    ),
    pytest.param(
        '{"x": %s, "text": "ሐሐሐ", "meta": {"title": "x"}}' % ARRAYS,
        None,
        '{"x": %s, "text": "ሀሀ", "meta": {"title": "x"}}' % ARRAYS,
        id="deep-arrays-in-another-field",
    ),
    pytest.param(
        '{"meta": {"x": %s, "title": "ሐሐሐ"}, "text": ""}' % nested(DEEP),
        None,
        '{"meta": {"x": %s, "title": "ሀሀ"}, "text": ""}' % nested(DEEP),
        id="deep-nesting-beside-a-named-field",
    ),
    pytest.param(
        '{"text": %s, "meta": {"title": "ሐሐሐ"}}' % ARRAYS,
        "field 'text' is an array, not a string",
        '{"text": %s, "meta": {"title": "ሀሀ"}}' % ARRAYS,
        id="deep-nesting-as-a-named-field",
    ),
    pytest.param(
        '{"text": "ሐሐሐ", "meta": {"title": {"b": %s}}}' % nested(DEEP),
        "field 'meta.title' is an object, not a string",
        '{"text": "ሀሀ", "meta": {"title": {"b": %s}}}' % nested(DEEP),
        id="deep-nesting-under-a-named-field",
    ),
    pytest.param(
        '{"text": "ሐሐሐ", "meta": %s}' % nested(DEEP, '{"title": "ሐ"}'),
        "no field 'meta.title'",
        '{"text": "ሀሀ", "meta": %s}' % nested(DEEP, '{"title": "ሐ"}'),
        id="deep-nesting-in-a-named-path",
    ),
    pytest.param(
        '{"text": "ሐሐሐ", "x": ' + "[" * DEEP,
        "not a JSON object (expecting a value at column %d)" % (22 + DEEP),
        '{"text": "ሐሐሐ", "x": ' + "[" * DEEP,
        id="deep-nesting-never-closed",
    ),
    pytest.param(
        '{"text": "ሐሐ\\ud800ሐ", "meta": {"title": "ሐሐሐ"}}',
        "field 'text' holds a lone surrogate (\\ud800)",
        '{"text": "ሐሐ\\ud800ሐ", "meta": {"title": "ሀሀ"}}',
        id="lone-surrogate-beside-non-ascii",
    ),
    pytest.param(
        '{"text": "ሐሐሐ", "meta": {"title": "é\\u00e9\\udfff"}}',
        "field 'meta.title' holds a lone surrogate (\\udfff)",
        '{"text": "ሀሀ", "meta": {"title": "é\\u00e9\\udfff"}}',
        id="lone-low-surrogate-in-a-nested-field",
    ),
]


@pytest.mark.parametrize("pass_through", [False, True], ids=["stop", "pass-through"])
@pytest.mark.parametrize("line, error, written", HOSTILE)
def test_hostile_lines_are_one_line_or_passed_through(
    tmp_path, run_cli, line, error, written, pass_through
):
    good = '{"text": "ሐሐሐ", "meta": {"title": "ሏ"}}'
    good_written = '{"text": "ሀሀ", "meta": {"title": "ሉዋ"}}'
    source = tmp_path / "in.jsonl"
    source.write_text(f"{good}\n{line}\n{good}\n", encoding="utf-8")
    options = ["--jsonl-pass-through"] if pass_through else []
    run = run_cli(
        ["-p", "amharic", "-q", *FIELDS, *options, str(source), "-o", str(tmp_path / "out")]
    )
    if error is None or pass_through:
        assert (run.status, run.stderr) == (0, "")
        out = (tmp_path / "out").read_text(encoding="utf-8")
        assert out == f"{good_written}\n{written}\n{good_written}\n"
    else:
        assert run.status == 1
        assert run.stderr == f"quorin-normalize: error: '{source}', line 2: {error}{HINT}"
        assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("block", ["1", "7", "1M"])
@pytest.mark.parametrize("errors", ["strict", "replace"])
def test_lines_between_edited_ones_are_kept_byte_for_byte(run_cli, block, errors):
    other = b"\xff" if errors == "replace" else "é".encode()
    given = b"".join(
        [
            '{"text": "ሐሐሐ"}\r\n'.encode(),
            b'{"text": "ok", "x": "' + other + b'"}\n',
            b"\n",
            '  {"x": 1, "text": "ሐ", "text": "ሀሀሀ"}  \n'.encode(),
            b'{"text": "\\u1210\\u1210\\u1210"}',
        ]
    )
    expected = b"".join(
        [
            '{"text": "ሀሀ"}\r\n'.encode(),
            b'{"text": "ok", "x": "' + other.decode("utf-8", "replace").encode() + b'"}\n',
            b"\n",
            '  {"x": 1, "text": "ሀ", "text": "ሀሀ"}  \n'.encode(),
            b'{"text": "\\u1200\\u1200"}',
        ]
    )
    run = run_cli(
        ["-p", "amharic", "-q", "--block-size", block, "--errors", errors, "--jsonl-field", "text"],
        stdin=given,
    )
    assert (run.status, run.stderr) == (0, "")
    assert run.stdout == expected


# --- The scanner against the json module ------------------------------------


class Members(tuple):  # type: ignore[type-arg]
    """An object's key and value pairs, in order, duplicates kept."""


def fields_by_json(line: str) -> List[Tuple[str, Any]]:
    """What find_fields must note for `text` and `meta.title` in a line the
    json module reads as an object: each field's string, or its kind."""

    def kind(value: Any) -> Any:
        if isinstance(value, str):
            return value
        if value is None:
            return "null"
        if isinstance(value, bool):
            return "a boolean"
        if isinstance(value, (int, float)):
            return "a number"
        return "an object" if isinstance(value, Members) else "an array"

    members = json.loads(line, object_pairs_hook=Members)
    if not isinstance(members, Members):
        raise ValueError("not an object")
    found = []
    for key, value in members:
        if key == "text":
            found.append(("text", kind(value)))
        elif key == "meta" and isinstance(value, Members):
            found.extend(("meta.title", kind(inner)) for name, inner in value if name == "title")
    return found


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5),
    lambda inner: (
        st.lists(inner, max_size=4)
        | st.dictionaries(st.sampled_from(["text", "meta", "title", "é"]), inner, max_size=4)
    ),
    max_leaves=12,
)


@st.composite
def json_lines(draw: Any) -> str:
    """An object as the json module writes it, then perhaps broken: pieces
    cut out or characters that matter to JSON put in, mostly at the edges of
    values, where most faults are."""
    value = draw(st.dictionaries(st.sampled_from(["text", "meta", "x"]), json_values, max_size=3))
    separators = draw(st.sampled_from([(",", ":"), (", ", ": "), (" ,\t", " :\r ")]))
    line = json.dumps(value, ensure_ascii=draw(st.booleans()), separators=separators)
    for _ in range(draw(st.integers(0, 2))):
        edges = [at for at, char in enumerate(line) if char in '{}[],:"'] + [len(line)]
        at = draw(st.sampled_from(edges) | st.integers(0, len(line)))
        if draw(st.booleans()):
            line = line[:at] + line[at + draw(st.integers(1, 3)) :]
        else:
            structure = st.sampled_from(list('{}[],:"'))
            other = st.sampled_from(list(" \\-.0e+tnu\x01\ud800"))
            line = line[:at] + draw(structure | other) + line[at:]
    return line


def assert_scanned_as_json_reads(line: str) -> None:
    """find_fields takes `line` if and only if the json module reads it as an
    object, and notes what that object holds for `text` and `meta.title`:
    with containers read by the json module's scanner, and every level read
    here."""
    try:
        expected = fields_by_json(line)
    except ValueError:  # not JSON, or not an object
        expected = None
    for built_part in [tool_jsonl._BUILT_PART, -1]:
        with mock.patch.object(tool_jsonl, "_BUILT_PART", built_part):
            try:
                found = find_fields(line, field_tree(["text", "meta.title"]))
            except _Malformed as error:  # anything else is a fault of its own
                assert expected is None, f"{line!r} ({built_part}): {error}"
                continue
        assert expected is not None, f"{line!r} ({built_part}) taken"
        noted = [(path, kind if value is None else value) for path, _, _, value, kind in found]
        assert noted == expected
        for _, start, end, value, _ in found:
            if value is not None:
                assert json.loads(line[start:end]) == value


@settings(max_examples=2000, deadline=None)
@given(json_lines())
def test_scanner_takes_what_the_json_module_takes(line):
    assert_scanned_as_json_reads(line)


@pytest.mark.parametrize(
    "value",
    [
        "[1,]",
        "[,1]",
        "[1 2]",
        "[[]",
        "[]]",
        '{"a":1,}',
        '{"a" 1}',
        '{"a":}',
        "{1:2}",
        '{"a":1 "b":2}',
        "{}}",
        "[01]",
        "[1.]",
        "[.5]",
        "[-]",
        "[+1]",
        "[1e]",
        "[1e+]",
        "[-0.0E-0, 1e5, 2.5e+3]",
        "[NaN, -Infinity, Infinity]",
        "[-NaN]",
        "[tru]",
        "[nul]",
        "[true false]",
        '["a\x01"]',
        '["\\x"]',
        '["\\u12"]',
        '["\\u12G4"]',
        '["\\ud800\\u00e9"]',
        '[" ]',
        '["\\"]',
        "[\u00a0]",
    ],
)
@pytest.mark.parametrize("where", ["other", "named"])
def test_scanner_takes_what_the_json_module_takes_near_json(value, where):
    values = [value, f"[{value}, 1]", f'{{"k": {value}}}']
    for inner in values:
        key = "text" if where == "named" else "x"
        assert_scanned_as_json_reads(f'{{"{key}": {inner}, "meta": {{"title": "t"}}}}')


# --- A long line's cost -----------------------------------------------------


def test_a_line_over_many_pieces_copies_each_byte_a_bounded_number_of_times():
    # Each piece of a line that has not ended yet must be set aside without
    # copying what came before it (which made a line's time grow with the
    # square of its length); only the piece that ends the line copies it.
    piece_size, pieces = 4096, 256
    profile = load_profile("amharic")
    converter = JsonlConverter(profile, ["in"], ["text"], False, "strict", 1)
    text = "ሐa" * (piece_size * pieces // 4)
    line = ('{"text": "' + text + '"}\n').encode()
    chunks = [line[at : at + piece_size] for at in range(0, len(line), piece_size)]
    copied = []
    tracemalloc.start()
    try:
        for chunk in chunks[:-1]:
            tracemalloc.reset_peak()
            before = tracemalloc.get_traced_memory()[0]
            assert converter.feed(Piece(0, chunk, len(chunk), False)) == b""
            copied.append(tracemalloc.get_traced_memory()[1] - before)
    finally:
        tracemalloc.stop()
    assert max(copied) < piece_size, f"{max(copied)} bytes allocated for one piece"
    written = converter.feed(Piece(0, chunks[-1], len(chunks[-1]), False))
    written += converter.feed(Piece(0, b"", 0, True))
    assert written == ('{"text": "' + profile(text) + '"}\n').encode()
