"""Keras training callbacks: the progress line and the periodic garbage collection."""
from quillmore3.model.callbacks.sweeper import Sweeper
from quillmore3.model.callbacks.tickwatch import Tickwatch

__all__ = ["Sweeper", "Tickwatch"]
