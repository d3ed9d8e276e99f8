"""Network layers: blocks, the variational engine, and per-column input, output and sampling layers."""

import quillmore3

quillmore3._quiet_third_parties()  # before anything below loads TensorFlow

from quillmore3.layer.emitheads.emitset import Emitset

__all__ = ["Emitset"]
