from typing import Dict, List, Optional, SupportsIndex

__all__: List[str]

class PyNormalizer:
    def __new__(
        cls,
        char_map: Dict[str, str],
        labialized_map: Dict[str, str],
        gemination_threshold: Optional[SupportsIndex] = None,
    ) -> "PyNormalizer": ...
    def normalize(self, text: str) -> str: ...
