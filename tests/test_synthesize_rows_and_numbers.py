"""`synthesize` run for real: every row it samples is written so that Spark, pandas and Python's
csv module each read it back as a row, and numbers in Java's own spellings come back as written."""
import csv
import datetime as dt
import random
import re

import pandas as pd
import pytest

from test_shellfront import run_synthesize, written_rows

ROWS = 60


def read_back(spark, out):
    """The output as pandas, Python's csv module and Spark (with the command's reader options) read
    it: (header, csv records, pandas frame, Spark rows)."""
    parts = sorted(out.glob("part-*.csv"))
    header, records = written_rows(out)
    frame = pd.concat([pd.read_csv(part, dtype=str, keep_default_na=False, na_values=[""]) for part in parts],
                      ignore_index=True)
    rows = (spark.read.option("header", "true").option("inferschema", "true").option("multiLine", "true")
            .option("lineSep", "\n").option("quote", '"').option("escape", '"').option("encoding", "UTF-8")
            .csv([str(part) for part in parts]).collect())
    return header, records, frame, rows


def day(value):
    return dt.date.fromisoformat(value)


# Each one-column file: how a value is made, the shape of synthetic values and how they are
# measured against the input's range (None: they are values of the input's column as written).
ONE_COLUMN = {
    # A value of spaces alone, which pandas skips as a blank line unless it is quoted.
    "text": (lambda rng: rng.choice(["Ann", "Bob", "Eve", "  "]), None, None),
    "numbers": (lambda rng: f"{rng.uniform(1, 9):.2f}", r"-?\d+\.\d+(E-?\d+)?", float),
    "times of day": (lambda rng: f"{rng.randint(6, 20):02d}:{rng.randint(0, 59):02d}", r"\d\d:\d\d",
                     lambda v: int(v[:2]) * 60 + int(v[3:])),
    "dates": (lambda rng: f"2015-{rng.randint(1, 12):02d}-{rng.randint(10, 28)}", r"2015-\d\d-\d\d", day),
}


@pytest.mark.subprocess
@pytest.mark.parametrize("kind", ONE_COLUMN)
def test_a_one_column_file_keeps_every_row_and_its_missing_cells(spark, tmp_path, kind):
    make, shape, measure = ONE_COLUMN[kind]
    rng = random.Random(8)
    values = [make(rng) for _ in range(ROWS)]
    for index in rng.sample(range(ROWS), ROWS // 3):
        values[index] = None  # written "", the only way to write a missing cell in one column
    (tmp_path / "in.csv").write_text("value\n" + "".join('""\n' if v is None else v + "\n" for v in values))
    (tmp_path / "c.yaml").write_text("hyperparameters: {steps_per_epoch: 4}\ngenerate: {seed: 2}\n")

    done = run_synthesize("in.csv", "out", "-n", str(ROWS), "-e", "2", "-bs", "16", "-c", "c.yaml", cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]

    header, records, frame, rows = read_back(spark, tmp_path / "out")
    assert header == ["value"] and [len(record) for record in records] == [1] * ROWS
    assert len(frame) == len(rows) == ROWS
    missing = [record[0] == "" for record in records]
    assert frame["value"].isna().tolist() == missing == [row[0] is None for row in rows]
    assert ROWS // 6 <= sum(missing) <= ROWS * 2 // 3, sum(missing)  # the input's third, roughly
    given = [v for v in values if v is not None]
    drawn = [record[0] for record in records if record[0]]
    if shape is None:
        assert set(drawn) <= set(given) and "  " in drawn, sorted(set(drawn) - set(given))
        return
    assert all(re.fullmatch(shape, value) for value in drawn), drawn[:3]
    low, high = min(map(measure, given)), max(map(measure, given))
    assert all(low <= measure(value) <= high for value in drawn), (drawn[:3], low, high)


# Columns Spark would read as numbers: written in Java's own spellings they come back as written;
# plain decimals keep Spark's reading and its written form.
SPELLINGS = {
    "floor": ["1F", "2F", "10F"],
    "shoe": ["8D", "9.5D"],
    "ratio": ["1.5f", "2"],
    "hex": ["0x1p3", "0x1.8p1"],
    "limit": ["1.5", "Infinity"],
}
PLAIN = {"price": ("2.50", "2.5"), "half": (".5", "0.5")}


@pytest.mark.subprocess
def test_numbers_in_javas_own_spellings_come_back_as_written(spark, tmp_path):
    rng = random.Random(9)
    header = [*SPELLINGS, *PLAIN]
    lines = [[rng.choice(SPELLINGS[name]) for name in SPELLINGS] + [given for given, _ in PLAIN.values()]
             for _ in range(ROWS)]
    with open(tmp_path / "in.csv", "w", newline="") as handle:
        csv.writer(handle, lineterminator="\n").writerows([header, *lines])
    # A class for categories on such a column was refused as one of numbers.
    (tmp_path / "c.yaml").write_text("hyperparameters: {steps_per_epoch: 2}\ngenerate: {seed: 3}\n"
                                     "meta_overrides: {floor: Labelprofile}\n")

    done = run_synthesize("in.csv", "out", "-n", "40", "-e", "1", "-bs", "16", "-c", "c.yaml", cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]

    written_header, records, frame, rows = read_back(spark, tmp_path / "out")
    assert written_header == header and len(records) == len(frame) == len(rows) == 40
    for index, name in enumerate(header):
        drawn = {record[index] for record in records}
        expected = set(SPELLINGS[name]) if name in SPELLINGS else {PLAIN[name][1]}
        assert drawn <= expected and drawn, (name, drawn)
