"""Profiles: loading by name or path, and the shipped amharic profile."""

from __future__ import annotations

import importlib.util
import json
import unicodedata
from pathlib import Path

import pytest

from quorin_core import ProfileError, list_profiles, load_profile

ROOT = Path(__file__).resolve().parents[2]


def syllables(*names: str) -> str:
    return "".join(unicodedata.lookup("ETHIOPIC SYLLABLE " + name) for name in names)


def test_shipped_amharic_profile_is_what_its_generator_writes():
    spec = importlib.util.spec_from_file_location("gen", ROOT / "scripts" / "gen_amharic_profile.py")
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    shipped = ROOT / "quorin_core" / "profiles" / "amharic.toml"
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
