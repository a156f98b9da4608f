"""The examples of docs/python.md's sections on the repeat limit's scope, on
streams and on what a profile changed, run as written.

Each section's code blocks run in order in one namespace, in a directory that
holds `corpus.txt`. A block that is a profile (TOML of profile keys alone) is
written to `my-profile.toml` there instead. A line `expression  # result`
states what the expression gives: a Python literal, or `SomeError: message`
for what it raises; each is checked.
"""

from __future__ import annotations

import ast
import builtins
import io
import re
import sys
import tokenize
from pathlib import Path
from typing import Any, Dict, List

import pytest

from quorin_core import load_profile, read_profile

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

DOC = Path(__file__).resolve().parents[2] / "docs" / "python.md"
# Each section run here, and the file one of its examples writes (or None).
SECTIONS = {
    "The repeat limit's scope": None,
    "Streams": "corpus.normalized.txt",
    "What a profile changed": None,
}
PROFILE_KEYS = {"char_map", "labialized_map", "gemination_threshold", "repeat_scope", "description"}
CORPUS = "ሐሐሐሎ ሏ በ2000 www.example.com\nሰላምምም ዓለም\n" * 50


def code_blocks(heading: str) -> List[str]:
    """The indented code blocks of one `## heading` section, dedented."""
    section = DOC.read_text(encoding="utf-8").split(f"\n## {heading}\n", 1)[1]
    section = section.split("\n## ", 1)[0]
    blocks = re.findall(r"(?:^    .*\n|^\n)+", section, flags=re.MULTILINE)
    code = [re.sub(r"^    ", "", block, flags=re.MULTILINE).strip() + "\n" for block in blocks]
    return [block for block in code if block.strip()]


def as_profile(block: str) -> Dict[str, Any]:
    try:
        settings = tomllib.loads(block)
    except tomllib.TOMLDecodeError:
        return {}
    return settings if settings and set(settings) <= PROFILE_KEYS else {}


def stated_results(block: str) -> Dict[int, str]:
    """Line number -> what its trailing comment says."""
    tokens = tokenize.generate_tokens(io.StringIO(block).readline)
    return {
        token.start[0]: token.string[1:].strip()
        for token in tokens
        if token.type == tokenize.COMMENT
    }


def run(block: str, namespace: Dict[str, Any], where: str) -> int:
    """Runs a block statement by statement; returns how many results it checked."""
    comments = stated_results(block)
    lines = block.splitlines()
    checked = 0
    for statement in ast.parse(block).body:
        comment = comments.get(statement.end_lineno or statement.lineno, "")
        shown = lines[statement.lineno - 1]
        raised = re.fullmatch(r"([A-Za-z]+Error): (.*)", comment)
        if not isinstance(statement, ast.Expr) or not comment:
            exec(compile(ast.Module([statement], []), where, "exec"), namespace)
            continue
        expression = compile(ast.Expression(statement.value), where, "eval")
        if raised:
            with pytest.raises(getattr(builtins, raised.group(1))) as error:
                eval(expression, namespace)
            assert str(error.value) == raised.group(2), shown
        else:
            assert eval(expression, namespace) == ast.literal_eval(comment), shown
        checked += 1
    return checked


@pytest.mark.parametrize("heading", sorted(SECTIONS))
def test_section_examples_give_what_they_say(heading, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "corpus.txt").write_text(CORPUS, encoding="utf-8")
    namespace: Dict[str, Any] = {}
    checked = 0
    for number, block in enumerate(code_blocks(heading)):
        profile = as_profile(block)
        if profile:
            (tmp_path / "my-profile.toml").write_text(block, encoding="utf-8")
            assert read_profile("my-profile.toml")["repeat_scope"] is not None
            continue
        checked += run(block, namespace, f"docs/python.md, {heading}, block {number}")
    assert checked >= 3
    if SECTIONS[heading] is not None:
        written = tmp_path / SECTIONS[heading]
        assert written.read_text(encoding="utf-8") == load_profile("amharic")(CORPUS)


def test_every_section_run_here_is_in_the_page():
    assert all(code_blocks(heading) for heading in SECTIONS)
