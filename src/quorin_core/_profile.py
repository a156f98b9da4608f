"""Profiles: the three normalizer settings kept in a JSON or TOML file.

A profile file holds `char_map` and `labialized_map` (tables of strings to
strings, each optional and empty when left out), `gemination_threshold` (a
non-negative integer; null in JSON, or left out, for no limit),
`repeat_scope` (a list of ranges and general categories, or one of them;
left out, the limit applies to every character) and an optional
`description`. Any other key is an error, so that a misspelt setting cannot
be silently ignored.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

from quorin_core._normalizer import Normalizer
from quorin_core._scope import resolve_scope

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

__all__ = ["ProfileError", "load_profile", "list_profiles", "read_profile"]

PROFILE_DIR = Path(__file__).resolve().parent / "profiles"
_SUFFIXES = (".toml", ".json")
_KEYS = ("char_map", "labialized_map", "gemination_threshold", "repeat_scope", "description")
_MAX_THRESHOLD = 2**64 - 1
# A profile is read whole before it is parsed, so a path that never ends
# (/dev/zero, a FIFO fed forever) must stop somewhere. A table that maps
# every Unicode code point, written in JSON escapes, takes about 35 MB.
MAX_PROFILE_BYTES = 64 * 1024 * 1024


class ProfileError(ValueError):
    """A profile cannot be found, read or understood; the message says why."""


def list_profiles() -> List[str]:
    """Names of the profiles shipped with the package."""
    return sorted(path.stem for path in PROFILE_DIR.iterdir() if path.suffix in _SUFFIXES)


def load_profile(path_or_name: Union[str, "os.PathLike[str]"]) -> Normalizer:
    """Builds a Normalizer from a profile file or a shipped profile's name.

    A bare name without a suffix or a directory (such as "amharic") names a
    shipped profile; anything else is a path to a .json or .toml file.
    Raises ProfileError with a message fit to show a user.
    """
    settings = read_profile(path_or_name)
    return Normalizer(
        settings["char_map"],
        settings["labialized_map"],
        settings["gemination_threshold"],
        repeat_scope=settings["repeat_scope"],
    )


def read_profile(path_or_name: Union[str, "os.PathLike[str]"]) -> Dict[str, Any]:
    """The checked settings of a profile, as a dictionary of its five keys
    (`repeat_scope` None or a list of strings)."""
    path = _locate(path_or_name)
    try:
        with open(path, "rb") as file:
            data = file.read(MAX_PROFILE_BYTES + 1)
    except OSError as error:
        raise ProfileError(f"cannot read profile {path}: {error.strerror or error}") from None
    if len(data) > MAX_PROFILE_BYTES:
        raise ProfileError(
            f"{path}: too large for a profile (more than {MAX_PROFILE_BYTES // 2**20} MiB)"
        )
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ProfileError(f"{path}: not UTF-8 text (byte {error.start})") from None
    settings = _parse(path, text)
    return _check(path, settings)


def _locate(path_or_name: Union[str, "os.PathLike[str]"]) -> Path:
    text = os.fspath(path_or_name)
    is_name = (
        text
        and os.sep not in text
        and (os.altsep is None or os.altsep not in text)
        and not text.endswith(_SUFFIXES)
        and text not in (".", "..")
    )
    if not is_name:
        return Path(text)
    for suffix in _SUFFIXES:
        candidate = PROFILE_DIR / (text + suffix)
        if candidate.is_file():
            return candidate
    shipped = ", ".join(list_profiles()) or "none"
    raise ProfileError(
        f"unknown profile {text!r} (shipped profiles: {shipped}; "
        "give a path to a .json or .toml file for your own)"
    )


def _reject_duplicates(pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
    result: Dict[str, Any] = {}
    for key, value in pairs:
        if key in result:
            raise ValueError(f"duplicate key {key!r}")
        result[key] = value
    return result


def _parse(path: Path, text: str) -> Any:
    kind = "TOML" if path.suffix.lower() == ".toml" else "JSON"
    try:
        if kind == "TOML":
            return tomllib.loads(text)
        return json.loads(text, object_pairs_hook=_reject_duplicates)
    except json.JSONDecodeError as error:
        raise ProfileError(
            f"{path}: malformed JSON at line {error.lineno}, column {error.colno}: {error.msg}"
        ) from None
    except RecursionError:
        raise ProfileError(f"{path}: malformed {kind}: nested too deeply") from None
    except ValueError as error:  # TOMLDecodeError, a duplicate key, or int()
        raise ProfileError(f"{path}: malformed {kind}: {_reason(error)}") from None


def _reason(error: ValueError) -> str:
    text = str(error)
    if "integer string conversion" in text:
        # int() refuses integers of more digits than the interpreter's limit,
        # with advice to raise the limit that is no business of a profile's,
        # and in words that vary between CPython releases.
        limit = getattr(sys, "get_int_max_str_digits", lambda: 4300)()
        return f"an integer of more than {limit} digits"
    return text


def _type_name(value: Any) -> str:
    return "null" if value is None else type(value).__name__


def _check(path: Path, settings: Any) -> Dict[str, Any]:
    if not isinstance(settings, dict):
        raise ProfileError(
            f"{path}: a profile must be a table of settings, not {_type_name(settings)}"
        )
    unknown = [key for key in settings if key not in _KEYS]
    if unknown:
        raise ProfileError(f"{path}: unknown setting {unknown[0]!r} (known: {', '.join(_KEYS)})")
    checked: Dict[str, Any] = {
        "char_map": _check_table(path, "char_map", settings.get("char_map", {})),
        "labialized_map": _check_table(path, "labialized_map", settings.get("labialized_map", {})),
        "gemination_threshold": _check_threshold(path, settings.get("gemination_threshold")),
        "repeat_scope": _check_scope(path, settings.get("repeat_scope")),
        "description": settings.get("description", ""),
    }
    if not isinstance(checked["description"], str):
        raise ProfileError(
            f"{path}: 'description' must be a string, not {_type_name(checked['description'])}"
        )
    return checked


def _check_scope(path: Path, value: Any) -> Optional[List[str]]:
    if value is None:
        return None
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise ProfileError(
            f"{path}: 'repeat_scope' must be a list of ranges ('U+1200..U+135A') and "
            f"general categories ('L'), or one of them, not {_type_name(value)}"
        )
    try:
        resolve_scope(value)
    except ValueError as error:
        raise ProfileError(f"{path}: {error}") from None
    return value


def _check_table(path: Path, name: str, table: Any) -> Dict[str, str]:
    if not isinstance(table, dict):
        raise ProfileError(
            f"{path}: {name!r} must be a table of strings to strings, not {_type_name(table)}"
        )
    for key, value in table.items():
        if not isinstance(value, str):
            raise ProfileError(f"{path}: {name}[{key!r}] must be a string, not {_type_name(value)}")
        for text in (key, value):
            try:
                text.encode("utf-8")
            except UnicodeEncodeError:
                # JSON's \uD800-style escapes can spell lone surrogates,
                # which no normalizer accepts.
                raise ProfileError(f"{path}: {name} holds a lone surrogate in {text!r}") from None
    return table


def _check_threshold(path: Path, value: Any) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise ProfileError(
            f"{path}: 'gemination_threshold' must be a non-negative integer or null, "
            f"not {_type_name(value)}"
        )
    if not 0 <= value <= _MAX_THRESHOLD:
        # A number too long to print in full is shown by its size.
        shown = str(value) if -(10**40) < value < 10**40 else "a number of over 40 digits"
        raise ProfileError(
            f"{path}: 'gemination_threshold' must be between 0 and 2**64-1, not {shown}"
        )
    return value
