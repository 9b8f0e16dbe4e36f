"""Model-term objects: a plain covariate, a categorical covariate, a random effect."""

from __future__ import annotations


class Feature:
    """A covariate column of the data, by name."""

    __slots__ = ("name",)

    def __init__(self, name: str) -> None:
        if not isinstance(name, str) or not name:
            raise TypeError(f"{type(self).__name__} needs a non-empty column name, got {name!r}")
        self.name = name

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.name!r})"

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and other.name == self.name  # type: ignore[attr-defined]

    def __hash__(self) -> int:
        return hash((type(self).__name__, self.name))


class Cat(Feature):
    """A categorical covariate; `ref` is the reference level (None: the first level)."""

    __slots__ = ("ref",)

    def __init__(self, name: str, ref: object = None) -> None:
        super().__init__(name)
        self.ref = ref

    def __repr__(self) -> str:
        return f"Cat({self.name!r})" if self.ref is None else f"Cat({self.name!r}, ref={self.ref!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Cat) and (other.name, other.ref) == (self.name, self.ref)

    def __hash__(self) -> int:
        # The name alone: equal terms must hash alike (ref 1 equals ref 1.0), and a ref
        # may be unhashable.
        return hash(("Cat", self.name))


class RE(Feature):
    """A random effect on the groups given by a column (the area identifier)."""

    __slots__ = ()
