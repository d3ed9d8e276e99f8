"""Network layers: blocks, the variational engine, and per-column input, output and sampling layers."""
from quillmore3.layer.emitheads.emitset import Emitset

__all__ = ["Emitset"]
