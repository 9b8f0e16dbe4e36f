"""Random states and their conversion to integer seeds."""

from __future__ import annotations

import random as _random

_SEED_BOUND = 2**63  # seeds are non-negative and fit a signed 64-bit integer


class RandomState:
    """A seedable source of seeds. Each seed drawn from it advances it, as NumPy's generators do."""

    __slots__ = ("_rng", "seed")

    def __init__(self, seed: int | None = None) -> None:
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int)):
            raise TypeError(f"RandomState seed must be an integer or None, got {type(seed).__name__}")
        self.seed = seed
        self._rng = _random.Random(seed)

    def next_seed(self) -> int:
        return self._rng.getrandbits(62)

    def __repr__(self) -> str:
        return f"RandomState({self.seed!r})"


def seed_from_random_state(rstate: object) -> int:
    """An integer seed from an integer, a kem RandomState or a NumPy Generator/RandomState.

    Integers are returned unchanged (they must lie in [-2**63, 2**64)); generators give a draw
    in [0, 2**62) and advance. Anything else is a TypeError.
    """
    if isinstance(rstate, bool):
        raise TypeError("rstate must be an integer, a RandomState or a NumPy generator, not a bool")
    if isinstance(rstate, int) or type(rstate).__module__ == "numpy" and hasattr(rstate, "__index__"):
        seed = int(rstate.__index__())  # type: ignore[attr-defined]
        if not -(2**63) <= seed < 2**64:
            raise ValueError(f"seed {seed} does not fit in 64 bits")
        return seed
    if isinstance(rstate, RandomState):
        return rstate.next_seed()
    cls = type(rstate)
    if cls.__module__.startswith("numpy.random"):
        if cls.__name__ == "Generator":
            return int(rstate.integers(0, 2**62))  # type: ignore[attr-defined]
        if cls.__name__ == "RandomState":
            return int(rstate.randint(0, 2**31 - 1)) * 2**31 + int(rstate.randint(0, 2**31 - 1))  # type: ignore[attr-defined]
    raise TypeError(
        "rstate must be an integer, a kem.RandomState or a NumPy Generator/RandomState, "
        f"got {cls.__name__}"
    )
