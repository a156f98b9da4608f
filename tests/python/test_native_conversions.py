"""Conversion of Python arguments: accepted types, how a type is named in a
message, which argument is reported first, and what becomes of exceptions
raised while converting. The bad-input table of docs/module.md pins each
message; these are what it cannot show."""

import collections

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
    pytest.param(None, wrong_type("NoneType", "PyDict"), id="none"),
    pytest.param(
        collections.UserDict(), wrong_type("UserDict", "PyDict"), id="mapping_that_is_no_dict"
    ),
    pytest.param(Outer.Inner(), wrong_type("Outer.Inner", "PyDict"), id="qualified_type_name"),
    pytest.param(
        NoQualname(),
        wrong_type("<failed to extract type name>", "PyDict"),
        id="qualname_lookup_fails",
    ),
    pytest.param(
        NonStrQualname(),
        wrong_type("<failed to extract type name>", "PyDict"),
        id="qualname_not_a_str",
    ),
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
    pytest.param({1: b"b"}, wrong_type("int", "PyString"), id="key_before_value"),
    pytest.param(
        {"a": "b", 2.5: "c", "d": 3},
        wrong_type("float", "PyString"),
        id="first_bad_entry_in_dict_order",
    ),
]


@pytest.mark.parametrize("labialized_map, message", BAD_ENTRIES)
def test_entries_must_be_strings(labialized_map, message):
    with pytest.raises(TypeError) as caught:
        PyNormalizer({}, labialized_map)
    assert caught.value.args == (f"argument 'labialized_map': {message}",)


@pytest.mark.parametrize(
    "arguments, named",
    [
        pytest.param(([], []), "char_map", id="char_map_before_labialized_map"),
        pytest.param(({}, [], 2.0), "labialized_map", id="labialized_map_before_threshold"),
        pytest.param(({1: 1}, {"a": 1}), "char_map", id="first_dict_decides"),
    ],
)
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
    normalizer = PyNormalizer(
        {OverridingStr("a"): OverridingStr("b")}, {OverridingStr("c"): OverridingStr("dd")}
    )
    assert normalizer.normalize(OverridingStr("ac")) == "bdd"


def test_later_of_two_equal_keys_wins():
    labialized_map = {EqualText("a"): "first", EqualText("a"): "second"}
    assert len(labialized_map) == 2
    assert PyNormalizer({}, labialized_map).normalize("a") == "second"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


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


@pytest.mark.parametrize(
    "error",
    [TypeErrorSubclass("sub"), KeyError("key")],
    ids=["typeerror_subclass", "other_exception"],
)
def test_other_exceptions_from_index_pass_unchanged(error):
    with pytest.raises(type(error)) as caught:
        PyNormalizer({}, {}, RaisingIndex(error))
    assert caught.value is error
