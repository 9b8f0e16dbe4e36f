from __future__ import annotations

import datetime
from collections import namedtuple
from typing import Any, Literal

import msgspec
import numpy as np
import polars as pl
from rich import box
from rich.console import Group
from rich.markup import escape
from rich.table import Table
from rich.text import Text

Number = int | float

_MIN_PRINT_WIDTH = 20  # a width must exceed this many characters
_TEMPORAL = (datetime.date, datetime.datetime, datetime.time, datetime.timedelta)


OptimizationResult = namedtuple("OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"])


def _optimization_result_str(self: OptimizationResult) -> str:
    # The arrays are left out: a one-line summary of the fit outcome.
    return f"OptimizationResult(success={self.success}, fun={self.fun}, message={self.message!r})"


OptimizationResult.__str__ = _optimization_result_str


class FixedEffect(msgspec.Struct, frozen=True):
    """A single row in the fixed effects table."""

    term: str
    est: Number
    se: Number
    t_score: Number
    p_value: Number
    lci: Number
    uci: Number

    def __str__(self) -> str:
        return (
            f"FixedEffect(term={self.term!r}, est={self.est:.4f}, se={self.se:.4f}, "
            f"z={self.t_score:.2f}, p={self.p_value:.4g})"
        )


class RandomEffect(msgspec.Struct, frozen=True):
    """A single row in the random effects table."""

    term: str | list[str]
    dist: str
    est: Number
    se: Number

    def __str__(self) -> str:
        term = ", ".join(self.term) if isinstance(self.term, list) else self.term
        return f"RandomEffect(term={term!r}, dist={self.dist}, sigma={self.est:.4f})"


class SAEStats(msgspec.Struct, frozen=True):
    """Model-level statistics."""

    method: str
    n_obs: int
    n_areas: int
    sigma_u: Number
    sigma_e: Number
    log_likelihood: Number
    aic: Number
    bic: Number
    kic: Number
    icc: Number

    def __str__(self) -> str:
        return (
            f"SAEStats(method={self.method}, n_areas={self.n_areas}, n_obs={self.n_obs}, "
            f"sigma_u={self.sigma_u:.4f}, icc={self.icc:.4f}, logLik={self.log_likelihood:.4f})"
        )


class SAEPred(msgspec.Struct, frozen=True):
    area: Any
    pred: Number
    mse: Number
    cv: Number
    lci: Number
    uci: Number
    indicator: str = "mean"

    def __str__(self) -> str:
        return f"SAEPred(area={self.area!r}, pred={self.pred:.4f}, mse={self.mse:.4f}, cv={self.cv:.4f})"

    def to_dict(self) -> dict[str, object]:
        return {name: getattr(self, name) for name in self.__struct_fields__}


def enc_hook(obj: Any) -> Any:
    if isinstance(obj, (np.float32, np.float64)):
        return float(obj)
    if isinstance(obj, (np.int32, np.int64)):
        return int(obj)
    if isinstance(obj, np.ndarray):
        return obj.tolist()
    # Polars data types come as instances from a schema, but callers also write the bare
    # class (pl.Int64); both have the same text.
    if isinstance(obj, pl.DataType) or (isinstance(obj, type) and issubclass(obj, pl.DataType)):
        return str(obj)
    raise TypeError(f"Encoding objects of type {type(obj)} is unsupported")


# --- the class-wide print width -------------------------------------------------------
#
# `PRINT_WIDTH` is a field of every result and, at the same time, a default shared by all
# results of the type.  A msgspec field is a slot whose member descriptor lives in the
# class dictionary; storing a number under the same class attribute would replace that
# descriptor, after which no result could have its own `PRINT_WIDTH` assigned any more
# ("attribute is read-only").  Instead the slot descriptor is wrapped: the class default is
# kept apart from the slots, reading a result gives its own value when it has one and the
# class default otherwise, and assigning the class attribute (directly or through
# `set_default_print_width`) only ever changes the default.


class _ResultsMeta(msgspec.StructMeta):
    def __setattr__(cls, name: str, value: Any) -> None:
        if name == "PRINT_WIDTH" and any(isinstance(k.__dict__.get(name), _ClassDefaultSlot) for k in cls.__mro__):
            type.__setattr__(cls, "_default_print_width", value)
        else:
            super().__setattr__(name, value)


class _ClassDefaultSlot:
    """A field slot that falls back to a per-class default when the result holds None."""

    __slots__ = ("_slot",)

    def __init__(self, slot: Any) -> None:
        self._slot = slot

    def __get__(self, obj: Any, cls: type | None = None) -> Any:
        if obj is None:
            return cls._default_print_width  # type: ignore[union-attr]
        own = self._slot.__get__(obj, type(obj))
        return type(obj)._default_print_width if own is None else own

    def __set__(self, obj: Any, value: Any) -> None:
        self._slot.__set__(obj, value)

    def __delete__(self, obj: Any) -> None:
        self._slot.__delete__(obj)


def _checked_width(width: Any, what: str) -> int:
    try:
        width = int(width)
    except Exception as exc:
        raise TypeError(f"{what} must be int or None; got {width!r}") from exc
    if width <= _MIN_PRINT_WIDTH:
        raise ValueError(f"{what} must be > {_MIN_PRINT_WIDTH} characters.")
    return width


def _plain(value: Any) -> Any:
    # Names from the caller's data (covariates, category levels) are shown as written and
    # never read as rich markup: "[north]" or "[/x]" must neither vanish nor crash.
    return Text(value) if isinstance(value, str) else value


