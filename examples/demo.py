"""The demo: what quillmore3 does so far with the example table it ships."""
import warnings

import pandas as pd

from quillmore3 import Fieldkind
from quillmore_datasets import DATA_DIR

warnings.simplefilter("ignore")

source = DATA_DIR / "people.csv"
df = pd.read_csv(source)
print(f"Read {len(df)} rows from {source.name}")
for column, dtype in df.dtypes.items():
    try:
        kind = Fieldkind(dtype.name)
    except ValueError:
        kind = Fieldkind.STRING
    print(f"  {column:>8}: {kind}")
