"""The installed distribution carries every module of the source tree and the compiled core."""

from importlib import metadata
from pathlib import Path

import pytest

import kem_sae

SRC = Path(__file__).resolve().parents[1] / "src" / "kem_sae"


def test_installed_files_cover_source_tree():
    if Path(kem_sae.__file__).resolve().is_relative_to(SRC.resolve()):
        pytest.skip("running from the source tree, not from an installed distribution")
    try:
        files = {str(f).replace("\\", "/") for f in metadata.files("kem-sae") or ()}
    except metadata.PackageNotFoundError:
        pytest.skip("kem-sae is not installed")
    expected = {"kem_sae/" + p.relative_to(SRC).as_posix() for p in SRC.rglob("*.py")}
    assert expected - files == set()
    assert any(f.startswith("kem_sae/_core") for f in files)
    # Namespace sub-packages of the kernels are shipped as folders without a package body.
    for sub in ("optimization", "mse"):
        assert f"kem_sae/kernels/{sub}/__init__.py" not in files
