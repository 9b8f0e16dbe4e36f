"""Conversion of kernel arguments, once, at the wrapper.

Every kernel wrapper hands its arrays to the compiled core through these functions: real
numbers become C-contiguous float64 (integer codes int64, random keys uint32) with the number
of dimensions checked, scalars become plain Python numbers, and option texts are checked
against their choices with the compiled core's own message (which checks them again for
direct calls). Messages name the kernel (``fn``) and the argument (``name``). Text is never parsed as a number: an array of strings,
complex numbers or arbitrary objects is a ``TypeError``. The compiled core then checks extents,
finiteness and index ranges itself, with messages of the same form.
"""

import operator

import numpy as np

_INT32_MAX = 2**31 - 1
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1
_DIMS = {1: "one-dimensional", 2: "two-dimensional", 3: "three-dimensional"}


def _numbers(a, name, fn):
    """``a`` as an ndarray of real numbers (bool, integer or float), without copying if it is one.

    None, as the argument or as an entry, is a ``ValueError`` that says so: NumPy would read it
    as NaN, and the message of the finiteness check would then report a value never passed.
    """
    if a is None:
        raise ValueError(f"{fn}: {name} must be an array of real numbers, got None")
    arr = np.asarray(a)
    if arr.dtype.kind == "O":
        missing = np.asarray(np.frompyfunc(lambda v: v is None, 1, 1)(arr), dtype=bool)
        if missing.any():
            at = [int(i) for i in np.argwhere(missing)[0]]
            where = "" if not at else f" at position {at[0] if len(at) == 1 else tuple(at)}"
            raise ValueError(f"{fn}: {name} must hold real numbers, got None{where}")
        try:
            arr = arr.astype(np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"{fn}: {name} must hold real numbers, got objects that are not numbers") from None
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{fn}: {name} must hold real numbers, got an array of dtype {arr.dtype}")
    return arr


def _with_ndim(a, name, fn, ndim, dtype):
    if type(a) is np.ndarray and a.ndim == ndim and a.dtype == dtype and a.flags.c_contiguous:
        return a  # already what the core takes: the common case, kept cheap
    arr = _numbers(a, name, fn)
    if arr.ndim != ndim:
        raise ValueError(f"{fn}: {name} must be {_DIMS[ndim]}, got shape {arr.shape}")
    return np.ascontiguousarray(arr, dtype=dtype)


def as_vector(a, name, fn, dtype=np.float64):
    """One-dimensional C-contiguous array of ``dtype`` (float64 by default)."""
    return _with_ndim(a, name, fn, 1, dtype)


def as_matrix(a, name, fn, dtype=np.float64):
    """Two-dimensional C-contiguous array of ``dtype`` (float64 by default)."""
    return _with_ndim(a, name, fn, 2, dtype)


def as_tensor3(a, name, fn, dtype=np.float64):
    """Three-dimensional C-contiguous array of ``dtype`` (float64 by default)."""
    return _with_ndim(a, name, fn, 3, dtype)


def as_index(a, name, fn):
    """One-dimensional int64 codes; floating-point codes only when every value is a whole number.

    Values are shown in messages as given: 2**64 - 1 as 18446744073709551615 (never wrapped to
    -1), 1e30 as 1e+30 (never cast to -9223372036854775808).
    """
    raw = np.asarray(a)
    if raw.dtype.kind == "O" and raw.ndim == 1:
        # Python integers too large for int64 would become floats (or fail) on conversion.
        for i, v in enumerate(raw):
            if isinstance(v, (int, np.integer)) and not isinstance(v, bool) and not _INT64_MIN <= int(v) <= _INT64_MAX:
                raise ValueError(f"{fn}: {name} holds {int(v)} at position {i}, beyond the int64 range")
    arr = _numbers(raw, name, fn)
    if arr.ndim != 1:
        raise ValueError(f"{fn}: {name} must be one-dimensional, got shape {arr.shape}")
    if arr.dtype.kind == "f":
        whole = np.isfinite(arr) & (arr == np.round(arr)) & (np.abs(arr) < 2.0**62)
        if not whole.all():
            bad = int(np.flatnonzero(~whole)[0])
            raise ValueError(f"{fn}: {name} must hold integer area codes, got {float(arr[bad])!r} at position {bad}")
    elif arr.dtype.kind == "b":
        raise TypeError(f"{fn}: {name} must hold integer area codes, got an array of dtype bool")
    elif arr.dtype == np.uint64 and arr.size and int(arr.max()) > np.iinfo(np.int64).max:
        bad = int(np.argmax(arr))
        raise ValueError(f"{fn}: {name} holds {int(arr[bad])} at position {bad}, beyond the int64 range")
    return np.ascontiguousarray(arr, dtype=np.int64)


