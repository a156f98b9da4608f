"""Normalizer: the same results and errors as PyNormalizer, and picklable."""

from __future__ import annotations

import itertools
import multiprocessing
import pickle

import pytest

from quorin_core import Normalizer
from quorin_core_native import PyNormalizer


class Index:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class ShoutingDict(dict):
    def items(self):  # never consulted: the stored entries count
        return [("a", "Z")]


class LoudStr(str):
    def __str__(self) -> str:
        return "loud"


SETTINGS = [
    pytest.param(({"x": "y", "y": "z"}, {"y": "pq", "x": "!"}), "xy aaaa", id="no-chaining"),
    pytest.param(({}, {"h": ""}, 1), "ahha  aa", id="removal-and-threshold"),
    pytest.param(({"ab": "cd"}, {}, True), "abbb", id="first-code-point-and-bool"),
    pytest.param(({}, {}, Index(2)), "ééé𝄞𝄞𝄞", id="index-protocol"),
    pytest.param(({}, {}, 0), "aaaa", id="zero-threshold"),
    pytest.param(({}, {}, 2**64 - 1), "aaaa", id="largest-threshold"),
    pytest.param((ShoutingDict(a="b"), {LoudStr("b"): LoudStr("cc")}), "ab", id="subclasses"),
]


@pytest.mark.parametrize("arguments, text", SETTINGS)
def test_results_match_the_native_class_also_after_pickling(arguments, text):
    expected = PyNormalizer(*arguments).normalize(text)
    normalizer = Normalizer(*arguments)
    copy = pickle.loads(pickle.dumps(normalizer))
    assert normalizer.normalize(text) == normalizer(text) == expected
    assert copy(text) == expected
    assert list(copy.normalize_lines([text, text])) == [expected, expected]


BAD_ARGUMENTS = [
    pytest.param(([], {}), id="char_map-not-dict"),
    pytest.param(({}, {1: "a"}), id="labialized-key-not-str"),
    pytest.param(({}, {}, 2.0), id="float-threshold"),
    pytest.param(({}, {}, -1), id="negative-threshold"),
    pytest.param(({}, {}, 2**64), id="huge-threshold"),
    pytest.param(({"\ud800": "a"}, {}), id="lone-surrogate"),
]


@pytest.mark.parametrize("arguments", BAD_ARGUMENTS)
def test_bad_arguments_raise_exactly_the_native_error_at_construction(arguments):
    with pytest.raises(Exception) as native:
        PyNormalizer(*arguments)
    with pytest.raises(type(native.value)) as wrapped:
        Normalizer(*arguments)
    assert str(wrapped.value) == str(native.value)


def test_bad_text_raises_the_native_error():
    with pytest.raises(TypeError, match="argument 'text': 'bytes' object cannot be converted to 'PyString'"):
        Normalizer({}, {})(b"x")  # type: ignore[arg-type]


def test_a_pickled_copy_ignores_later_changes_to_the_caller_s_dictionaries():
    char_map = {"a": "b"}
    normalizer = Normalizer(char_map, {})
    char_map["a"] = "c"
    assert pickle.loads(pickle.dumps(normalizer))("a") == normalizer("a") == "b"


def test_copies_unpickled_in_one_process_share_one_native_normalizer():
    blob = pickle.dumps(Normalizer({"a": "b"}, {}))
    copies = [pickle.loads(blob) for _ in range(3)]
    for copy in copies:
        copy("a")
    assert len({id(copy._native) for copy in copies}) == 1
    assert pickle.loads(pickle.dumps(Normalizer({"a": "b"}, {})))._native is None


def test_normalize_lines_streams():
    normalizer = Normalizer({"a": "b"}, {})
    endless = (f"a{i}" for i in itertools.count())
    assert list(itertools.islice(normalizer.normalize_lines(endless), 3)) == ["b0", "b1", "b2"]


@pytest.mark.parametrize("method", ["spawn", "fork", "forkserver"])
def test_pickled_normalizer_works_in_worker_processes(method):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"no {method} start method on this platform")
    normalizer = Normalizer({"ሐ": "ሀ"}, {"ሏ": "ሉዋ"}, 2)
    texts = [f"ሐሐሐ ሏ {i}" for i in range(200)]
    with multiprocessing.get_context(method).Pool(2) as pool:
        results = pool.map(normalizer, texts, chunksize=10)
    assert results == [normalizer(text) for text in texts]
    assert results[0] == "ሀሀ ሉዋ 0"
