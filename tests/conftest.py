import json
import os
import re
import sys
import subprocess
from pathlib import Path

import pytest

# The small reference data sets the tests read ship with the repository (README there).
DATA = Path(__file__).resolve().parent / "data"


@pytest.fixture(scope="session")
def data_dir() -> Path:
    return DATA


def run_python(code: str, env: dict | None = None, args: tuple = (), timeout: float = 120) -> subprocess.CompletedProcess:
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
        timeout=timeout,
    )


_INTERRUPT = """
import json, os, signal, sys, threading, time
from kem_sae import _core

_core.set_num_threads(int(sys.argv[1]))
{setup}
sent = []


def interrupt():  # Ctrl-C a second into the call
    time.sleep(1.0)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)


threading.Thread(target=interrupt, daemon=True).start()
try:
    {call}
except KeyboardInterrupt:
    latency = time.monotonic() - sent[0]
    cpu = time.process_time()
    time.sleep(0.5)
    print(json.dumps(dict(latency=latency, busy=(time.process_time() - cpu) / 0.5)))
"""


def ctrl_c_during(setup: str, call: str, threads: int, timeout: float = 60) -> dict:
    """Runs `setup`, then `call` (one statement that would run for minutes) in a fresh interpreter
    on `threads` threads, sends it SIGINT a second into the call, and returns how long the call
    took to raise KeyboardInterrupt (`latency`, seconds) and the CPUs the process kept busy in the
    half second after (`busy`). Fails the test if the call does not stop within `timeout`."""
    code = _INTERRUPT.format(setup=setup, call=call)
    try:
        out = run_python(code, args=(str(threads),), timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"Ctrl-C did not stop the call within {timeout} s")
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    return json.loads(out.stdout)


# Every file a test reads lives in tests/data, so a skip for missing data means a broken
# checkout: such a skip fails the run (exit status 1) instead of passing quietly. Skips for an
# optional tool (pytest.importorskip: "could not import ...") or a platform feature are fine;
# their reasons must not read like missing data.
_DATA_SKIP = re.compile(r"\bdata\b|\.csv\b|not found|no such file", re.IGNORECASE)
_data_skips: list = []


def pytest_runtest_logreport(report):
    if report.skipped and isinstance(report.longrepr, tuple):
        reason = str(report.longrepr[2])
        if _DATA_SKIP.search(reason):
            _data_skips.append(f"{report.nodeid}: {reason}")


def pytest_sessionfinish(session, exitstatus):
    if _data_skips and exitstatus == 0:
        session.exitstatus = 1


def pytest_terminal_summary(terminalreporter):
    if _data_skips:
        terminalreporter.section("skipped for missing data (fails the run)")
        for line in _data_skips:
            terminalreporter.write_line(line)
