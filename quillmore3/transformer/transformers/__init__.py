"""The column transformers: one per column kind."""
from quillmore3.transformer.transformers.rankwarp import Rankwarp
from quillmore3.transformer.transformers.labelwarp import Labelwarp
from quillmore3.transformer.transformers.clockwarp import Clockwarp
from quillmore3.transformer.transformers.gapwarp import Gapwarp
from quillmore3.transformer.transformers.flagwarp import Flagwarp
from quillmore3.transformer.transformers.fixedwarp import Fixedwarp
from quillmore3.transformer.transformers.idlewarp import Idlewarp

__all__ = ["Clockwarp", "Fixedwarp", "Flagwarp", "Gapwarp", "Idlewarp", "Labelwarp", "Rankwarp"]
