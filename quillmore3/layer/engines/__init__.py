"""The variational engine of the deep model and its dtype."""
from quillmore3.layer.engines.latentcore import Latentcore

__all__ = ["Latentcore"]
