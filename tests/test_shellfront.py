import csv
import os
import pathlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from quillmore3 import shellfront
from quillmore3.schema import ConfigError


def parse(monkeypatch, *argv):
    monkeypatch.setattr(sys, "argv", ["synthesize", *argv])
    return shellfront.parse_args()


@pytest.mark.parametrize("argv, expected", [
    (["in.csv", "out"], {"n": None, "e": None, "bs": None, "config": None}),
    (["in.csv", "out", "-n", "1000", "-e", "5", "-bs", "256"], {"n": 1000, "e": 5, "bs": 256, "config": None}),
    (["in.csv", "out", "-c", "c.yaml"], {"n": None, "e": None, "bs": None, "config": pathlib.Path("c.yaml")}),
    (["--config", "c.yaml", "in.csv", "out", "-n", "0"], {"n": 0, "e": None, "bs": None, "config": pathlib.Path("c.yaml")}),
])
def test_parse_args(monkeypatch, argv, expected):
    args = parse(monkeypatch, *argv)
    assert (args.in_file, args.out_file) == (pathlib.Path("in.csv"), pathlib.Path("out"))
    assert {key: getattr(args, key) for key in expected} == expected


@pytest.mark.parametrize("argv, message", [
    (["in.csv"], "the following arguments are required: out_file"),
    (["in.csv", "out", "-e", "five"], "argument -e: invalid int value: 'five'"),
    (["in.csv", "out", "--epochs", "5"], "unrecognized arguments: --epochs 5"),
])
def test_the_parser_refuses_bad_command_lines(monkeypatch, capsys, argv, message):
    with pytest.raises(SystemExit) as done:
        parse(monkeypatch, *argv)
    assert done.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: synthesize") and message in err


def test_help_names_the_defaults(monkeypatch, capsys):
    with pytest.raises(SystemExit) as done:
        parse(monkeypatch, "-h")
    assert done.value.code == 0
    out = " ".join(capsys.readouterr().out.split())
    for text in ["Create a synthetic copy of a given csv file.", "file out_file", "-n N", "-e epochs",
                 "-bs batch_size", "-c config.yaml, --config config.yaml",
                 "(default: The same number as the original data)", "(default: 1024)"]:
        assert text in out


def test_get_config_lays_the_given_options_over_the_file(monkeypatch, tmp_path):
    path = tmp_path / "c.yaml"
    path.write_text("hyperparameters: {epochs: 9, batch_size: 64, steps_per_epoch: 3}\ngenerate: {num_rows: 7}\n")
    untouched = shellfront.get_config(parse(monkeypatch, "in.csv", "out", "-c", str(path)))
    assert (untouched.hyperparameters.epochs, untouched.hyperparameters.batch_size,
            untouched.generate.num_rows, untouched.hyperparameters.steps_per_epoch) == (9, 64, 7, 3)
    # A given 0 counts as given.
    laid = shellfront.get_config(parse(monkeypatch, "in.csv", "out", "-c", str(path), "-e", "5", "-bs", "256", "-n", "0"))
    assert (laid.hyperparameters.epochs, laid.hyperparameters.batch_size, laid.generate.num_rows,
            laid.hyperparameters.steps_per_epoch) == (5, 256, 0, 3)
    defaults = shellfront.get_config(parse(monkeypatch, "in.csv", "out"))
    assert (defaults.hyperparameters.epochs, defaults.hyperparameters.batch_size, defaults.generate.num_rows) == (
        None, 1024, None)
    with pytest.raises(ConfigError, match="missing.yaml"):
        shellfront.get_config(parse(monkeypatch, "in.csv", "out", "-c", str(tmp_path / "missing.yaml")))


@pytest.fixture
def table_dir(tmp_path):
    folder = tmp_path / "data" / "tables"
    folder.mkdir(parents=True)
    (folder / "in.csv").write_text("a,b\n1,x\n2,y\n")
    return folder


@pytest.mark.parametrize("out, what", [
    ("data/tables/in.csv", "is the input file"),
    ("data/tables/../tables/./in.csv", "is the input file"),
    ("data/tables", "is a folder holding the input file"),
    ("data", "is a folder holding the input file"),
    (".", "is a folder holding the input file"),
    ("link_to_tables", "is a folder holding the input file"),
])
def test_an_output_that_would_delete_the_input_is_refused(monkeypatch, capsys, tmp_path, table_dir, out, what):
    (tmp_path / "link_to_tables").symlink_to(table_dir, target_is_directory=True)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["synthesize", "data/tables/in.csv", out, "-e", "1"])
    with pytest.raises(SystemExit) as done:
        shellfront.synthesize()  # refused before any configuration or Spark work
    assert done.value.code == 2
    err = capsys.readouterr().err
    assert f"the output path {pathlib.Path(out)} {what} data/tables/in.csv" in err and "would delete it" in err
    assert (table_dir / "in.csv").read_text() == "a,b\n1,x\n2,y\n"


@pytest.mark.parametrize("out", ["data/tables/in", "data/tables/out.csv", "data/other"])
def test_outputs_beside_the_input_are_allowed(monkeypatch, tmp_path, table_dir, out):
    monkeypatch.chdir(tmp_path)
    args = parse(monkeypatch, "data/tables/in.csv", out)
    assert args.out_file == pathlib.Path(out)


def run_synthesize(*argv, cwd):
    # As a user runs it: the installed command, its own interpreter and package path.
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "PYSPARK_PYTHON")}
    env.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    command = pathlib.Path(sys.executable).parent / "synthesize"
    assert command.exists(), "`make build` writes the console script"
    return subprocess.run([str(command), *argv], cwd=cwd, capture_output=True, text=True, env=env,
                          timeout=600)


@pytest.mark.subprocess
def test_the_command_writes_a_synthetic_csv_with_the_inputs_header(tmp_path):
    rng = np.random.default_rng(3)
    rows = 240
    real = pd.DataFrame({
        "age": rng.integers(18, 90, rows),
        "income ($)": rng.normal(50_000, 8_000, rows).round(2),
        "city": rng.choice(["Oslo", "Lyon", "Graz"], rows),
        "joined": pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 3000, rows), unit="D"),
    })
    real.to_csv(tmp_path / "in.csv", index=False, date_format="%Y-%m-%d")
    (tmp_path / "small.yaml").write_text("hyperparameters: {steps_per_epoch: 2}\ngenerate: {seed: 3}\n")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "stale.csv").write_text("left from an earlier run\n")

    done = run_synthesize("in.csv", "out", "-n", "1000", "-e", "5", "-bs", "64", "-c", "small.yaml",
                          cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "Training" in done.stdout and "Training Complete." in done.stdout

    parts = sorted((tmp_path / "out").glob("part-*.csv"))
    assert parts and not (tmp_path / "out" / "stale.csv").exists()
    synthetic = pd.concat([pd.read_csv(part) for part in parts], ignore_index=True)
    for part in parts:
        with open(part, newline="") as handle:
            assert next(csv.reader(handle)) == list(real.columns)
    assert len(synthetic) == 1000
    assert set(synthetic["city"]) <= {"Oslo", "Lyon", "Graz"}
    assert pd.api.types.is_integer_dtype(synthetic["age"])
    # Dates come back as dates.
    assert synthetic["joined"].str.fullmatch(r"\d{4}-\d{2}-\d{2}").all()
