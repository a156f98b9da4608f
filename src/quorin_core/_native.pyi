"""Type information for the package's native extension module."""

from typing import (
    Dict,
    Iterable,
    Iterator,
    List,
    Optional,
    Protocol,
    Sequence,
    SupportsIndex,
    Tuple,
    Type,
    TypeVar,
    Union,
    final,
)

from typing_extensions import Buffer, disjoint_base

__all__ = [
    "Normalizer",
    "ArrowArrayResult",
    "ArrowStreamResult",
    "NormalizerStream",
    "NormalizerPump",
    "ChangeCounts",
]

_Self = TypeVar("_Self", bound="Normalizer")
_Item = TypeVar("_Item", covariant=True)

# What normalize_arrow takes: an object of the Arrow PyCapsule interface.
class _ArrowArrayExportable(Protocol):
    def __arrow_c_array__(
        self, requested_schema: Optional[object] = None, /
    ) -> Tuple[object, object]: ...

class _ArrowStreamExportable(Protocol):
    def __arrow_c_stream__(self, requested_schema: Optional[object] = None, /) -> object: ...

# A batch is any iterable of items but a str, whose characters are never
# meant as one. A checker cannot take str out of Iterable[str], so a batch is
# an iterator, or a collection whose `in` takes any object, which str's does
# not (it takes only str).
class _Collection(Protocol[_Item]):
    def __iter__(self) -> Iterator[_Item]: ...
    def __contains__(self, value: object, /) -> bool: ...

_Batch = Union[Iterator[Optional[str]], _Collection[Optional[str]]]

@disjoint_base
class Normalizer:
    def __new__(
        cls: Type[_Self],
        char_map: Dict[str, str],
        labialized_map: Dict[str, str],
        gemination_threshold: Optional[SupportsIndex] = None,
        repeat_scope: Optional[Iterable[Tuple[int, int]]] = None,
    ) -> _Self: ...
    def normalize(self, text: str, /) -> str: ...
    def __call__(self, text: str) -> str: ...
    def normalize_batch(
        self,
        items: _Batch,
        threads: SupportsIndex = 1,
        counts: Optional["ChangeCounts"] = None,
    ) -> List[Optional[str]]: ...
    def normalize_bytes(
        self,
        data: Buffer,
        errors: str = "strict",
        threads: SupportsIndex = 1,
        counts: Optional["ChangeCounts"] = None,
    ) -> bytes: ...
    def convert_json_lines(
        self,
        block: bytes,
        fields: Sequence[str],
        errors: str = "strict",
        pass_through: bool = False,
        null_error: bool = False,
        threads: SupportsIndex = 1,
        collect: bool = False,
    ) -> Tuple[bytes, int, Optional[Tuple[str, int, int, str, int, int]], Optional[List[str]]]: ...
    def stream(
        self,
        errors: str = "strict",
        threads: SupportsIndex = 1,
        counts: Optional["ChangeCounts"] = None,
    ) -> "NormalizerStream": ...
    def pump(self, errors: str = "strict", threads: SupportsIndex = 1) -> "NormalizerPump": ...
    # (result, [(index, kind, written, cut)]); kind 0 kept, 1 folded, 2 expanded.
    def trace_changes(self, text: str, /) -> Tuple[str, List[Tuple[int, int, int, int]]]: ...
    def normalize_arrow(
        self,
        data: Union[_ArrowArrayExportable, _ArrowStreamExportable],
        threads: SupportsIndex = 1,
        counts: Optional["ChangeCounts"] = None,
    ) -> Union["ArrowArrayResult", "ArrowStreamResult"]: ...

@final
class ArrowStreamResult:
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object: ...
    def __len__(self) -> int: ...

@final
class ArrowArrayResult:
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object: ...
    def __len__(self) -> int: ...
    def __arrow_c_array__(
        self, requested_schema: Optional[object] = None
    ) -> Tuple[object, object]: ...

@final
class NormalizerStream:
    @property
    def offset(self) -> int: ...
    def feed(self, data: Buffer, /) -> bytes: ...
    def finish(self) -> bytes: ...

@final
class NormalizerPump:
    @property
    def offset(self) -> int: ...
    @property
    def consumed(self) -> int: ...
    @property
    def working(self) -> bool: ...
    # (bytes read, bytes written, line feeds read, ends with one or empty);
    # None when stopped.
    def run(
        self,
        source: SupportsIndex,
        target: SupportsIndex,
        head: Buffer = b"",
        piece_size: SupportsIndex = 262144,
        count_lines: bool = False,
    ) -> Optional[Tuple[int, int, int, bool]]: ...
    def stop(self) -> None: ...

@final
class ChangeCounts:
    def __init__(self) -> None: ...
    @property
    def code_points(self) -> int: ...
    @property
    def entries(self) -> int: ...
    def folded(self) -> List[Tuple[str, str, int]]: ...
    def expanded(self) -> List[Tuple[str, str, int]]: ...
    def cut(self) -> List[Tuple[str, int, int]]: ...
    def merge(self, other: "ChangeCounts", /) -> None: ...
