"""Fay-Herriot EBLUPs of milk expenditure (Arora & Lahiri 1997) with Prasad-Rao MSEs."""

from pathlib import Path

import polars as pl
from kem import Cat

from kem_sae import AreaLevel

# yi: direct estimate per small area, SD: its standard error, MajorArea: region (1-4).
milk = pl.read_csv(Path(__file__).with_name("milk.csv")).with_columns(var=pl.col("SD") ** 2)

result = AreaLevel(milk).fh("yi", x=Cat("MajorArea"), area="SmallArea", variance="var", method="reml")
print(result)
