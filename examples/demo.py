"""The demo: profile the example table, encode it into model features and decode it back.

Training and sampling come with the model layers; until then the demo shows every step that
feeds them: the data interface, the column metas and the forward and inverse transformers.
"""
import pathlib
import sys
import warnings

from quillmore3.meta import Profileset  # first: quietens TensorFlow before it loads
from quillmore3.tablefeed import Feedmint
from quillmore3.transformer import Warpset
from quillmore_datasets import DATA_DIR

import pandas as pd  # noqa: E402
import tensorflow as tf  # noqa: E402

warnings.simplefilter("ignore")

source = DATA_DIR / "people.csv"
target = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "out/people_decoded.csv")

df = pd.read_csv(source, parse_dates=["DOB"])
print(f"Read {len(df)} rows of {list(df.columns)} from {source.name}")

tablefeed = Feedmint().get_tablefeed_from_df(df)
profileset = Profileset.from_tablefeed(tablefeed)
print(f"\nProfiled {profileset.num_rows} rows:")
for name, meta in profileset.items():
    missing = f", {meta.gapprofile.proportion_missing:.0%} missing" if meta.gapprofile else ""
    print(f"  {name:>8}: {type(meta).__name__} ({meta.observed_dtype}{missing})")

forward = Warpset.from_profileset(profileset)
inverse = Warpset.from_profileset(profileset, inverse=True)
encoded = tablefeed.get_tf_dataset(profileset=profileset).batch(len(df)).map(forward)
features = next(iter(encoded))
print(f"\nEncoded into {sum(int(t.shape[-1]) if t.shape.rank > 1 else 1 for t in features.values())}"
      f" float32 features over {len(features)} inputs")

# A model samples category ids where the encoding has one-hots; take the ids of the encoded rows.
sampled = {
    name: tf.argmax(t, axis=-1, output_type=tf.int32) if t.shape.rank > 1 else t
    for name, t in features.items()
}
decoded = inverse(sampled)
restored = tablefeed.from_tensors(decoded, profileset=profileset)
target.parent.mkdir(parents=True, exist_ok=True)
restored.to_csv(target, index=False)
print(f"Decoded back into {len(restored)} rows, written to {target}\n")
print("First rows, original:")
print(df.head(3).to_string())
print("First rows, encoded and decoded:")
print(restored.head(3).to_string())
