"""Warm-up: the paths it runs, their arguments, its argument errors and the synthetic pair."""

import logging

import numpy as np
import polars as pl
import pytest

import kem_sae.models
from conftest import run_python
from kem_sae.warmup import _WARM_REPS, _synthetic_pair, warmup


class _Recorder:
    """Stands in for a front end: records every (class, method, frame, keywords) call."""

    calls: list = []

    def __init__(self, data):
        self.data = data

    def _record(self, method, **kw):
        type(self).calls.append((type(self).__name__, method, self.data, kw))


class _Area(_Recorder):
    def fh(self, **kw):
        self._record("fh", **kw)


class _Unit(_Recorder):
    def eblup(self, **kw):
        self._record("eblup", **kw)

    def ebp(self, **kw):
        self._record("ebp", **kw)


@pytest.fixture
def recorded(monkeypatch):
    _Recorder.calls = []
    monkeypatch.setattr(kem_sae.models, "AreaLevel", _Area)
    monkeypatch.setattr(kem_sae.models, "UnitLevel", _Unit)
    return _Recorder.calls


@pytest.mark.parametrize(
    "transformations, keys",
    [
        (("boxcox",), ["fh", "eblup", "eblup/bootstrap", "ebp/boxcox"]),
        (("boxcox", "log", "none"), ["fh", "eblup", "eblup/bootstrap", "ebp/boxcox", "ebp/log", "ebp/none"]),
        ((), ["fh", "eblup", "eblup/bootstrap"]),
        (("log", "log"), ["fh", "eblup", "eblup/bootstrap", "ebp/log"]),
        ((" LOG ",), ["fh", "eblup", "eblup/bootstrap", "ebp/ LOG "]),
    ],
)
def test_paths_and_log_lines(recorded, caplog, transformations, keys):
    with caplog.at_level(logging.INFO, logger="kem_sae.warmup"):
        timings = warmup(transformations=transformations)
    assert list(timings) == keys and all(t >= 0.0 for t in timings.values())
    runs = 3 + len(transformations)
    assert len(recorded) == runs
    lines = [r.getMessage() for r in caplog.records]
    assert len(lines) == runs + 1
    assert lines[-1].startswith(f"warmup done: {len(keys)} paths in ") and lines[-1].endswith("s")
    assert lines[0].startswith("warmup fh: ")
    # the EBP paths pass the transformation as given; the front end canonicalises it
    assert [kw["transformation"] for _, m, _, kw in recorded if m == "ebp"] == list(transformations)


def test_synthetic_paths_get_the_specified_arguments(recorded):
    sample, census = _synthetic_pair()
    warmup(n_mc=7, rstate=3)
    (_, _, agg, fh_kw), (_, _, smp1, e1), (_, _, smp2, e2), (_, _, smp3, ebp_kw) = recorded
    assert fh_kw == dict(y="_direct", x=["x1", "x2"], variance="_var", area="area", rstate=3)
    assert e1 == dict(y="y", x=["x1", "x2"], area="area", pop_data=e1["pop_data"], mse="analytical")
    assert e2["mse"] == "bootstrap" and e2["n_reps"] == _WARM_REPS == 100 and e2["rstate"] == 3
    threshold = 0.6 * float(sample["y"].median())
    assert ebp_kw == dict(y="y", x=["x1", "x2"], area="area", pop_data=ebp_kw["pop_data"], transformation="boxcox",
                          threshold=pytest.approx(threshold), n_mc=7, n_reps=100, rstate=3)
    assert smp1.equals(sample) and ebp_kw["pop_data"].equals(census)
    assert agg.columns == ["area", "_direct", "_var", "x1", "x2"] and agg.height == 30


