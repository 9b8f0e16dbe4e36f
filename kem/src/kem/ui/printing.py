"""Console rendering helpers built on rich."""

from __future__ import annotations

import io
import shutil
from typing import Any

from rich import box
from rich.console import Console, Group
from rich.panel import Panel

_DEFAULT_WIDTH = 100
_MIN_WIDTH = 20


def resolve_width(obj: Any) -> int:
    """The width to render `obj` at: its own `_print_width`, else its `PRINT_WIDTH`, else the terminal's."""
    for attr in ("_print_width", "PRINT_WIDTH"):
        width = getattr(obj, attr, None)
        if isinstance(width, int) and not isinstance(width, bool) and width > 0:
            return max(width, _MIN_WIDTH)
    return max(shutil.get_terminal_size((_DEFAULT_WIDTH, 24)).columns, _MIN_WIDTH)


def render_rich_to_str(obj: Any, width: int | None = None) -> str:
    """Render a rich renderable (or any object with __rich_console__) to plain text."""
    buffer = io.StringIO()
    console = Console(
        file=buffer,
        width=width or _DEFAULT_WIDTH,
        force_terminal=False,
        color_system=None,
        no_color=True,
        highlight=False,
        soft_wrap=False,
    )
    console.print(obj)
    return buffer.getvalue().rstrip("\n")


def make_panel(contents: list[Any], *, title: str | None = None, obj: Any = None, kind: str = "estimate") -> Panel:
    """A rounded panel around `contents`, titled with rich markup `title`."""
    return Panel(
        Group(*contents),
        title=title,
        title_align="left",
        box=box.ROUNDED,
        expand=True,
        padding=(0, 1),
    )
