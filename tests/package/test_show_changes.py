"""scripts/show_changes.py, which marks what the demo's run changed."""

from __future__ import annotations

import importlib.util
import json
import sys
from pathlib import Path

import pytest

from quorin_core import Normalizer

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "show_changes.py"
spec = importlib.util.spec_from_file_location("show_changes", SCRIPT)
assert spec is not None and spec.loader is not None
show_changes = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = show_changes  # dataclasses look their module up there
spec.loader.exec_module(show_changes)

SETTINGS = {
    "char_map": {"ሐ": "ሀ", "ዐ": "አ"},
    "labialized_map": {"ሏ": "ሉዋ", "ኰ": "ኩዋ"},
    "gemination_threshold": 2,
}

CASES = [
    # (line, what changed, folded, expanded, cut)
    pytest.param("ሰላም", "ሰላም", 0, 0, 0, id="unchanged"),
    pytest.param("ሐዐ ሏ", "[ሐ→ሀ][ዐ→አ] [ሏ→ሉዋ]", 2, 1, 0, id="folded-and-expanded"),
    pytest.param("ፋፋፋፋ  ፋ", "ፋፋ[-ፋፋ]  ፋ", 0, 0, 2, id="repeats-cut-white-space-kept"),
    # A folded character joins the run of what it was folded to.
    pytest.param("ሀሐሀ", "ሀ[ሐ→ሀ][-ሀ]", 1, 0, 1, id="fold-joins-a-run"),
    pytest.param("ሀሀሐ", "ሀሀ[-ሐ]", 1, 0, 1, id="folded-then-cut"),
    # An expansion's first character can continue the run before it.
    pytest.param("ሉሉሏ", "ሉሉ[ሏ→ዋ]", 0, 1, 1, id="expansion-partly-cut"),
]


@pytest.mark.parametrize("line, marked, folded, expanded, cut", CASES)
def test_changes_are_marked_and_counted_by_kind(line, marked, folded, expanded, cut):
    tables = show_changes.Tables.from_settings(*SETTINGS.values())
    out = Normalizer(*SETTINGS.values())(line)
    shown, counts = show_changes.compare(line + "\n", out + "\n", tables, show=1, colour=False)
    assert (counts.lines, counts.folded, counts.expanded, counts.cut) == (1, folded, expanded, cut)
    assert counts.changed_lines == (out != line)
    if out != line:
        assert shown == [f"line 1:\n  in : {line}\n  out: {out}\n  what changed: {marked}"]
    else:
        assert shown == []


def test_the_command_shows_the_first_changed_lines_and_counts_the_whole_file(tmp_path, capsys):
    profile = tmp_path / "p.json"
    profile.write_text(json.dumps(SETTINGS), encoding="utf-8")
    lines = ["ሰላም", "ሐሐሐ", "ኰ", "ዐ"]
    given, written = tmp_path / "in.txt", tmp_path / "out.txt"
    given.write_text("\n".join(lines) + "\n", encoding="utf-8")
    normalizer = Normalizer(*SETTINGS.values())
    written.write_text("\n".join(map(normalizer, lines)) + "\n", encoding="utf-8")

    argv = ["--profile", str(profile), str(given), str(written), "--lines", "2"]
    assert show_changes.main(argv) == 0
    printed = capsys.readouterr().out
    assert "line 2:" in printed and "what changed: [ሐ→ሀ][ሐ→ሀ][-ሐ]" in printed
    assert "line 3:" in printed and "what changed: [ኰ→ኩዋ]" in printed
    assert "line 4:" not in printed and "\033[" not in printed
    assert "In all 4 lines (3 of them changed):" in printed
    for count in ("4 characters folded", "1 character expanded", "1 repeated character cut"):
        assert count in printed

    assert show_changes.main(argv + ["--colour", "always"]) == 0
    assert "\033[33m[ሐ→ሀ]\033[0m" in capsys.readouterr().out

    # Output the profile does not give is reported, not explained away.
    written.write_text("ሰላም\nሐሐሐ\nኩዋ\nአ\n", encoding="utf-8")
    assert show_changes.main(argv) == 1
    assert "line 2 is not what the profile gives" in capsys.readouterr().err
