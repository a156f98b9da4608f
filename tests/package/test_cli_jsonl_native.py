"""The native JSON Lines converter (Normalizer.convert_json_lines, behind
quorin-normalize --jsonl-field) against the Python scanner it replaced, kept
as the reference: the same bytes out, the same lines counted, the same texts
handed to the counting of changes, or the same one-line error, on random,
broken and hostile lines, under every option."""

from __future__ import annotations

import json
from typing import Any, List, Sequence, Tuple, Union

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorin_core import load_profile
from quorin_core.cli.messages import CliError
from quorin_core.cli.jsonl import JsonlConverter
from quorin_core.cli.runner import Piece

PROFILE = load_profile("amharic")
FIELDS = ["text", "meta.title"]

Outcome = Union[Tuple[bytes, int, List[str]], str]


def convert(
    data: bytes,
    native: bool,
    fields: Sequence[str] = FIELDS,
    pass_through: bool = False,
    errors: str = "strict",
    null_error: bool = False,
    threads: int = 1,
    cuts: Sequence[int] = (),
) -> Outcome:
    """What one converter makes of `data`, fed in pieces cut at `cuts`: the
    bytes, the lines and the observed texts, or the error's message."""
    observed: List[str] = []
    converter = JsonlConverter(
        PROFILE,
        ["in"],
        fields,
        pass_through,
        errors,
        threads,
        observed.extend,
        null_error=null_error,
        native=native,
    )
    bounds = [0, *sorted(cuts), len(data)]
    out = b""
    try:
        for start, end in zip(bounds, bounds[1:]):
            out += converter.feed(Piece(0, data[start:end], end - start, False))
        out += converter.feed(Piece(0, b"", 0, True))
    except CliError as error:
        return str(error)
    return out, converter.lines, observed


def assert_same(data: bytes, **options: Any) -> Outcome:
    native = convert(data, True, **options)
    reference = convert(data, False, **options)
    assert native == reference, (data, options)
    return native


# Text the profile changes (ሐ becomes ሀ, runs are cut, ሏ expands), with
# what JSON escapes and what \u escapes spell; now and then a lone
# surrogate, which the json module writes raw (ill-formed UTF-8) or escaped.
ALPHABET = 'ሐሐሐሏሀaé😀"\\/\n\t\x01\x7f\u2028'
texts = st.one_of(
    *[st.text(ALPHABET, max_size=8)] * 4, st.text(ALPHABET + "\ud800\udc00", max_size=3)
)
json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | texts,
    lambda inner: (
        st.lists(inner, max_size=3)
        | st.dictionaries(
            st.sampled_from(["text", "meta", "title", "t\\u0065xt"]), inner, max_size=3
        )
    ),
    max_leaves=10,
)


@st.composite
def json_lines(draw: Any) -> bytes:
    """A line as the json module writes it (in ASCII or UTF-8, with lone
    surrogates written as they are), then perhaps broken at the places where
    JSON's structure is."""
    value = draw(st.dictionaries(st.sampled_from(["text", "meta", "x"]), json_values, max_size=3))
    if draw(st.booleans()):
        value["text"] = draw(texts)
        value["meta"] = {"title": draw(texts)}
    separators = draw(st.sampled_from([(",", ":"), (", ", ": "), (" ,\t", " :\r ")]))
    line = json.dumps(value, ensure_ascii=draw(st.booleans()), separators=separators)
    for _ in range(draw(st.integers(0, 2))):
        edges = [at for at, char in enumerate(line) if char in '{}[],:"\\'] + [len(line)]
        at = draw(st.sampled_from(edges) | st.integers(0, len(line)))
        if draw(st.booleans()):
            line = line[:at] + line[at + draw(st.integers(1, 3)) :]
        else:
            line = line[:at] + draw(st.sampled_from(list('{}[],:" \\-.0eu\x01\ufeff'))) + line[at:]
    prefix = draw(st.sampled_from(["", "", "\ufeff", "  "]))
    suffix = draw(st.sampled_from(["", "", "\r", " \t"]))
    return (prefix + line + suffix).encode("utf-8", "surrogatepass")


options = st.fixed_dictionaries(
    {
        "pass_through": st.booleans(),
        "errors": st.sampled_from(["strict", "replace"]),
        "null_error": st.booleans(),
        "threads": st.sampled_from([1, 3]),
        "fields": st.sampled_from([FIELDS, ["text"], ["meta.title", "text", "text"], ["x.y.z"]]),
    }
)


@settings(max_examples=1500, deadline=None)
@given(
    st.lists(
        st.one_of(*[json_lines()] * 4, st.sampled_from([b"", b" \r", b"\xff", b"{}"])), max_size=6
    ),
    st.booleans(),
    options,
    st.lists(st.integers(0, 400), max_size=3),
)
def test_native_converter_matches_the_reference(lines, last_feed, chosen, cuts):
    data = b"\n".join(lines) + (b"\n" if last_feed else b"")
    assert_same(data, cuts=[cut for cut in cuts if cut < len(data)], **chosen)


