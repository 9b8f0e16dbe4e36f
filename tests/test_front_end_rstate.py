"""Random-state objects as ``rstate`` of the three front ends that draw random numbers: the
sibling package's RandomState and NumPy's generators seed the bootstrap (and the EBP's Monte
Carlo) through one seed drawn from them."""

from pathlib import Path

import numpy as np
import polars as pl
import pytest
from kem import Cat, RandomState

from kem_sae import AreaLevel, UnitLevel

DATA = Path(__file__).parent / "data"
STATES = {
    "kem": RandomState,
    "numpy_generator": np.random.default_rng,
    "numpy_legacy": np.random.RandomState,
}


def _numbers(res):
    return [(p.pred, p.mse) for p in res.prediction]


def _fh(rstate):
    milk = pl.read_csv(DATA / "milk.csv").with_columns(var=pl.col("SD") ** 2)
    return AreaLevel(milk).fh("yi", x=Cat("MajorArea"), area="SmallArea", variance="var", mse="bootstrap",
                              n_reps=20, rstate=rstate)


def _eblup(rstate):
    sample = pl.read_csv(DATA / "cornsoybean.csv")
    means = pl.read_csv(DATA / "cornsoybeanmeans.csv").select(
        County="CountyIndex", CornPix="MeanCornPixPerSeg", SoyBeansPix="MeanSoyBeansPixPerSeg", N="PopnSegments"
    )
    return UnitLevel(sample).eblup("CornHec", x=["CornPix", "SoyBeansPix"], area="County", pop_data=means,
                                   pop_size="N", mse="bootstrap", n_reps=20, rstate=rstate)


def _ebp(rstate):
    rng = np.random.default_rng(2)
    area = np.repeat(np.arange(6), 10)
    df = pl.DataFrame({"a": area, "x": rng.normal(size=area.size)})
    df = df.with_columns(y=5.0 + pl.col("x") + pl.Series(rng.normal(size=6)[area] + rng.normal(size=area.size)))
    return UnitLevel(df).ebp("y", x="x", area="a", pop_data=df, transformation="none", indicators=["mean", "fgt0"],
                             threshold=4.0, n_mc=10, n_reps=5, rstate=rstate)


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("front_end", [_fh, _eblup, _ebp])
def test_random_state_objects_seed_the_front_ends(front_end, state):
    make = STATES[state]
    first = _numbers(front_end(make(5)))
    assert _numbers(front_end(make(5))) == first  # an equal state: the same bits
    assert _numbers(front_end(make(6))) != first  # another state: other draws
    # The state is drawn from, and so advanced: a second call with it draws anew.
    used = make(5)
    front_end(used)
    assert _numbers(front_end(used)) != first
