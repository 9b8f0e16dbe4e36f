"""Cold start: a fresh interpreter that imports the package and runs its first area-level fit.

Runs `python -c ...` several times and prints, for the best run, the whole process's wall time,
the time to import Polars and kem_sae and read the data, the first fit (milk, 43 areas, a
categorical covariate) and the largest resident memory of those processes.

    PYTHONPATH=src:kem/src python bench/bench_cold_start.py [--runs 5]
"""

import argparse
import resource
import subprocess
import sys
import time

from _util import TEST_DATA

CODE = """
import time
t0 = time.perf_counter()
import polars as pl
from kem import Cat
from kem_sae import AreaLevel
milk = pl.read_csv(%r).with_columns(var=pl.col("SD") ** 2)
t1 = time.perf_counter()
AreaLevel(milk).fh("yi", x=Cat("MajorArea"), area="SmallArea", variance="var")
t2 = time.perf_counter()
print(t1 - t0, t2 - t1)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    runs = []
    for _ in range(args.runs):
        t0 = time.perf_counter()
        out = subprocess.run([sys.executable, "-c", CODE % str(TEST_DATA / "milk.csv")], capture_output=True,
                             text=True, check=True)
        wall = time.perf_counter() - t0
        runs.append((wall, *map(float, out.stdout.split())))
    wall, imports, first = min(runs)
    rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / (1024 * 1024 if sys.platform == "darwin" else 1024)
    print(f"cold start (best of {args.runs}): process {wall * 1e3:.0f} ms, of which imports + data "
          f"{imports * 1e3:.0f} ms and the first fit {first * 1e3:.1f} ms; peak RSS {rss:.0f} MiB")


if __name__ == "__main__":
    main()
