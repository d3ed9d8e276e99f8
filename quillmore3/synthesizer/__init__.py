"""The table synthesizer: `Rowforge` profiles a dataframe, fits its models and samples rows."""
from quillmore3.synthesizer.rowforge import DataFrameType, Rowforge

__all__ = ["DataFrameType", "Rowforge"]
