"""Package start-up, lazy exports and the command line, each in a fresh interpreter."""

import json
import textwrap

import pytest

from conftest import run_python

JAX_VARS = (
    "JAX_ENABLE_X64",
    "JAX_COMPILATION_CACHE_DIR",
    "JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS",
    "JAX_TRACEBACK_FILTERING",
    "JAX_COMPILATION_CACHE_MAX_SIZE",
)
PUBLIC = [
    "AreaLevel", "FixedEffect", "Indicator", "OptimizationResult", "RandomEffect",
    "SAEPred", "SAEResults", "SAEStats", "UnitLevel", "warmup",
]


def _clean_env(home, **extra):
    env = {k: None for k in JAX_VARS}
    env["HOME"] = str(home)
    env.update(extra)
    return env


def test_import_is_light_and_sets_defaults(tmp_path):
    code = textwrap.dedent(
        """
        import importlib.util, json, os, sys
        import kem_sae
        heavy = [m for m in ("kem_sae._core", "numpy", "polars", "kem_sae.core",
                             "kem_sae.models", "kem_sae.warmup", "kem_sae.kernels") if m in sys.modules]
        print(json.dumps({"heavy": heavy, "env": {k: os.environ.get(k) for k in %r},
                          "filelock": importlib.util.find_spec("filelock") is not None,
                          "doc": kem_sae.__doc__, "dir": dir(kem_sae), "version": kem_sae.__version__}))
        """ % (JAX_VARS,)
    )
    out = run_python(code, env=_clean_env(tmp_path))
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    cache = tmp_path / ".cache" / "kem_sae" / "jax_cache"
    assert got["heavy"] == []
    assert cache.is_dir()
    assert got["doc"] is None and got["dir"] == PUBLIC and got["version"] == "0.4.1"
    env = got["env"]
    assert env["JAX_ENABLE_X64"] == "1"
    assert env["JAX_COMPILATION_CACHE_DIR"] == str(cache)
    assert env["JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS"] == "0.0"
    assert env["JAX_TRACEBACK_FILTERING"] == "tracebackhide"
    assert env["JAX_COMPILATION_CACHE_MAX_SIZE"] == ("536870912" if got["filelock"] else None)


def test_caller_settings_are_kept(tmp_path):
    env = _clean_env(tmp_path, JAX_ENABLE_X64="0", JAX_COMPILATION_CACHE_DIR="")
    out = run_python("import os, kem_sae; print(repr(os.environ['JAX_ENABLE_X64']), "
                     "repr(os.environ['JAX_COMPILATION_CACHE_DIR']))", env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["'0'", "''"]
    assert (tmp_path / ".cache" / "kem_sae" / "jax_cache").is_dir()


@pytest.mark.parametrize("home", ["unwritable", "missing"])
def test_unusable_home_skips_the_cache_folder_only(tmp_path, home):
    blocker = tmp_path / "home"
    blocker.write_text("a file where the home folder should be")
    code = textwrap.dedent(
        """
        import json, os, pathlib
        if %r == "missing":
            def no_home(cls):
                raise RuntimeError("Could not determine home directory.")
            pathlib.Path.home = classmethod(no_home)
        import kem_sae
        print(json.dumps({"cache": kem_sae._CACHE_DIR, "env": {k: os.environ.get(k) for k in %r}}))
        """ % (home, JAX_VARS)
    )
    out = run_python(code, env=_clean_env(blocker))
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["cache"] is None
    env = got["env"]
    assert env["JAX_COMPILATION_CACHE_DIR"] is None  # never pointed at a folder that does not exist
    assert (env["JAX_ENABLE_X64"], env["JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS"],
            env["JAX_TRACEBACK_FILTERING"]) == ("1", "0.0", "tracebackhide")


@pytest.mark.parametrize("value", ["", "elsewhere", None])
def test_models_package_records_the_cache_variable_it_found(tmp_path, value):
    # Read once when the front ends load: a caller's value (empty included) as it is, else the
    # start-up default.
    out = run_python("import kem_sae.models as m; print(repr(m._cache_dir))",
                     env=_clean_env(tmp_path, JAX_COMPILATION_CACHE_DIR=value))
    assert out.returncode == 0, out.stderr
    expected = str(tmp_path / ".cache" / "kem_sae" / "jax_cache") if value is None else value
    assert out.stdout.strip() == repr(expected)


def test_unknown_attribute_message():
    import kem_sae

    with pytest.raises(AttributeError) as err:
        kem_sae.foo  # noqa: B018
    assert str(err.value) == "module 'kem_sae' has no attribute 'foo'"


def test_lazy_names_resolve_once_and_are_stored():
    code = textwrap.dedent(
        """
        import sys, kem_sae
        ind = kem_sae.Indicator
        from kem_sae.core.enumerations import Indicator
        assert ind is Indicator and kem_sae.__dict__["Indicator"] is Indicator
        assert "kem_sae.models" not in sys.modules
        # a front end whose import fails stays unresolved, and the next access tries again
        sys.modules["kem_sae.models"] = None
        try:
            kem_sae.AreaLevel
        except ImportError:
            pass
        assert "AreaLevel" not in kem_sae.__dict__
        del sys.modules["kem_sae.models"]
        from kem_sae.models import AreaLevel
        assert kem_sae.AreaLevel is AreaLevel and kem_sae.__dict__["AreaLevel"] is AreaLevel
        print("ok")
        """
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        (("--version",), ["kem-sae version 0.4.1"]),
        (("--version", "extra", "args"), ["kem-sae version 0.4.1"]),
        ((), ["Welcome to kem-sae!", "This is the Small Area Estimation package.",
              "Use `python -m kem_sae --version` for version info."]),
        (("--VERSION",), None),
        (("-V",), None),
        (("--help", "--version"), None),
    ],
)
def test_command_line(args, expected):
    welcome = ["Welcome to kem-sae!", "This is the Small Area Estimation package.",
               "Use `python -m kem_sae --version` for version info."]
    out = run_python("", args=("-m", "kem_sae", *args))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == (expected or welcome)


def test_version_falls_back_to_package_without_metadata():
    code = textwrap.dedent(
        """
        import sys, importlib.metadata as md
        def missing(name):
            raise md.PackageNotFoundError(name)
        import kem_sae.__main__ as entry
        entry.version = missing
        sys.argv = ["kem_sae", "--version"]
        entry.main()
        """
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "kem-sae version 0.4.1"


def test_star_import_resolves_every_lazy_name():
    # The lazy table, __all__ and dir() name the same ten objects: a star import resolves every
    # one of them, each the object its defining module binds.
    code = textwrap.dedent(
        """
        import importlib, json
        ns = {}
        exec("from kem_sae import *", ns)
        import kem_sae
        print(json.dumps({"names": sorted(k for k in ns if not k.startswith("__")), "all": kem_sae.__all__,
                          "lazy": sorted(kem_sae._LAZY_NAMES), "dir": dir(kem_sae),
                          "same": all(ns[k] is getattr(importlib.import_module(m, "kem_sae"), k)
                                      for k, m in kem_sae._LAZY_NAMES.items())}))
        """
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["all"] == ["AreaLevel", "UnitLevel", "Indicator", "SAEStats", "SAEPred", "FixedEffect",
                          "RandomEffect", "SAEResults", "OptimizationResult", "warmup"]
    assert got["names"] == got["lazy"] == got["dir"] == PUBLIC and got["same"]
