"""Small helpers shared by the benchmark scripts: timing, peak memory, data locations."""

import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TEST_DATA = ROOT / "tests" / "data"
# The public reference data sets: where KEM_SAE_DATA points, else the nearest folder
# "shared/data" beside the repository or one of its parents.
_FOUND = [p / "shared" / "data" for p in ROOT.parents if (p / "shared" / "data").is_dir()]
SHARED_DATA = Path(os.environ.get("KEM_SAE_DATA", _FOUND[0] if _FOUND else ROOT.parent / "shared" / "data"))


def shared_data(name: str) -> Path:
    path = SHARED_DATA / name
    if not path.exists():
        sys.exit(f"{path} not found: set KEM_SAE_DATA to the folder of the reference data sets")
    return path


def peak_rss_mib() -> float:
    """Peak resident memory of this process so far, in MiB."""
    kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return kb / (1024 * 1024) if sys.platform == "darwin" else kb / 1024


def timed(fn, repeat: int = 5):
    """(median seconds, best seconds, last result) of `repeat` calls of fn()."""
    times, result = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), min(times), result


def run_cases(script: str, cases, *args: str):
    """Runs `script --case <case> *args` in a fresh interpreter per case (so that each case's peak
    memory is its own) and yields the dictionary each prints as JSON on its last line."""
    for case in cases:
        proc = subprocess.run([sys.executable, script, "--case", case, *args], capture_output=True, text=True,
                              check=True)
        yield json.loads(proc.stdout.strip().splitlines()[-1])
