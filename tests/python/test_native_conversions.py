"""Conversion of Python arguments: accepted types, wrong-type messages, and
which exceptions carry the argument's name."""

import collections
import operator
import types

import pytest

from quorin_core_native import PyNormalizer


def wrong_type(type_name, target):
    return f"'{type_name}' object cannot be converted to '{target}'"


class Outer:
    class Inner:
        pass


class NoQualnameMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no qualified name")
        return super().__getattribute__(name)


class NonStrQualnameMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        return super().__getattribute__(name)


class NoQualname(metaclass=NoQualnameMeta):
    pass


class NonStrQualname(metaclass=NonStrQualnameMeta):
    pass


# (char_map argument, message) for a char_map that is no dict.
NOT_A_DICT = [
    pytest.param([], wrong_type("list", "PyDict"), id="list"),
    pytest.param(None, wrong_type("NoneType", "PyDict"), id="none"),
    pytest.param(types.MappingProxyType({}), wrong_type("mappingproxy", "PyDict"),
                 id="read_only_mapping_view"),
    pytest.param(collections.UserDict(), wrong_type("UserDict", "PyDict"),
                 id="mapping_that_is_no_dict"),
    pytest.param(Outer.Inner(), wrong_type("Outer.Inner", "PyDict"),
                 id="qualified_type_name"),
    pytest.param(NoQualname(), wrong_type("<failed to extract type name>", "PyDict"),
                 id="qualname_lookup_fails"),
    pytest.param(NonStrQualname(), wrong_type("<failed to extract type name>", "PyDict"),
                 id="qualname_not_a_str"),
]


@pytest.mark.parametrize("char_map, message", NOT_A_DICT)
def test_dictionary_arguments_must_be_dicts(char_map, message):
    with pytest.raises(TypeError) as caught:
        PyNormalizer(char_map, {})
    assert caught.value.args == (f"argument 'char_map': {message}",)
    # The conversion's own TypeError is dropped, not chained.
    assert caught.value.__cause__ is None
    assert caught.value.__suppress_context__


# (labialized_map argument, message) for entries that are not str pairs.
BAD_ENTRIES = [
    pytest.param({1: "a"}, wrong_type("int", "PyString"), id="key"),
    pytest.param({"a": b"b"}, wrong_type("bytes", "PyString"), id="value"),
    pytest.param({1: b"b"}, wrong_type("int", "PyString"), id="key_before_value"),
    pytest.param({"a": "b", 2.5: "c", "d": 3}, wrong_type("float", "PyString"),
                 id="first_bad_entry_in_dict_order"),
]


@pytest.mark.parametrize("labialized_map, message", BAD_ENTRIES)
def test_entries_must_be_strings(labialized_map, message):
    with pytest.raises(TypeError) as caught:
        PyNormalizer({}, labialized_map)
    assert caught.value.args == (f"argument 'labialized_map': {message}",)


def test_text_must_be_a_string():
    with pytest.raises(TypeError) as caught:
        PyNormalizer({}, {}).normalize(b"abc")
    assert caught.value.args == (f"argument 'text': {wrong_type('bytes', 'PyString')}",)


@pytest.mark.parametrize("arguments, named", [
    pytest.param(([], []), "char_map", id="char_map_before_labialized_map"),
    pytest.param(({}, [], 2.0), "labialized_map", id="labialized_map_before_threshold"),
    pytest.param(({1: 1}, {"a": 1}), "char_map", id="first_dict_decides"),
])
def test_first_failing_argument_is_reported(arguments, named):
    with pytest.raises(TypeError, match=f"^argument '{named}': "):
        PyNormalizer(*arguments)


class OverridingDict(dict):
    """Overrides every way of reading a dict; none of them may be used."""

    def items(self):
        return [("x", "overridden")]

    def keys(self):
        return ["x"]

    def __iter__(self):
        return iter(["x"])

    def __getitem__(self, key):
        return "overridden"


class OverridingStr(str):
    def __str__(self):
        return "overridden"

    def encode(self, *args, **kwargs):
        return b"overridden"


class EqualText(str):
    """Distinct dict keys that share a text."""

    __eq__ = object.__eq__
    __hash__ = object.__hash__


def test_dict_subclass_is_read_from_its_storage():
    char_map = OverridingDict({"a": "b"})
    assert PyNormalizer(char_map, OverridingDict()).normalize("ax") == "bx"


def test_ordered_dict_is_accepted():
    assert PyNormalizer(collections.OrderedDict(a="b"), {}).normalize("a") == "b"


