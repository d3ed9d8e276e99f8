"""Network blocks: the dense block, the residual block and the residual network."""
from quillmore3.layer.common.plainstack import Plainstack
from quillmore3.layer.common.residual import Residual
from quillmore3.layer.common.skiptower import Skiptower

__all__ = ["Plainstack", "Residual", "Skiptower"]
