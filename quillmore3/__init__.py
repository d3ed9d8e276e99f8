"""quillmore3: synthetic tabular data.

Profile a table into column metas, encode it into features, train a variational auto-encoder
and sample new rows of the same shape.
"""
__version__ = "0.1.0"

from enum import Enum


class Nature(Enum):
    """How a column's data is interpreted: categorically or continuously."""

    CATEGORICAL = "categorical"
    CONTINUOUS = "continuous"


# TensorFlow loads with the first module that needs it, not with the package: the command line
# checks its arguments and its input before it pays for that. Every subpackage and the column
# types quieten TensorFlow first (QUILLMORE_THIRD_PARTY_WARNINGS=on keeps the libraries' own
# output), once per process.
_third_parties_quietened = False


def _quiet_third_parties():
    global _third_parties_quietened
    if _third_parties_quietened:
        return
    _third_parties_quietened = True
    from quillmore3.utils.alerttools import apply_third_party_warnings_env_var

    apply_third_party_warnings_env_var()


def __getattr__(name):
    # `Fieldkind` is re-exported here, loaded on first use.
    if name == "Fieldkind":
        from quillmore3.fieldkind import Fieldkind

        return Fieldkind
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["Fieldkind", "Nature"]
