"""The demo: train a synthesizer on the example table and write a synthetic copy of it.

Usage: python examples/demo.py [OUTPUT.csv]   (default: out/people_synthetic.csv)
"""
import pathlib
import sys
import warnings

from quillmore3.synthesizer import Rowforge  # first: quietens TensorFlow before it loads
from quillmore_datasets import DATA_DIR

import pandas as pd  # noqa: E402

warnings.simplefilter("ignore")

source = DATA_DIR / "people.csv"
target = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "out/people_synthetic.csv")

real = pd.read_csv(source, parse_dates=["DOB"])
print(f"Read {len(real)} rows of {list(real.columns)} from {source.name}\n")

synth = Rowforge.from_df(real)
# No epoch count: up to 400 epochs, ended by early stopping once the loss stops falling.
synth.fit(real, batch_size=128)
fake = synth.sample(len(real), seed=1)

target.parent.mkdir(parents=True, exist_ok=True)
fake.to_csv(target, index=False, date_format="%Y-%m-%d")
print(f"\nWrote {len(fake)} synthetic rows to {target.resolve()}\n")

pd.set_option("display.width", 120)
side_by_side = pd.concat({"real": real.head(5), "synthetic": fake.head(5)}, axis=1)
print("First rows, real beside synthetic:")
print(side_by_side.to_string())

print("\nColumn summaries, real | synthetic:")
for name in real.columns:
    column, copy = real[name], fake[name]
    if pd.api.types.is_numeric_dtype(column):
        summary = [f"mean {c.mean():,.2f}, sd {c.std():,.2f}, missing {c.isna().mean():.0%}"
                   for c in (column, copy)]
    elif pd.api.types.is_datetime64_any_dtype(column):
        summary = [f"{c.min():%Y-%m-%d} to {c.max():%Y-%m-%d}, median {c.median():%Y-%m-%d}"
                   for c in (column, copy)]
    else:
        summary = [", ".join(f"{k} {v:.0%}" for k, v in c.value_counts(normalize=True).items())
                   for c in (column, copy)]
    print(f"  {name:>8}: {summary[0]} | {summary[1]}")
