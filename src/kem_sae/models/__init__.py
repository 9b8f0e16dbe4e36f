import os

# The numerical core is compiled ahead of time and always works in double precision, so
# there is no array-library configuration to apply; the cache folder chosen at start-up is
# recorded for callers that look for it.
_cache_dir = os.environ.get("JAX_COMPILATION_CACHE_DIR")

from .area import AreaLevel  # noqa: E402
from .unit import UnitLevel  # noqa: E402

__all__ = ["AreaLevel", "UnitLevel"]
