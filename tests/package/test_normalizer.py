"""Normalizer: the same results and errors as PyNormalizer; pickles made of its
settings alone, checked when unpickled; equality by settings."""

from __future__ import annotations

import copy
import io
import itertools
import multiprocessing
import os
import pickle
import subprocess
import sys
from collections import OrderedDict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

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
    with pytest.raises(
        TypeError, match="argument 'text': 'bytes' object cannot be converted to 'PyString'"
    ):
        Normalizer({}, {})(b"x")  # type: ignore[arg-type]


def test_a_pickled_copy_ignores_later_changes_to_the_caller_s_dictionaries():
    char_map = {"a": "b"}
    normalizer = Normalizer(char_map, {})
    char_map["a"] = "c"
    assert pickle.loads(pickle.dumps(normalizer))("a") == normalizer("a") == "b"


def test_copies_unpickled_in_one_process_are_one_normalizer():
    blob = pickle.dumps(Normalizer({"a": "b"}, {}))
    copies = [pickle.loads(blob) for _ in range(3)]
    assert len({id(copy) for copy in copies}) == 1
    assert all(copy("a") == "b" for copy in copies)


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


# Pickles must be a function of the settings alone: tools such as dataset
# caches hash the pickled bytes of a function and its closure, and reuse work
# only when a later run produces the same bytes. Each process builds equal
# settings in several ways (another insertion order, one string object shared
# by a key and a value, a round trip through pickle) under its own hash seed.
PICKLES_IN_A_FRESH_PROCESS = r"""
import pickle
from quorin_core import Normalizer, load_profile, read_profile

shared = "ሀሀ"
settings = read_profile("amharic")
char_map, labialized_map = settings["char_map"], settings["labialized_map"]
built = [
    load_profile("amharic"),
    Normalizer(dict(reversed(list(char_map.items()))), labialized_map, settings["gemination_threshold"],
               repeat_scope=list(reversed(settings["repeat_scope"]))),
    pickle.loads(pickle.dumps(load_profile("amharic"))),
    Normalizer({"ab": "x", "ac": "y", "ሐ": shared}, {shared: shared, "": "z"}, True),
    Normalizer({"ab": "x", "ac": "y", "ሐ": "".join("ሀሀ")}, {"": "z", "".join("ሀሀ"): "".join("ሀሀ")}, 1),
]
for normalizer in built:
    print(" ".join(pickle.dumps(normalizer, p).hex() for p in range(pickle.HIGHEST_PROTOCOL + 1)))
"""


def test_equal_settings_pickle_to_the_same_bytes_in_every_process():
    runs = []
    for seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        result = subprocess.run(
            [sys.executable, "-c", PICKLES_IN_A_FRESH_PROCESS],
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
            check=True,
        )
        runs.append(result.stdout.splitlines())
    assert runs[0] == runs[1]
    profile_built, reordered, round_trip, shared_strings, separate_strings = runs[0]
    assert profile_built == reordered == round_trip
    assert shared_strings == separate_strings


def test_a_round_trip_through_pickle_keeps_the_bytes():
    normalizer = Normalizer({"ሐ": "ሀ", "b": "a"}, {"ሏ": "ሉዋ"}, 2)
    blob = pickle.dumps(normalizer)
    assert pickle.dumps(pickle.loads(blob)) == blob
    assert pickle.dumps(copy.deepcopy(normalizer)) == blob


def unpickle_state(state: object) -> Normalizer:
    """Unpickles a Normalizer pickled as usual but carrying the given state."""

    class Forger(pickle.Pickler):
        def reducer_override(self, obj):
            if type(obj) is Normalizer:
                function, _ = obj.__reduce__()
                return (function, (state,))
            return NotImplemented

    blob = io.BytesIO()
    Forger(blob).dump(Normalizer({}, {}))
    return pickle.loads(blob.getvalue())


TAMPERED_STATES = [
    pytest.param({"char_map": {}}, TypeError, "expected a tuple .*, not dict", id="dict"),
    pytest.param(({}, {}), TypeError, "expected a tuple", id="too-short"),
    pytest.param(
        ({}, {}, None, "0" * 32), TypeError, "repeat_scope must be a tuple", id="with-a-token"
    ),
    pytest.param(({}, {}, None, ((5, 3),)), ValueError, "ends before it starts", id="empty-range"),
    pytest.param(
        ({}, {}, None, ((3, 5), (1, 2))), ValueError, "not in canonical form", id="unsorted-scope"
    ),
    pytest.param(({}, {}, None, (), None), TypeError, "expected a tuple", id="too-long"),
    pytest.param([{}, {}, None], TypeError, "expected a tuple", id="list"),
    pytest.param(
        ([], {}, None), TypeError, "char_map must be a dict, not list", id="char_map-list"
    ),
    pytest.param(
        ({}, OrderedDict(), None),
        TypeError,
        "labialized_map must be a dict, not OrderedDict",
        id="dict-subclass",
    ),
    pytest.param(
        ({1: "a"}, {}, None),
        TypeError,
        "char_map must map str to str, not int to str",
        id="int-key",
    ),
    pytest.param(
        ({}, {"a": None}, None),
        TypeError,
        "labialized_map must map str to str, not str to NoneType",
        id="none-value",
    ),
    pytest.param(
        ({LoudStr("a"): "b"}, {}, None), TypeError, "not LoudStr to str", id="str-subclass"
    ),
    pytest.param(
        ({"\ud800": "a"}, {}, None),
        ValueError,
        "char_map holds a lone surrogate",
        id="surrogate-key",
    ),
    pytest.param(
        ({}, {"a": "b\udfff"}, None),
        ValueError,
        "labialized_map holds a lone surrogate",
        id="surrogate-value",
    ),
    pytest.param(
        ({}, {}, 2.0),
        TypeError,
        "gemination_threshold must be None or an int, not float",
        id="float",
    ),
    pytest.param(({}, {}, "2"), TypeError, "not str", id="str-threshold"),
    pytest.param(({}, {}, True), TypeError, "not bool", id="bool"),
    pytest.param(
        ({}, {}, -1), ValueError, r"gemination_threshold -1 is not in 0\.\.2\*\*64-1", id="negative"
    ),
    pytest.param(({}, {}, 2**64), ValueError, "is not in 0", id="huge"),
]


