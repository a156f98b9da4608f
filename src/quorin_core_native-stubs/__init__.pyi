# Type information for the native extension module quorin_core_native.
# Shipped as a stub-only package (PEP 561): type checkers do not read a
# py.typed marker for a distribution whose code is a single module.

from typing import Dict, Optional, SupportsIndex, final

__all__ = ["PyNormalizer"]

@final
class PyNormalizer:
    """Normalizes text through a character map, expansions and a repeat limit.

    Each code point of the text is replaced through `char_map` (only the first
    code point of each key and value counts; entries never chain), the result
    is replaced by its `labialized_map` text when it has one (an empty text
    removes it), and then every run of one repeated non-white-space code point
    is cut to `gemination_threshold` copies (None or 0: no limit).
    """

    def __new__(
        cls,
        char_map: Dict[str, str],
        labialized_map: Dict[str, str],
        gemination_threshold: Optional[SupportsIndex] = None,
    ) -> PyNormalizer: ...
    def normalize(self, text: str) -> str: ...