def test_str_subclass_contents_are_used():
    normalizer = PyNormalizer({OverridingStr("a"): OverridingStr("b")},
                              {OverridingStr("c"): OverridingStr("dd")})
    assert normalizer.normalize(OverridingStr("ac")) == "bdd"


def test_later_of_two_equal_keys_wins():
    labialized_map = {EqualText("a"): "first", EqualText("a"): "second"}
    assert len(labialized_map) == 2
    assert PyNormalizer({}, labialized_map).normalize("a") == "second"


@pytest.mark.parametrize("call", [
    pytest.param(lambda: PyNormalizer({"\ud800": "a"}, {}), id="key"),
    pytest.param(lambda: PyNormalizer({}, {"a": "\udfff"}), id="value"),
    pytest.param(lambda: PyNormalizer({}, {}).normalize("a\udc80"), id="text"),
])
def test_lone_surrogate_raises_the_interpreters_error_unnamed(call):
    with pytest.raises(UnicodeEncodeError) as caught:
        call()
    assert "argument" not in str(caught.value)
    assert "surrogate" in str(caught.value)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def interpreter_message(fault):
    """The interpreter's own words for a fault, which vary between versions."""
    try:
        fault()
    except Exception as error:
        return str(error)
    raise AssertionError("no exception")


class IndexedInt(int):
    def __index__(self):
        raise AssertionError("an int is read directly, not through __index__")


# (threshold, text, expected) for thresholds that convert.
THRESHOLDS = [
    pytest.param(True, "aaa", "a", id="true_is_one"),
    pytest.param(False, "aaa", "aaa", id="false_is_zero_no_limit"),
    pytest.param(3, "aaaa", "aaa", id="int"),
    pytest.param(Index(2), "aaaa", "aa", id="index_protocol"),
    pytest.param(IndexedInt(1), "aa", "a", id="int_subclass_read_directly"),
    pytest.param(2**64 - 1, "aaa", "aaa", id="largest_count"),
]


@pytest.mark.parametrize("threshold, text, expected", THRESHOLDS)
def test_threshold_conversions(threshold, text, expected):
    assert PyNormalizer({}, {}, threshold).normalize(text) == expected


# (threshold, exception type, message) for thresholds that fail.
BAD_THRESHOLDS = [
    pytest.param(2.0, TypeError, "argument 'gemination_threshold': 'float' object "
                 "cannot be interpreted as an integer", id="float_named"),
    pytest.param("3", TypeError, "argument 'gemination_threshold': 'str' object "
                 "cannot be interpreted as an integer", id="str_named"),
    pytest.param(-1, OverflowError, "can't convert negative int to unsigned",
                 id="negative_unnamed"),
    pytest.param(2**64, OverflowError, None, id="too_large_unnamed"),
    pytest.param(Index(-1), OverflowError, None, id="negative_index_unnamed"),
    pytest.param(Index("x"), TypeError, "argument 'gemination_threshold': "
                 + interpreter_message(lambda: operator.index(Index("x"))),
                 id="index_returns_non_int"),
]


@pytest.mark.parametrize("threshold, exception, message", BAD_THRESHOLDS)
def test_threshold_errors(threshold, exception, message):
    with pytest.raises(exception) as caught:
        PyNormalizer({}, {}, threshold)
    assert type(caught.value) is exception
    if message is not None:
        assert caught.value.args == (message,)
    else:
        assert not str(caught.value).startswith("argument")


class RaisingIndex:
    def __init__(self, exception):
        self.exception = exception

    def __index__(self):
        raise self.exception


def test_typeerror_from_index_is_named_and_keeps_its_cause():
    cause = ValueError("the cause")
    error = TypeError("from index")
    error.__cause__ = cause
    with pytest.raises(TypeError) as caught:
        PyNormalizer({}, {}, RaisingIndex(error))
    assert caught.value is not error
    assert caught.value.args == ("argument 'gemination_threshold': from index",)
    assert caught.value.__cause__ is cause
    assert caught.value.__suppress_context__


class TypeErrorSubclass(TypeError):
    pass


@pytest.mark.parametrize("error", [TypeErrorSubclass("sub"), KeyError("key")],
                         ids=["typeerror_subclass", "other_exception"])
def test_other_exceptions_from_index_pass_unchanged(error):
    with pytest.raises(type(error)) as caught:
        PyNormalizer({}, {}, RaisingIndex(error))
    assert caught.value is error
