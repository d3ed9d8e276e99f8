"""The nine concrete column metas."""
# The companion comes first: every other meta declares its `gapprofile` field with it, and the
# datetime meta is built from the categorical, constant and continuous ones.
from quillmore3.meta.metas.gapprofile import Gapprofile
from quillmore3.meta.metas.labelprofile import Labelprofile
from quillmore3.meta.metas.flagprofile import Flagprofile
from quillmore3.meta.metas.fixedprofile import Fixedprofile
from quillmore3.meta.metas.widewholeprofile import Widewholeprofile
from quillmore3.meta.metas.narrowrealprofile import Narrowrealprofile
from quillmore3.meta.metas.wholeprofile import Wholeprofile
from quillmore3.meta.metas.widerealprofile import Widerealprofile
from quillmore3.meta.metas.clockprofile import Clockprofile

__all__ = [
    "Clockprofile",
    "Fixedprofile",
    "Flagprofile",
    "Gapprofile",
    "Labelprofile",
    "Narrowrealprofile",
    "Widerealprofile",
    "Widewholeprofile",
    "Wholeprofile",
]
