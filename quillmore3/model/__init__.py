"""Models of a table, their collection and factory, training callbacks and distributed training.

Only the base class is bound here, so that every model module can import it from this package
without loading the others.
"""

import quillmore3

quillmore3._quiet_third_parties()  # before anything below loads TensorFlow

from quillmore3.model.model import Model

__all__ = ["Model"]
