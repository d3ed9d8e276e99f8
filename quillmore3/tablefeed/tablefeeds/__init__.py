"""Implementations of `Tablefeed` over dataframes."""
from quillmore3.tablefeed.tablefeeds.framefeed import Framefeed
from quillmore3.tablefeed.tablefeeds.clusterfeed import Clusterfeed

__all__ = ["Framefeed", "Clusterfeed"]
