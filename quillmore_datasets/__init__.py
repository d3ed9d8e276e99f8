"""Example tables for the documentation and the demo (not part of quillmore3 itself)."""
import pathlib

import pandas as pd

DATA_DIR = pathlib.Path(__file__).resolve().parent / "data"


def load_people() -> pd.DataFrame:
    """A small mixed-type table of people: x_nans, age, gender, income, DOB."""
    return pd.read_csv(DATA_DIR / "people.csv")


__all__ = ["DATA_DIR", "load_people"]
