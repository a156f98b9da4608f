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


@pytest.mark.parametrize("length", [40, 300, LONG])
def test_non_ascii_between_the_sampled_characters(length):
    # The samples see ASCII only, so the text goes the UTF-8 way, and must
    # still come out right where it is not ASCII.
    text = list(("abcd efgh " * length)[:length])
    for at in (1, length // 3 + 1, length - 2):
        text[at] = "\u1210\u1210\u1210"[: 1 + at % 3]
    expect({"\u1210": "\u1200"}, {"d": ""}, 2, "".join(text))


@pytest.mark.parametrize("length", [40, 300, LONG])
def test_ascii_text_whose_tables_make_it_non_ascii(length):
    text = ("hello world, cooool " * length)[:length]
    expect({"o": "\u00f6"}, {"l": "\u12cb\u12cb", "w": ""}, 2, text)
    expect({}, {" ": "\u3000"}, 1, text)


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


def test_long_texts_from_many_threads():
    char_map = {"\u1210": "\u1200", "a": "b"}
    labialized_map = {"\u1217": "\u1211\u12cb", "q": "kw"}
    texts = [
        ("\u1210\u1210\u1210\u1217 aaa q " * LONG)[:LONG],
        ("abc  qqq \u1200\u1200 " * LONG)[: LONG + 7],
    ]
    normalizer = PyNormalizer(char_map, labialized_map, 2)
    expected = [oracle.normalize(char_map, labialized_map, 2, t) for t in texts]
    failures = []

    def work(index):
        for _ in range(20):
            if normalizer.normalize(texts[index % 2]) != expected[index % 2]:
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
script_heavy = st.sampled_from(["\u1200", "\u1208", "\u1210", "\u1300", "\u1348",
                                " ", "\n", "\u3000", "\u1217"])
tables = st.fixed_dictionaries({}, optional={
    "a": st.sampled_from(["b", "\u1200", "a"]),
    "\u1210": st.sampled_from(["\u1200", " "]),
    " ": st.sampled_from(["_", "\u3000"]),
})
expansions = st.fixed_dictionaries({}, optional={
    "x": st.sampled_from(["", "xy", "\u12cb\u12cb", "kw"]),
    "\u1217": st.sampled_from(["\u1211\u12cb", "", "\u1217\u1217\u1217"]),
})


@settings(max_examples=300, deadline=None)
@given(tables, expansions, st.sampled_from([None, 0, 1, 2, 3]),
       st.one_of(st.text(ascii_heavy, min_size=60, max_size=400),
                 st.text(script_heavy, min_size=60, max_size=400)))
def test_long_texts_agree_with_the_oracle(char_map, labialized_map, threshold, text):
    expect(char_map, labialized_map, threshold, text)
