"""Binding of call arguments: the order of the checks, and what the bad-input
table of docs/module.md (which pins each message) cannot show."""

import sys

import pytest

from quorin_core_native import PyNormalizer

NEW = "PyNormalizer.__new__()"
NORMALIZE = "PyNormalizer.normalize()"

# (positional, keywords, message) for the constructor.
CONSTRUCTOR_ERRORS = [
    pytest.param(
        (),
        {"labialized_map": {}},
        f"{NEW} missing 1 required positional argument: 'char_map'",
        id="only_labialized_map_by_keyword",
    ),
    pytest.param(
        (),
        {"gemination_threshold": 1},
        f"{NEW} missing 2 required positional arguments: 'char_map' and 'labialized_map'",
        id="only_the_optional",
    ),
    pytest.param(
        ({}, {}, None, None),
        {"bogus": 1, "char_map": {}},
        f"{NEW} takes from 2 to 3 positional arguments but 4 were given",
        id="too_many_positional_wins_over_keywords",
    ),
    pytest.param(
        (),
        {"threshold": 1},
        f"{NEW} got an unexpected keyword argument 'threshold'",
        id="unknown_keyword_wins_over_missing",
    ),
    pytest.param(
        ({}, {}),
        {"Char_map": {}},
        f"{NEW} got an unexpected keyword argument 'Char_map'",
        id="no_case_folding",
    ),
    pytest.param(
        ({}, {}),
        {"first": 1, "second": 2},
        f"{NEW} got an unexpected keyword argument 'first'",
        id="first_bad_keyword_reported",
    ),
    pytest.param(
        ({},),
        {"labialized_map": [], "bad": 1},
        f"{NEW} got an unexpected keyword argument 'bad'",
        id="binding_before_conversion",
    ),
]


@pytest.mark.parametrize("positional, keywords, message", CONSTRUCTOR_ERRORS)
def test_constructor_binding_errors(positional, keywords, message):
    with pytest.raises(TypeError) as caught:
        PyNormalizer(*positional, **keywords)
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)


NORMALIZE_ERRORS = [
    pytest.param(
        (1, 2),
        {},
        f"{NORMALIZE} takes 1 positional arguments but 2 were given",
        id="binding_before_conversion",
    ),
]


@pytest.mark.parametrize("positional, keywords, message", NORMALIZE_ERRORS)
def test_normalize_binding_errors(positional, keywords, message):
    with pytest.raises(TypeError) as caught:
        PyNormalizer({}, {}).normalize(*positional, **keywords)
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "keywords",
    [
        {"char_map": {"a": "b"}, "labialized_map": {}, "gemination_threshold": 1},
        {"gemination_threshold": 1, "labialized_map": {}, "char_map": {"a": "b"}},
    ],
    ids=["in_order", "reversed"],
)
def test_every_argument_binds_by_keyword(keywords):
    assert PyNormalizer(**keywords).normalize(text="aaa") == "b"


def test_threshold_none_and_omitted_are_alike():
    text = "aaa"
    assert (
        PyNormalizer({}, {}, None).normalize(text) == PyNormalizer({}, {}).normalize(text) == text
    )


class StrKey(str):
    """A keyword whose text is used, whatever its own str() and equality say."""

    def __str__(self):
        return "not-the-text"

    __eq__ = object.__eq__
    __hash__ = object.__hash__


def test_str_subclass_keyword_binds_by_its_text():
    normalizer = PyNormalizer(**{StrKey("char_map"): {"a": "b"}, "labialized_map": {}})
    assert normalizer.normalize("a") == "b"


def test_two_keys_with_one_text_give_multiple_values():
    keywords = {StrKey("char_map"): {}, StrKey("char_map"): {}, "labialized_map": {}}
    assert len(keywords) == 3
    with pytest.raises(TypeError, match=r"got multiple values for argument 'char_map'$"):
        PyNormalizer(**keywords)


class UnprintableKey(str):
    def __str__(self):
        raise ValueError("no text for you")


def test_unprintable_keyword_is_reported_and_named_by_its_type(monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(TypeError) as caught:
        PyNormalizer({}, {}, **{UnprintableKey("zz"): 1})
    assert caught.value.args == (
        f"{NEW} got an unexpected keyword argument "
        f"'<unprintable {__name__}.UnprintableKey object>'",
    )
    assert [type(report.exc_value) for report in unraisable] == [ValueError]