# Lines whose outcome the reference words in a way of its own, each pinned
# so that a change in either converter shows here first.
@pytest.mark.parametrize(
    "line, outcome",
    [
        (
            '{"text": "ሐሐሐ", "meta": {"title": "\\u1210\\ud83d\\ude00"}}',
            '{"text": "ሀሀ", "meta": {"title": "\\u1200\\ud83d\\ude00"}}',
        ),
        (
            '{"text": "\\u1210\\u007f", "meta": {"title": "ሐ\\u007f"}}',
            '{"text": "\\u1200\\u007f", "meta": {"title": "ሀ\x7f"}}',
        ),
        (
            '{"text": "ሐ\\u0001\\b\\/", "meta": {"title": "x"}}',
            '{"text": "ሀ\\u0001\\b/", "meta": {"title": "x"}}',
        ),
        (
            '{"t\\u0065xt": "ሐ", "meta": {"title": "x"}}',
            '{"t\\u0065xt": "ሀ", "meta": {"title": "x"}}',
        ),
        (
            '\ufeff {"text": "é", "meta": {"title": 1',
            "not a JSON object (expecting ',' or '}' at column 36)",
        ),
        ('{"text": "é\\x", "meta": {}}', "not a JSON object (invalid \\escape at column 12)"),
        (
            '{"text": "\\ud800\\u12", "meta": {}}',
            "not a JSON object (invalid \\uxxxx escape at column 18)",
        ),
        (
            '{"text": "é\x01", "meta": {}}',
            "not a JSON object (invalid control character at at column 12)",
        ),
        ('{"text": "éé', "not a JSON object (unterminated string starting at at column 10)"),
        # A whole \u escape that ends the line leaves the string unterminated
        # (on every interpreter, though the json module's C scanner before
        # 3.14 calls the escape invalid); three digits make it invalid.
        (
            '{"x":[["\\n"]],"meta":{"title":"\\n\\n"},"text":"\\u0001',
            "not a JSON object (unterminated string starting at at column 46)",
        ),
        (
            '{"text": "\\ud83d\\ude00',
            "not a JSON object (unterminated string starting at at column 10)",
        ),
        (
            '{"text": "a", "x": ["\\u0041',
            "not a JSON object (unterminated string starting at at column 21)",
        ),
        ('{"te\\u0078', "not a JSON object (unterminated string starting at at column 2)"),
        ('{"text": "\\ud800\\u123', "not a JSON object (invalid \\uxxxx escape at column 18)"),
        ('{"text": 01, "meta": {}}', "not a JSON object (expecting ',' or '}' at column 11)"),
        ('{"text": -Infinity, "meta": {"title": "x"}}', "field 'text' is a number, not a string"),
        (
            '{"text": "\\udc00\\ud800", "meta": {"title": "x"}}',
            "field 'text' holds a lone surrogate (\\udc00)",
        ),
        ('{"text": "a", "meta": {"title": null}}', "field 'meta.title' is null, not a string"),
    ],
)
def test_native_converter_words_each_line_as_the_reference(line, outcome):
    data = line.encode() + b"\n"
    got = assert_same(data, null_error=True)
    if isinstance(got, str):
        assert got == f"'in', line 1: {outcome}; --jsonl-pass-through keeps such lines as they are"
    else:
        assert got[0] == outcome.encode() + b"\n"


@pytest.mark.parametrize("threads", [1, 4])
def test_many_lines_over_threads_give_one_thread_s_bytes_and_first_error(threads):
    # A block of several MiB is split among threads at line feeds: the bytes
    # are the one thread's, and the error named is the first in line order,
    # not the first part's to finish.
    line = '{"text": "%s", "meta": {"title": "ሏ"}}\n' % ("ሐሐሐ a " * 50)
    data = (line * 40_000).encode()
    assert convert(data, True, threads=threads) == convert(data, True, threads=1)
    broken = data + b"[]\n" + data + b'{"text": 1}\n'
    expected = "'in', line 40001: not a JSON object (not a JSON object at column 1)"
    message = convert(broken, True, threads=threads)
    assert isinstance(message, str) and message.startswith(expected)


DEEP = 100_000
DIGITS = "1234567890" * 500


@pytest.mark.parametrize(
    "line",
    [
        '{"text": %s, "meta": {"title": "ሐሐሐ"}}' % DIGITS,
        '{"n": [%s, -0.%se-%s], "text": "ሐሐሐ", "meta": {"title": "x"}}' % ((DIGITS,) * 3),
        '{"x": %s, "text": "ሐሐሐ", "meta": {"title": "x"}}' % ("[" * DEEP + "]" * DEEP),
        '{"meta": {"x": %s, "title": "ሐሐሐ"}, "text": ""}' % ('[{"a": ' * DEEP + "1" + "}]" * DEEP),
        '{"text": "ሐሐሐ", "meta": %s}' % ('[{"a": ' * DEEP + '{"title": "ሐ"}' + "}]" * DEEP),
        '{"text": "ሐሐሐ", "x": ' + "[" * DEEP,
        '{"text": "ሐሐሐ", "x": ' + '{"a": ' * DEEP,
        '{"text": "ሐሐ\\ud800ሐ", "meta": {"title": "ሐሐሐ"}}',
        '{"text": "%s", "meta": {"title": "%s"}}' % ("ሐ\\n\\u1210\\\\" * 20_000, "ሐ" * 100_000),
    ],
    ids=[
        "huge-number",
        "huge-numbers-elsewhere",
        "deep-arrays",
        "deep-nesting",
        "deep-path",
        "arrays-never-closed",
        "objects-never-closed",
        "lone-surrogate",
        "long-escaped-field",
    ],
)
@pytest.mark.parametrize("pass_through", [False, True], ids=["stop", "pass-through"])
def test_native_converter_matches_the_reference_on_hostile_lines(line, pass_through):
    good = '{"text": "ሐሐሐ", "meta": {"title": "ሏ"}}\n'
    assert_same((good + line + "\n" + good).encode(), pass_through=pass_through)