class SAEResults(msgspec.Struct, metaclass=_ResultsMeta):
    """
    Container for Small Area Estimation results.
    """

    level: Literal["Area Level", "Unit Level"]
    y: str
    model_type: str
    stats: SAEStats
    fixed_effects: list[FixedEffect]
    random_effects: RandomEffect
    prediction: list[SAEPred]
    _print_width: int | None = None
    PRINT_WIDTH: int | None = None
    _area_dtype: Any = None

    _default_print_width = None  # class-wide default behind PRINT_WIDTH (not a field)

    def to_dict(self) -> dict[str, Any]:
        out = msgspec.to_builtins(self, enc_hook=enc_hook)
        for key in ("_print_width", "PRINT_WIDTH", "_area_dtype"):
            out.pop(key, None)
        return out

    def to_polars(self, component: Literal["fixed", "random", "predictions"] = "fixed") -> pl.DataFrame:
        """Exports results to a Polars DataFrame.

        component:
            "fixed": Fixed Effects / Coefficients (Default).
            "predictions": Small Area Estimates (EBLUPs).
            "random": Variance components.
        """
        # infer_schema_length=None: the column types come from every row, so a late row
        # of another numeric kind widens the column instead of failing the export.
        if component == "fixed":
            return pl.DataFrame(msgspec.to_builtins(self.fixed_effects, enc_hook=enc_hook), infer_schema_length=None)
        if component == "predictions":
            # Dates, times and bytes stay objects here: their ISO or base64 text would not cast
            # back to a Polars temporal or binary type, so such an area column could not be
            # restored (and a join on it would match no row).
            rows = msgspec.to_builtins(self.prediction, enc_hook=enc_hook, builtin_types=_TEMPORAL + (bytes, bytearray))
            df = pl.DataFrame(rows, infer_schema_length=None)
            if self._area_dtype is not None:
                # Back to the caller's own area type, whatever builtin form the export gave it.
                df = df.with_columns(pl.col("area").cast(self._area_dtype))
            return df
        if component == "random":
            return pl.DataFrame([msgspec.to_builtins(self.random_effects, enc_hook=enc_hook)])
        choices = ["fixed", "predictions", "random"]
        raise ValueError(f"Invalid component '{component}'. Expected one of {choices}.")

    def set_print_width(self, width: int | None) -> SAEResults:
        if width is None:
            self._print_width = None
            return self
        self._print_width = _checked_width(width, "print width")
        return self

    @classmethod
    def set_default_print_width(cls, width: int | None) -> None:
        if width is None:
            cls.PRINT_WIDTH = None
            return None
        cls.PRINT_WIDTH = _checked_width(width, "class print width")
        return None

    def __str__(self) -> str:
        try:
            from kem.ui.printing import render_rich_to_str, resolve_width

            width = resolve_width(self)
            return render_rich_to_str(self, width=width)
        except Exception:
            return repr(self)

    def __rich_console__(self, console: Any, options: Any):
        st = self.stats
        stats_rows = [
            ("Method", _plain(st.method), "Log Likelihood", f"{st.log_likelihood:.4f}"),
            ("No. Areas", str(st.n_areas), "AIC", f"{st.aic:.4f}"),
            ("No. Obs", str(st.n_obs), "BIC", f"{st.bic:.4f}"),
            ("ICC", f"{st.icc:.4f}", "KIC", f"{st.kic:.4f}"),
        ]
        stats_grid = Table.grid(padding=(0, 2))
        stats_grid.add_column(style="bold")
        stats_grid.add_column(justify="right")
        stats_grid.add_column(style="bold")
        stats_grid.add_column(justify="right")
        for row in stats_rows:
            stats_grid.add_row(*row)

        fe_table = Table(
            show_header=True,
            header_style="bold",
            box=box.SIMPLE_HEAVY,
            show_edge=True,
            show_lines=False,
            pad_edge=False,
            expand=False,
        )
        fe_table.add_column("Term", justify="left")
        fe_table.add_column("Estimate", justify="right")
        fe_table.add_column("Std.Err", justify="right")
        fe_table.add_column("z", justify="right")
        fe_table.add_column("p-value", justify="right")
        fe_table.add_column("[0.025", justify="right")
        fe_table.add_column("0.975]", justify="right")
        for fe in self.fixed_effects:
            p_style = "bold red" if fe.p_value < 0.05 else ""
            fe_table.add_row(
                _plain(fe.term),
                f"{fe.est:.4f}",
                f"{fe.se:.4f}",
                f"{fe.t_score:.2f}",
                Text(f"{fe.p_value:.4f}", style=p_style),
                f"{fe.lci:.4f}",
                f"{fe.uci:.4f}",
            )

        re = self.random_effects
        re_text = Text.assemble(
            ("Random Effects: ", "bold"),
            f"{re.term} ({re.dist}) ",
            ("Sigma: ", "italic"),
            f"{re.est:.4f}  ",
            ("Sigma\u00b2: ", "italic"),
            f"{re.est**2:.4f}",
        )

        content = Group(stats_grid, Text(""), fe_table, Text(""), re_text)
        # The model type and level are written by the front ends; escaping keeps any
        # bracket in them literal inside the markup title.
        title = f"SAE: [bold]{escape(str(self.model_type))}[/bold] - {escape(str(self.level))}"

        from kem.ui.printing import make_panel

        yield make_panel([content], title=title, obj=self, kind="estimate")


# Wrap the slot of PRINT_WIDTH (see the note above _ResultsMeta).
type.__setattr__(SAEResults, "PRINT_WIDTH", _ClassDefaultSlot(SAEResults.__dict__["PRINT_WIDTH"]))
