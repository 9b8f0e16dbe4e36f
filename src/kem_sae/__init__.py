import importlib.util
import os
from pathlib import Path

# The cache folder only serves compiled artefacts: a missing home or a read-only one must
# not make the statistics library unimportable. Such a folder is skipped altogether
# (None), so the cache variable is not pointed at a directory that does not exist.
try:
    _CACHE_DIR = Path.home().joinpath(".cache", "kem_sae", "jax_cache")
    _CACHE_DIR.mkdir(parents=True, exist_ok=True)
except (RuntimeError, KeyError, OSError):
    _CACHE_DIR = None

os.environ.setdefault("JAX_ENABLE_X64", "1")
if _CACHE_DIR is not None:
    os.environ.setdefault("JAX_COMPILATION_CACHE_DIR", str(_CACHE_DIR))
os.environ.setdefault("JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS", "0.0")
os.environ.setdefault("JAX_TRACEBACK_FILTERING", "tracebackhide")
if importlib.util.find_spec("filelock") is not None:
    os.environ.setdefault("JAX_COMPILATION_CACHE_MAX_SIZE", "536870912")

_LAZY_NAMES = {
    "Indicator": ".core.enumerations",
    "SAEStats": ".core.containers",
    "SAEPred": ".core.containers",
    "FixedEffect": ".core.containers",
    "RandomEffect": ".core.containers",
    "SAEResults": ".core.containers",
    "OptimizationResult": ".core.containers",
    "AreaLevel": ".models",
    "UnitLevel": ".models",
    "warmup": ".warmup",
}


def __getattr__(name):
    module_name = _LAZY_NAMES.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module_name, __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(__all__)


__all__ = [
    "AreaLevel",
    "UnitLevel",
    "Indicator",
    "SAEStats",
    "SAEPred",
    "FixedEffect",
    "RandomEffect",
    "SAEResults",
    "OptimizationResult",
    "warmup",
]
__version__ = "0.4.1"
