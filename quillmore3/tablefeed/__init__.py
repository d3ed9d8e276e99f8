"""Data interfaces: the abstract `Tablefeed` and its implementations over dataframes."""

import quillmore3

quillmore3._quiet_third_parties()  # before anything below loads TensorFlow

# `Tablefeed` is bound first: modules loaded after it import it from this namespace.
from quillmore3.tablefeed.tablefeed import Tablefeed
from quillmore3.tablefeed.feedmint import Feedmint

__all__ = ["Tablefeed", "Feedmint"]