@pytest.mark.parametrize("state, error, message", TAMPERED_STATES)
def test_a_tampered_state_is_rejected_when_unpickled(state, error, message):
    with pytest.raises(error, match="^invalid pickled Normalizer state: .*" + message):
        unpickle_state(state)


def test_a_state_can_only_ever_get_the_tables_of_its_own_settings():
    # Whatever a pickled state holds besides the settings (such as a token
    # for the per-process cache) must not let it alias a normalizer already
    # unpickled here: a state with another normalizer's extras gets the
    # tables its own settings say.
    first = pickle.loads(pickle.dumps(Normalizer({"a": "1"}, {}, None)))
    assert first("a") == "1"
    second = Normalizer({"a": "2"}, {"b": "33"}, 2)
    own = second.__reduce__()[1][0]
    forged = own[:3] + first.__reduce__()[1][0][3:]
    for state in (own, forged):
        copy = unpickle_state(state)
        assert copy("aabbb") == second("aabbb") == "2233"
        assert copy is not first
    assert first("a") == "1"


def test_different_normalizers_unpickled_in_one_process_keep_their_own_tables():
    settings = [({"a": str(i)}, {}, i) for i in range(3)] + [({"a": "0"}, {}, None)]
    copies = [pickle.loads(pickle.dumps(Normalizer(*s))) for s in settings]
    assert [copy("aaa") for copy in copies] == ["000", "1", "22", "000"]
    assert len({id(copy) for copy in copies}) == len(copies)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol_round_trips(protocol):
    normalizer = Normalizer({"ሐ": "ሀ"}, {"ሏ": "ሉዋ"}, 2)
    copy = pickle.loads(pickle.dumps(normalizer, protocol))
    assert copy == normalizer and copy("ሐሐሐ ሏ") == "ሀሀ ሉዋ"


EQUALITY = [
    pytest.param(
        ({"a": "b", "c": "d"}, {}), ({"c": "d", "a": "b"}, {}), True, id="insertion-order"
    ),
    pytest.param(
        (ShoutingDict(a="b"), {LoudStr("b"): LoudStr("cc")}),
        ({"a": "b"}, {"b": "cc"}),
        True,
        id="subclasses",
    ),
    pytest.param(({}, {}, True), ({}, {}, 1), True, id="bool-threshold"),
    pytest.param(({}, {}, Index(2)), ({}, {}, 2), True, id="index-threshold"),
    # Which of two keys that start alike applies depends on their order.
    pytest.param(
        ({"ab": "x", "ac": "y"}, {}), ({"ac": "y", "ab": "x"}, {}), False, id="keys-starting-alike"
    ),
    pytest.param(({}, {}, None), ({}, {}, 0), False, id="none-or-zero"),
    pytest.param(({"a": "b"}, {}), ({}, {"a": "b"}), False, id="other-table"),
    pytest.param(({"ab": "cd"}, {}), ({"a": "c"}, {}), False, id="whole-strings"),
]


@pytest.mark.parametrize("first, second, equal", EQUALITY)
def test_normalizers_compare_and_hash_by_their_settings(first, second, equal):
    one, other = Normalizer(*first), Normalizer(*second)
    assert (one == other) is equal and (one != other) is not equal
    if equal:
        assert hash(one) == hash(other)
        assert pickle.dumps(one) == pickle.dumps(other)
        assert len({one, other, pickle.loads(pickle.dumps(other))}) == 1
    else:
        assert pickle.dumps(one) != pickle.dumps(other)


def test_a_normalizer_is_not_equal_to_other_objects():
    normalizer = Normalizer({}, {})
    assert normalizer != PyNormalizer({}, {})
    assert normalizer != ({}, {}, None)
    assert normalizer.__eq__(object()) is NotImplemented


def test_repr_shows_the_settings_briefly():
    big = {chr(0x1200 + i): "x" for i in range(1000)}
    assert repr(Normalizer(big, {"a": ""}, 2)) == (
        "Normalizer(<1000 char_map entries>, <1 labialized_map entries>, gemination_threshold=2)"
    )
    assert repr(Normalizer({}, {})) == (
        "Normalizer(<0 char_map entries>, <0 labialized_map entries>, gemination_threshold=None)"
    )


TABLE = st.dictionaries(
    st.text("ab\u1200", max_size=2), st.text("ab\u1200 ", max_size=3), max_size=6
)


@settings(max_examples=300, deadline=None)
@given(TABLE, TABLE, st.one_of(st.none(), st.integers(0, 3)), st.text("ab\u1200 ", max_size=12))
def test_the_canonical_order_keeps_what_the_tables_do(char_map, labialized_map, threshold, text):
    # Tables are pickled and compared in a canonical order; it must not change
    # which of several keys starting alike applies.
    expected = PyNormalizer(char_map, labialized_map, threshold).normalize(text)
    normalizer = Normalizer(char_map, labialized_map, threshold)
    copy = pickle.loads(pickle.dumps(normalizer))
    assert normalizer(text) == copy(text) == expected
    rebuilt = Normalizer(normalizer.char_map, normalizer.labialized_map, threshold)
    assert rebuilt == normalizer and rebuilt(text) == expected
