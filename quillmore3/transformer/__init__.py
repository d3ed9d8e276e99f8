"""Transformers: encode a table's columns into model features and decode them back."""

import quillmore3

quillmore3._quiet_third_parties()  # before anything below loads TensorFlow

from quillmore3.transformer.transformer import Transformer
from quillmore3.transformer.transformers import (
    Clockwarp,
    Fixedwarp,
    Flagwarp,
    Gapwarp,
    Idlewarp,
    Labelwarp,
    Rankwarp,
)
from quillmore3.transformer.warpmint import Warpmint
from quillmore3.transformer.warpset import Warpset

__all__ = [
    "Clockwarp",
    "Fixedwarp",
    "Flagwarp",
    "Gapwarp",
    "Idlewarp",
    "Labelwarp",
    "Rankwarp",
    "Transformer",
    "Warpmint",
    "Warpset",
]
