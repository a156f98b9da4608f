"""Profiles: loading by name or path, and the shipped amharic profile."""

from __future__ import annotations

import importlib.util
import json
import os
import threading
import unicodedata
from pathlib import Path

import pytest

from quorin_core import ProfileError, list_profiles, load_profile, read_profile

ROOT = Path(__file__).resolve().parents[2]


def syllables(*names: str) -> str:
    return "".join(unicodedata.lookup("ETHIOPIC SYLLABLE " + name) for name in names)


def test_shipped_amharic_profile_is_what_its_generator_writes():
    spec = importlib.util.spec_from_file_location(
        "gen", ROOT / "scripts" / "gen_amharic_profile.py"
    )
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    shipped = ROOT / "src" / "quorin_core" / "profiles" / "amharic.toml"
    assert shipped.read_text(encoding="utf-8") == generator.render()
    assert "amharic" in list_profiles()


AMHARIC = [
    # Homophone series folded order by order.
    (["HHA", "XU", "HHO"], ["HA", "HU", "HO"]),
    (["SZAA", "SZE"], ["SAA", "SE"]),
    (["PHARYNGEAL A", "PHARYNGEAL AA"], ["GLOTTAL A", "GLOTTAL AA"]),
    (["TZA", "TZO"], ["TSA", "TSO"]),
    # Labialized WA syllables: the u-order of the (folded) consonant, then WAA.
    (["QWA"], ["QU", "WAA"]),
    (["LWA"], ["LU", "WAA"]),
    (["HHWA"], ["HU", "WAA"]),
    (["SZWA"], ["SU", "WAA"]),
    # Orders without a counterpart, and other syllables, stay.
    (["XWI", "QWAA", "WA", "LA"], ["XWI", "QWAA", "WA", "LA"]),
    # Repeats are cut to two, also when folding makes them.
    (["LA", "LA", "LA", "HHA", "HA", "XA"], ["LA", "LA", "HA", "HA"]),
]


@pytest.mark.parametrize("given, expected", AMHARIC)
def test_amharic_profile(given, expected):
    assert load_profile("amharic")(syllables(*given)) == syllables(*expected)


def test_json_and_toml_profiles_load_alike(tmp_path):
    settings = {"char_map": {"a": "b"}, "labialized_map": {"q": "kw"}, "gemination_threshold": 1}
    (tmp_path / "p.json").write_text(json.dumps(settings), encoding="utf-8")
    (tmp_path / "p.toml").write_text(
        'gemination_threshold = 1\n[char_map]\na = "b"\n[labialized_map]\nq = "kw"\n',
        encoding="utf-8",
    )
    for path in (tmp_path / "p.json", str(tmp_path / "p.toml")):
        assert load_profile(path)("aaq q") == "bkw kw"


def test_left_out_settings_mean_empty_tables_and_no_limit(tmp_path):
    (tmp_path / "empty.json").write_text("{}", encoding="utf-8")
    assert load_profile(tmp_path / "empty.json")("aaa") == "aaa"


def test_unknown_name_lists_the_shipped_profiles():
    with pytest.raises(ProfileError, match="unknown profile 'klingon'.*amharic"):
        load_profile("klingon")


def _sparse(size):
    def make(path):
        with open(path, "wb") as file:
            file.truncate(size)

    return make


def _text(content):
    return lambda path: path.write_text(content, encoding="utf-8")


