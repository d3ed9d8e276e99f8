"""Sampling heads: turn the output heads' results into each column's sampled values."""
# The base is bound first: every head module imports it while this package is still loading.
from quillmore3.layer.drawheads.drawhead import Drawhead
from quillmore3.layer.drawheads.manylabeldraw import Manylabeldraw
from quillmore3.layer.drawheads.twolabeldraw import Twolabeldraw
from quillmore3.layer.drawheads.realdraw import Realdraw
from quillmore3.layer.drawheads.drawmint import Drawmint
from quillmore3.layer.drawheads.drawset import Drawset

__all__ = ["Drawhead", "Drawmint", "Drawset", "Manylabeldraw", "Realdraw", "Twolabeldraw"]
