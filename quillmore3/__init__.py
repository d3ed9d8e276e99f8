"""quillmore3: synthetic tabular data.

Profile a table into column metas, encode it into features, train a variational auto-encoder
and sample new rows of the same shape.
"""
__version__ = "0.1.0"

from enum import Enum  # noqa: E402

from quillmore3.utils.alerttools import apply_third_party_warnings_env_var

# Quiet TensorFlow before the first module that loads it (QUILLMORE_THIRD_PARTY_WARNINGS=on
# keeps the libraries' own output).
apply_third_party_warnings_env_var()

from quillmore3.fieldkind import Fieldkind  # noqa: E402


class Nature(Enum):
    """How a column's data is interpreted: categorically or continuously."""

    CATEGORICAL = "categorical"
    CONTINUOUS = "continuous"


__all__ = ["Fieldkind", "Nature"]