def as_scalar(value, name, fn):
    """A real number (a Python number or a zero-dimensional array) as a float."""
    if type(value) is float or type(value) is int:
        return float(value)
    if value is None:
        raise ValueError(f"{fn}: {name} must be a real number, got None")
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{fn}: {name} must be a real scalar, got {type(value).__name__}")
    arr = _numbers(value, name, fn)
    if arr.ndim != 0:
        raise ValueError(f"{fn}: {name} must be a scalar, got an array of shape {arr.shape}")
    return float(arr)


def as_count(value, name, fn, minimum=0, maximum=_INT32_MAX):
    """An integer in [minimum, maximum]; floats such as 10.7 (or 10.0) are refused, not truncated."""
    if type(value) is int:
        v = value
    elif isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{fn}: {name} must be an integer, got {value!r}")
    else:
        try:
            v = operator.index(value)
        except TypeError:
            raise TypeError(f"{fn}: {name} must be an integer, got {value!r}") from None
    if not minimum <= v <= maximum:
        raise ValueError(f"{fn}: {name} must be an integer in [{minimum}, {maximum}], got {v}")
    return v


def as_floats(a, name, fn):
    """An array of any shape as C-contiguous float32 when it is float32, else as float64."""
    arr = _numbers(a, name, fn)
    # asarray with order "C" keeps a zero-dimensional input zero-dimensional.
    return np.asarray(arr, dtype=np.float32 if arr.dtype == np.float32 else np.float64, order="C")


def as_method(value, fn, choices=("REML", "ML"), fold_case=False, name="method"):
    """An option text, one of ``choices``; ``fold_case`` accepts any letter case and blanks around.

    The message is the compiled core's own (which matches exactly, for direct calls):
    ``fn: method must be "REML" or "ML", got "reml"``.
    """
    text = value.strip().upper() if fold_case and isinstance(value, str) else value
    if isinstance(text, str) and text in choices:
        return text
    listed = " or ".join(f'"{c}"' for c in choices) if len(choices) < 3 else (
        ", ".join(f'"{c}"' for c in choices[:-1]) + f' or "{choices[-1]}"')
    got = f'"{value}"' if isinstance(value, str) else repr(value)
    raise ValueError(f"{fn}: {name} must be {listed}, got {got}")


def as_integer(value, name, fn):
    """An integer in the int64 range, for counts whose own range the compiled core checks."""
    return as_count(value, name, fn, minimum=-(2**63), maximum=2**63 - 1)


def as_key(key, name, fn):
    """A random key: two unsigned 32-bit words, shape (2,)."""
    return _as_key_words(key, name, fn, 1)


def as_keys(keys, name, fn, exact=False):
    """Random keys, one per row: uint32 of shape (n, 2).

    With ``exact`` only a uint32 array is taken (a ``ValueError`` otherwise): for internal
    entries whose keys always come from ``prng_split``, where anything else is a caller's slip.
    """
    if exact:
        arr = np.asarray(keys)
        if arr.dtype != np.uint32 or arr.ndim != 2 or arr.shape[1] != 2:
            raise ValueError(f"{fn}: {name} must be a uint32 array of shape (n, 2), got {arr.dtype} {arr.shape}")
    return _as_key_words(keys, name, fn, 2)


def as_key_triples(keys, name, fn):
    """Random keys, three per row (one replicate's triple): uint32 of shape (n, 3, 2)."""
    return _as_key_words(keys, name, fn, 3)


def _as_key_words(a, name, fn, ndim):
    arr = _numbers(a, name, fn)
    shape = {1: "(2,)", 2: "(n, 2)", 3: "(n, 3, 2)"}[ndim]
    if arr.ndim != ndim or arr.shape[-1] != 2 or (ndim == 3 and arr.shape[1] != 3):
        raise ValueError(f"{fn}: {name} must have shape {shape}, got shape {arr.shape}")
    if arr.dtype.kind not in "iu":
        raise TypeError(f"{fn}: {name} must hold unsigned 32-bit integers, got an array of dtype {arr.dtype}")
    if arr.size and (int(arr.min()) < 0 or int(arr.max()) > 0xFFFFFFFF):
        raise ValueError(f"{fn}: {name} must hold words in [0, 2**32)")
    return np.ascontiguousarray(arr, dtype=np.uint32)