# Profiles that once escaped as ValueError or RecursionError, or were read
# until memory ran out: each is a ProfileError naming the file and the reason.
UNREADABLE_PROFILES = [
    (
        "big.toml",
        _text("gemination_threshold = " + "9" * 5000),
        "malformed TOML: an integer of more than 4300 digits",
    ),
    (
        "big.json",
        _text('{"gemination_threshold": ' + "9" * 5000 + "}"),
        "malformed JSON: an integer of more than 4300 digits",
    ),
    (
        "long.json",
        _text('{"gemination_threshold": ' + "9" * 4000 + "}"),
        "'gemination_threshold' must be between 0 and 2**64-1, not a number of over 40 digits",
    ),
    ("deep.json", _text("[" * 100_000 + "]" * 100_000), "malformed JSON: nested too deeply"),
    (
        "deep-objects.json",
        _text('{"a": ' * 100_000 + "1" + "}" * 100_000),
        "malformed JSON: nested too deeply",
    ),
    (
        "deep.toml",
        _text("a = " + "[" * 100_000 + "]" * 100_000),
        "malformed TOML: nested too deeply",
    ),
    (
        "deep-tables.toml",
        _text("a = " + "{b = " * 100_000 + "1" + "}" * 100_000),
        "malformed TOML: nested too deeply",
    ),
    ("huge.json", _sparse(64 * 2**20 + 1), "too large for a profile (more than 64 MiB)"),
]


@pytest.mark.parametrize(
    "name, make, message", [pytest.param(*case, id=case[0]) for case in UNREADABLE_PROFILES]
)
@pytest.mark.parametrize("load", [load_profile, read_profile])
def test_unreadable_profiles_raise_profile_error(tmp_path, load, name, make, message):
    path = tmp_path / name
    make(path)
    with pytest.raises(ProfileError) as raised:
        load(path)
    assert str(raised.value) == f"{path}: {message}"


def test_a_profile_of_exactly_the_limit_is_read(tmp_path):
    path = tmp_path / "zeros.json"
    _sparse(64 * 2**20)(path)
    with pytest.raises(ProfileError, match="malformed JSON at line 1, column 1"):
        read_profile(path)


@pytest.mark.parametrize("path", ["/dev/zero", "fifo"])
def test_a_profile_that_never_ends_is_too_large(tmp_path, path):
    if path == "fifo":
        # A FIFO fed without end, as by `yes > fifo`.
        path = tmp_path / "fifo"
        os.mkfifo(path)

        def feed():
            try:
                with open(path, "wb") as fifo:
                    while True:
                        fifo.write(b"[" * 65536)
            except BrokenPipeError:
                pass

        threading.Thread(target=feed, daemon=True).start()
    elif not os.path.exists(path):
        pytest.skip(f"no {path} here")
    with pytest.raises(ProfileError, match=r": too large for a profile \(more than 64 MiB\)$"):
        read_profile(path)


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param(
            "በ2000 ዓ.ም. www.example.com doc-000111 }}}",
            "በ2000 ኣ.ም. www.example.com doc-000111 }}}",
            id="digits_addresses_markup_kept",
        ),
        pytest.param("ሰላምምምም !!!! 1000 ብር", "ሰላምም !!!! 1000 ብር", id="syllables_still_cut"),
    ],
)
def test_amharic_cuts_only_ethiopic_syllables(text, expected):
    # Regression: the shipped profile once cut every repeated character,
    # digits, punctuation and Latin letters included.
    assert load_profile("amharic")(text) == expected


def test_repeat_scope_in_a_profile(write_profile):
    path = write_profile(
        "p.toml", 'gemination_threshold = 1\nrepeat_scope = ["U+0061..U+0063", "Nd"]\n'
    )
    normalizer = load_profile(path)
    assert normalizer("aaa bbb xxx 111") == "a b xxx 1"
    assert read_profile(path)["repeat_scope"] == ["U+0061..U+0063", "Nd"]
    for bad in ('["Q"]', '"Lq"', '["U+0063..U+0061"]', "[1]", "1"):
        with pytest.raises(ProfileError, match="repeat_scope|ends before"):
            load_profile(write_profile("bad.toml", f"repeat_scope = {bad}\n"))


@pytest.mark.parametrize("item", ["Nd", "N", "U+0030..U+0039"])
def test_one_scope_item_as_a_string(write_profile, item):
    # One string is one item, as for the constructor: never its characters.
    path = write_profile("p.toml", f'gemination_threshold = 1\nrepeat_scope = "{item}"\n')
    assert read_profile(path)["repeat_scope"] == [item]
    assert load_profile(path)("111 aaa") == "1 aaa"
