"""The sibling package `kem`: error class, seeding, model terms and printing."""

import pickle

import numpy as np
import pytest
from conftest import run_python

import kem
import kem.errors.model_errors as model_errors
from kem.core.terms import RE, Cat, Feature
from kem.ui.printing import make_panel, render_rich_to_str, resolve_width


def test_model_error_is_keyword_only_and_one_class():
    assert kem.ModelError is model_errors.ModelError
    err = kem.ModelError(title="Missing columns", detail="Column 'y' not found.", code="MISSING_COLUMN")
    assert (err.title, err.detail, err.code) == ("Missing columns", "Column 'y' not found.", "MISSING_COLUMN")
    assert isinstance(err, Exception) and "Missing columns" in str(err) and "Column 'y' not found." in str(err)
    assert kem.ModelError(title="t", detail="d").code is None
    with pytest.raises(TypeError):
        kem.ModelError("t", "d")
    with pytest.raises(TypeError):
        kem.ModelError(title="t")
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is kem.ModelError and (back.title, back.detail, back.code) == (err.title, err.detail, err.code)
    with pytest.raises(model_errors.ModelError):  # caught under either name
        raise kem.ModelError(title="t", detail="d")


@pytest.mark.parametrize("value", [0, 12345, -7, 2**64 - 1, np.int64(42), np.uint32(9)])
def test_seed_from_integer_is_the_integer(value):
    seed = kem.seed_from_random_state(value)
    assert type(seed) is int and seed == int(value)


@pytest.mark.parametrize(
    "make",
    [lambda: np.random.default_rng(2024), lambda: np.random.RandomState(2024), lambda: kem.RandomState(2024)],
    ids=["Generator", "numpy RandomState", "kem RandomState"],
)
def test_seed_from_generators_is_reproducible_and_advances(make):
    a, b = make(), make()
    first = kem.seed_from_random_state(a)
    assert type(first) is int and 0 <= first < 2**63
    assert kem.seed_from_random_state(b) == first  # same state, same seed
    assert kem.seed_from_random_state(a) != first  # drawing advances the state


@pytest.mark.parametrize("value", [None, 1.5, "3", True, np.bool_(True), np.float64(2.0), object()])
def test_seed_rejects_other_types(value):
    with pytest.raises(TypeError):
        kem.seed_from_random_state(value)


def test_seed_rejects_integers_beyond_64_bits():
    with pytest.raises(ValueError):
        kem.seed_from_random_state(2**64)
    with pytest.raises(TypeError):
        kem.RandomState(1.5)


def test_terms():
    c = Cat("region", ref="north")
    assert isinstance(c, Feature) and (c.name, c.ref) == ("region", "north") and Cat("region").ref is None
    assert isinstance(RE("area"), Feature) and RE("area").name == "area"
    assert Feature("x") == Feature("x") and Feature("x") != Cat("x") and len({Cat("r"), Cat("r")}) == 1
    assert len({Cat("r", ref=1), Cat("r", ref=1.0)}) == 1 and hash(Cat("r", ref=[1])) == hash(Cat("r", ref=[2]))
    with pytest.raises(TypeError):
        Feature("")


def test_printing_returns_text():
    panel = make_panel(["[bold]body[/bold]"], title="My [bold]title[/bold]", obj=None, kind="estimate")
    text = render_rich_to_str(panel, width=40)
    lines = text.splitlines()
    assert isinstance(text, str) and len(lines) == 3 and all(len(line) == 40 for line in lines)
    assert "My title" in lines[0] and "body" in lines[1] and "[bold]" not in text


@pytest.mark.parametrize(
    ("own", "default", "expected"),
    [(60, None, 60), (None, 90, 90), (60, 90, 60), (5, None, 20), (True, 70, 70)],
)
def test_resolve_width_prefers_own_width(own, default, expected):
    class Obj:
        _print_width = own
        PRINT_WIDTH = default

    assert resolve_width(Obj()) == expected


def test_resolve_width_falls_back_to_terminal():
    assert resolve_width(object()) >= 20


def test_import_kem_loads_no_numpy():
    out = run_python("import sys, kem, kem.errors.model_errors; print('numpy' in sys.modules)")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"
