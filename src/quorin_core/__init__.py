"""Tools around quorin_core_native: picklable normalizers, profiles and a CLI.

    from quorin_core import Normalizer, load_profile

    normalizer = load_profile("amharic")      # or a path to a .json/.toml file
    normalizer("...")                         # same as normalizer.normalize(...)
"""

from quorin_core._normalizer import Normalizer
from quorin_core._profile import ProfileError, list_profiles, load_profile, read_profile

__all__ = ["Normalizer", "ProfileError", "list_profiles", "load_profile", "read_profile"]
