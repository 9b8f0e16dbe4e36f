"""The error raised for data and model failures."""

from __future__ import annotations


class ModelError(Exception):
    """A data or model failure, with a short `title`, a sentence of `detail` and an optional `code`."""

    def __init__(self, *, title: str, detail: str, code: str | None = None) -> None:
        self.title = title
        self.detail = detail
        self.code = code
        super().__init__(f"{title}: {detail}")

    def __reduce__(self):  # keyword-only constructor: pickle through a helper
        return (_rebuild, (self.title, self.detail, self.code))


def _rebuild(title: str, detail: str, code: str | None) -> ModelError:
    return ModelError(title=title, detail=detail, code=code)
