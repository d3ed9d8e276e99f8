"""Column metadata: the metas that describe single columns and their collection per table."""

import quillmore3

quillmore3._quiet_third_parties()  # before anything below loads TensorFlow

# `Meta` is bound first: the concrete metas import it while this package is still loading.
from quillmore3.meta.meta import Meta
from quillmore3.meta.metas import (
    Clockprofile,
    Fixedprofile,
    Flagprofile,
    Gapprofile,
    Labelprofile,
    Narrowrealprofile,
    Widerealprofile,
    Widewholeprofile,
    Wholeprofile,
)
from quillmore3.meta.profilemint import Profilemint
from quillmore3.meta.profileset import Profileset

__all__ = [
    "Clockprofile",
    "Fixedprofile",
    "Flagprofile",
    "Gapprofile",
    "Labelprofile",
    "Meta",
    "Narrowrealprofile",
    "Profilemint",
    "Profileset",
    "Widerealprofile",
    "Widewholeprofile",
    "Wholeprofile",
]
