"""The model classes, looked up by bare class name (model overrides name them as text)."""
from quillmore3.model.models.drawgen import Drawgen
from quillmore3.model.models.latentgen import Latentgen
from quillmore3.model.models.tallygen import Tallygen

__all__ = ["Drawgen", "Latentgen", "Tallygen"]
