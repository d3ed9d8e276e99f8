"""Output heads: per-column predictions of the deep model, their losses and loss masks."""
# The base is bound first: every head module imports it while this package is still loading.
from quillmore3.layer.emitheads.emithead import Emithead
from quillmore3.layer.emitheads.manylabelemit import Manylabelemit
from quillmore3.layer.emitheads.realemit import Realemit
from quillmore3.layer.emitheads.twolabelemit import Twolabelemit
from quillmore3.layer.emitheads.emitmint import Emitmint
from quillmore3.layer.emitheads.emitset import Emitset

__all__ = ["Emithead", "Emitmint", "Emitset", "Manylabelemit", "Realemit", "Twolabelemit"]
