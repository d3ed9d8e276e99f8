"""Implementations of `Tablefeed` over dataframes."""
from quillmore3.tablefeed.tablefeeds.framefeed import Framefeed

__all__ = ["Framefeed"]
