"""Tools around quorin_core_native: picklable normalizers, profiles and a CLI.

    from quorin_core import Normalizer, load_profile

    normalizer = load_profile("amharic")      # or a path to a .json/.toml file
    normalizer("...")                         # same as normalizer.normalize(...)

The distribution is installed as `quorin_core_native` (`pip install
quorin_core_native`) and brings two import names: this package and the
module `quorin_core_native`. `quorin_core.__version__` is the
distribution's version.
"""

from typing import TYPE_CHECKING

from quorin_core._native import ChangeCounts
from quorin_core._normalizer import Normalizer
from quorin_core._profile import ProfileError, list_profiles, load_profile, read_profile

__all__ = [
    "Normalizer",
    "ChangeCounts",
    "ProfileError",
    "list_profiles",
    "load_profile",
    "read_profile",
]

if TYPE_CHECKING:
    __version__: str
else:

    def __getattr__(name: str) -> str:
        # The version is the installed distribution's, kept in pyproject.toml
        # alone; read when first asked for, since importing importlib.metadata
        # costs more than importing this package.
        if name != "__version__":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from importlib.metadata import PackageNotFoundError, version

        try:
            found = version("quorin_core_native")
        except PackageNotFoundError:
            raise AttributeError(
                f"{__name__}.__version__: the distribution quorin_core_native is not installed"
            ) from None
        globals()["__version__"] = found
        return found
