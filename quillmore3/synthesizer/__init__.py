"""The table synthesizer: `Rowforge` profiles a dataframe, fits its models and samples rows."""

import quillmore3

quillmore3._quiet_third_parties()  # before anything below loads TensorFlow

from quillmore3.synthesizer.rowforge import DataFrameType, Rowforge

__all__ = ["DataFrameType", "Rowforge"]
