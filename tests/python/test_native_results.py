"""Results of PyNormalizer.normalize, against the oracle and worked examples."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import oracle
from quorin_core_native import PyNormalizer

# Worked examples: (char_map, labialized_map, threshold, text, expected).
EXAMPLES = [
    pytest.param(
        {"x": "y", "y": "z"},
        {"y": "pq", "x": "!"},
        None,
        "xy",
        "pqz",
        id="char_map_never_chains_and_expansion_uses_mapped_char",
    ),
    pytest.param({}, {"k": "kk"}, None, "k", "kk", id="replacement_is_not_expanded_again"),
    pytest.param({}, {"h": ""}, None, "aha", "aa", id="empty_replacement_removes"),
    pytest.param({}, {"h": ""}, 1, "aha", "a", id="removal_joins_runs"),
    pytest.param({"ab": "cd"}, {}, None, "ab", "cb", id="only_first_code_points_count"),
    pytest.param({"a": ""}, {}, None, "a", "a", id="empty_char_map_value_is_skipped"),
    pytest.param({}, {"qu": "kw"}, None, "qu", "kwu", id="expansion_key_first_code_point"),
    pytest.param({}, {}, 1, "aaabbb  cc", "ab  c", id="white_space_is_never_cut"),
    pytest.param({}, {}, 2, "abbb", "abb", id="run_at_the_end_is_cut"),
    pytest.param(
        {},
        {},
        1,
        "\u00e9" * 5 + "\U00010348" * 5,
        "\u00e9\U00010348",
        id="runs_are_counted_in_code_points",
    ),
    pytest.param(
        {}, {}, 1, "\u200b\u200b\ufeff\ufeff", "\u200b\ufeff", id="space_lookalikes_are_cut"
    ),
    pytest.param({}, {"x": "aa"}, 2, "xx", "aa", id="expansions_form_one_run"),
    pytest.param({"_": " "}, {}, 1, "__", "  ", id="substitution_decides_white_space"),
    pytest.param({}, {}, 0, "aaa", "aaa", id="threshold_zero_is_no_limit"),
    pytest.param({}, {}, 2**64 - 1, "aaa", "aaa", id="largest_threshold"),
    pytest.param(
        {"a": "\U0001f600"},
        {"\U0001f600": "b"},
        None,
        "a\x00a",
        "b\x00b",
        id="embedded_nul_and_four_byte_code_points",
    ),
    pytest.param({"a": "b"}, {"b": "c"}, 1, "", "", id="empty_text"),
]


@pytest.mark.parametrize("char_map, labialized_map, threshold, text, expected", EXAMPLES)
def test_worked_examples(char_map, labialized_map, threshold, text, expected):
    normalizer = PyNormalizer(char_map, labialized_map, threshold)
    assert normalizer.normalize(text) == expected
    assert oracle.normalize(char_map, labialized_map, threshold, text) == expected


# Small mixed alphabet: ASCII, several kinds of white space, a space
# lookalike, and characters of 2, 3 and 4 UTF-8 bytes.
ALPHABET = list("abA \t\n") + [
    "\u00a0",
    "\u3000",
    "\u2028",
    "\u200b",
    "\u00e9",
    "\u0436",
    "\u1200",
    "\u20ac",
    "\U0001f600",
    "\U00010348",
]
characters = st.sampled_from(ALPHABET)
texts = st.text(characters, max_size=40)


def tables(values):
    """Dicts whose keys have distinct first characters (plus ignored tails)."""
    return st.dictionaries(
        characters, st.tuples(st.text(characters, max_size=2), values), max_size=6
    ).map(lambda entries: {first + tail: value for first, (tail, value) in entries.items()})


thresholds = st.one_of(st.none(), st.integers(0, 4), st.just(2**64 - 1))


@settings(max_examples=400, deadline=None)
@given(
    tables(st.text(characters, max_size=2)),
    tables(st.text(characters, max_size=4)),
    thresholds,
    texts,
)
def test_agrees_with_the_oracle(char_map, labialized_map, threshold, text):
    normalizer = PyNormalizer(char_map, labialized_map, threshold)
    assert normalizer.normalize(text) == oracle.normalize(char_map, labialized_map, threshold, text)


def test_long_expansion_is_returned_whole():
    normalizer = PyNormalizer({}, {"a": "xyz" * 1000})
    assert normalizer.normalize("a" * 1000) == "xyz" * 1_000_000


def test_result_is_a_new_str_even_when_unchanged():
    text = "unchanged text"
    result = PyNormalizer({}, {}).normalize(text)
    assert result == text
    assert result is not text
    assert type(result) is str
