import os
import sys
import subprocess
from pathlib import Path

import pytest

# The small reference data sets the tests read ship with the repository (README there).
DATA = Path(__file__).resolve().parent / "data"


@pytest.fixture(scope="session")
def data_dir() -> Path:
    return DATA


def run_python(code: str, env: dict | None = None, args: tuple = ()) -> subprocess.CompletedProcess:
    """Run code in a fresh interpreter with this interpreter's import path."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for k, v in (env or {}).items():
        if v is None:
            full_env.pop(k, None)
        else:
            full_env[k] = v
    return subprocess.run(
        [sys.executable, *(["-c", code] if code else []), *args],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=120,
    )