def test_caller_data_lazy_sample_single_x_and_direct_variance(recorded):
    smp = pl.DataFrame({
        "d": [1, 1, 1, 2, 2, 3],
        "v": [1.0, 3.0, None, 4.0, 8.0, 5.0],
        "z": [0.5, 1.5, 2.5, 1.0, 3.0, 2.0],
    })
    pop = pl.DataFrame({"d": [1, 2, 3], "z": [1.0, 2.0, 3.0]})
    warmup(smp.lazy(), y="v", x="z", area="d", pop_data=pop, transformations=(), threshold=None)
    (_, _, agg, fh_kw), (_, _, smp1, e1), (_, _, smp2, _) = recorded
    assert isinstance(smp1, pl.DataFrame) and smp1 is smp2 and e1["pop_data"] is pop
    assert fh_kw["x"] == ["z"]
    agg = agg.sort("d")
    # area 3 has a single outcome: no variance, left out; area 1 has two non-null outcomes
    assert agg["d"].to_list() == [1, 2]
    np.testing.assert_allclose(agg["_direct"], [2.0, 6.0])
    np.testing.assert_allclose(agg["_var"], [2.0 / 2, 8.0 / 2])
    np.testing.assert_allclose(agg["z"], [1.5, 2.0])


def test_quiet_run_logs_nothing(recorded, caplog):
    with caplog.at_level(logging.INFO, logger="kem_sae.warmup"):
        timings = warmup(verbose=False, x=None)
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/boxcox"] and caplog.records == []


_SMP = pl.DataFrame({"a": [1], "y": [1.0], "x": [1.0]})


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(pop_data=_SMP), "pass `data` (the sample) when passing pop_data/y/x/area"),
        (dict(y="y"), "pass `data` (the sample) when passing pop_data/y/x/area"),
        (dict(x=["x"]), "pass `data` (the sample) when passing pop_data/y/x/area"),
        (dict(area="a"), "pass `data` (the sample) when passing pop_data/y/x/area"),
        (dict(data=_SMP, y="y", x="x", area="a"), "warmup with data requires y=, x=, area= and pop_data="),
        (dict(data=_SMP, x="x", area="a", pop_data=_SMP), "warmup with data requires y=, x=, area= and pop_data="),
    ],
)
def test_argument_errors(recorded, kwargs, message):
    data = kwargs.pop("data", None)
    with pytest.raises(ValueError) as err:
        warmup(data, **kwargs)
    assert str(err.value) == message and recorded == []


def test_a_failing_path_propagates(recorded):
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        warmup(_SMP, y="missing", x="x", area="a", pop_data=_SMP)


def test_synthetic_pair_shapes_and_determinism():
    s1, c1 = _synthetic_pair()
    s2, c2 = _synthetic_pair()
    assert s1.equals(s2) and c1.equals(c2)
    assert s1.columns == ["area", "x1", "x2", "y"] and c1.columns == ["area", "x1", "x2"]
    assert s1.height == 180 and c1.height == 1200
    assert s1.schema["area"] == pl.Int64 and all(s1.schema[c] == pl.Float64 for c in ("x1", "x2", "y"))
    assert s1["area"].to_list() == list(np.repeat(np.arange(30), 6))
    assert c1["area"].to_list() == list(np.repeat(np.arange(30), 40))
    assert s1["x1"].min() >= 1.0 and s1["x1"].max() < 6.0 and c1["x2"].min() >= 0.0 and c1["x2"].max() < 4.0
    # the census covariates come from the generator after all of the sample's draws
    assert not np.allclose(c1["x1"][:180].to_numpy(), s1["x1"].to_numpy())


def test_every_path_runs_end_to_end():
    timings = warmup(transformations=("boxcox", "log", "none"), n_mc=20, verbose=False)
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/boxcox", "ebp/log", "ebp/none"]


def test_package_name_stays_callable_after_the_module_is_imported():
    code = (
        "import types, kem_sae.warmup\n"
        "from kem_sae import warmup\n"
        "import kem_sae\n"
        "print(isinstance(kem_sae.warmup.warmup, types.FunctionType), callable(warmup),\n"
        "      list(warmup(transformations=(), verbose=False)))\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split(None, 2) == ["True", "True", "['fh', 'eblup', 'eblup/bootstrap']\n"]
