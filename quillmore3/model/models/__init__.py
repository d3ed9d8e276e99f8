"""The model classes, looked up by bare class name (model overrides name them as text)."""
from quillmore3.model.models.drawgen import Drawgen
from quillmore3.model.models.tallygen import Tallygen

try:  # TEMPORARY guard while the deep model is being built; drop it once latentgen builds
    from quillmore3.model.models.latentgen import Latentgen
except ImportError:
    pass

__all__ = ["Drawgen", "Latentgen", "Tallygen"]
