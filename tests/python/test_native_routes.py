"""normalize takes a text out of its str by one of two routes (UTF-8 for
text that looks ASCII, code points otherwise, chosen from a few sampled
characters and the tables) and releases the interpreter lock for long texts.
Whatever the route, the result and the errors must be the same."""

import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import oracle
from quorin_core_native import PyNormalizer

LONG = 50_000  # past the length from which the lock is released


def expect(char_map, labialized_map, threshold, text):
    got = PyNormalizer(char_map, labialized_map, threshold).normalize(text)
    assert got == oracle.normalize(char_map, labialized_map, threshold, text)
    return got


def non_ascii_between_samples(length):
    # The samples see ASCII only, so the text goes the UTF-8 way, and must
    # still come out right where it is not ASCII.
    text = list(("abcd efgh " * length)[:length])
    for at in (1, length // 3 + 1, length - 2):
        text[at] = "\u1210\u1210\u1210"[: 1 + at % 3]
    return "".join(text)


def ascii_text(length):
    return ("hello world, cooool " * length)[:length]


# (char_map, labialized_map, threshold, text of a length) that a wrong
# route would get wrong.
ROUTE_CASES = [
    pytest.param(
        {"\u1210": "\u1200"},
        {"d": ""},
        2,
        non_ascii_between_samples,
        id="non_ascii_between_the_samples",
    ),
    pytest.param(
        {"o": "\u00f6"},
        {"l": "\u12cb\u12cb", "w": ""},
        2,
        ascii_text,
        id="tables_make_ascii_non_ascii",
    ),
    pytest.param({}, {" ": "\u3000"}, 1, ascii_text, id="white_space_made_non_ascii"),
]


@pytest.mark.parametrize("length", [40, 300, LONG])
@pytest.mark.parametrize("char_map, labialized_map, threshold, make_text", ROUTE_CASES)
def test_either_route_gives_the_result(char_map, labialized_map, threshold, make_text, length):
    expect(char_map, labialized_map, threshold, make_text(length))


@pytest.mark.parametrize("length", [40, 300, LONG])
def test_lone_surrogate_between_the_sampled_characters(length):
    # Non-ASCII samples send the text the code-point way, which sees the
    # surrogate and must fail exactly as encoding the str would.
    text = list(("\u1200\u1208 " * length)[:length])
    text[length // 2 + 1] = "\ud800"
    text = "".join(text)
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as got:
        PyNormalizer({}, {}).normalize(text)
    assert got.value.args == expected.value.args


@pytest.mark.parametrize("text", ["plain ascii text " * 10, "\u1200\u1208 " * 40])
def test_unchanged_text_still_gives_a_new_str(text):
    class Text(str):
        pass

    for argument in (text, Text(text)):
        result = PyNormalizer({}, {}, 2).normalize(argument)
        assert result == text
        assert result is not argument
        assert type(result) is str


@pytest.mark.parametrize("length", [40, LONG], ids=["lock_held", "lock_released"])
def test_threads_share_one_normalizer(length):
    # Short texts run with the interpreter lock held, long ones without it.
    char_map = {"\u1210": "\u1200", "a": "b", "\u00e9": "\U0001f600"}
    labialized_map = {"\u1217": "\u1211\u12cb", "q": "kw", " ": ""}
    texts = [
        ("\u1210\u1210\u1210\u1217 aaa q " * length)[:length],
        ("abc  qqq \u1200\u1200 " * length)[: length + 7],
        ("a\u00e9 " * 7 + "bbbb") * (length // 20 + 1),
    ]
    normalizer = PyNormalizer(char_map, labialized_map, 2)
    expected = [oracle.normalize(char_map, labialized_map, 2, t) for t in texts]
    failures = []

    def work(index):
        for _ in range(20):
            if normalizer.normalize(texts[index % 3]) != expected[index % 3]:
                failures.append(index)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


# Long texts mostly of one kind, so that the block and vector paths of both
# routes meet runs, white space and mapped characters at every offset.
ascii_heavy = st.sampled_from(list("aab  \t\n.xe") + ["\u00e9"])
script_heavy = st.sampled_from(
    ["\u1200", "\u1208", "\u1210", "\u1300", "\u1348", " ", "\n", "\u3000", "\u1217"]
)
tables = st.fixed_dictionaries(
    {},
    optional={
        "a": st.sampled_from(["b", "\u1200", "a"]),
        "\u1210": st.sampled_from(["\u1200", " "]),
        " ": st.sampled_from(["_", "\u3000"]),
    },
)
expansions = st.fixed_dictionaries(
    {},
    optional={
        "x": st.sampled_from(["", "xy", "\u12cb\u12cb", "kw"]),
        "\u1217": st.sampled_from(["\u1211\u12cb", "", "\u1217\u1217\u1217"]),
    },
)


@settings(max_examples=300, deadline=None)
@given(
    tables,
    expansions,
    st.sampled_from([None, 0, 1, 2, 3]),
    st.one_of(
        st.text(ascii_heavy, min_size=60, max_size=400),
        st.text(script_heavy, min_size=60, max_size=400),
    ),
)
def test_long_texts_agree_with_the_oracle(char_map, labialized_map, threshold, text):
    expect(char_map, labialized_map, threshold, text)
