import csv
import datetime as dt
import os
import pathlib
import random
import re
import resource
import signal
import subprocess
import sys
import time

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


def command_line(*argv):
    """The installed command with `argv`, and the environment a user runs it in: its own
    interpreter and package path."""
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "PYSPARK_PYTHON")}
    env.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    command = pathlib.Path(sys.executable).parent / "synthesize"
    assert command.exists(), "`make build` writes the console script"
    return [str(command), *argv], env


def run_synthesize(*argv, cwd, timeout=600, **kwargs):
    args, env = command_line(*argv)
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, env=env, timeout=timeout, **kwargs)


MARK_TEXT = ("This folder was written by the command synthesize, which replaces it when asked to write "
             "to the same path again.\n")


def earlier_output(out, marked=True):
    """A folder as Spark's writer leaves it, with the command's mark when `marked`."""
    out.mkdir()
    for name in ["part-00000-0a1b-c000.csv", ".part-00000-0a1b-c000.csv.crc", "_SUCCESS", "._SUCCESS.crc"]:
        (out / name).write_text("left from an earlier run\n")
    if marked:
        (out / "_SYNTHESIZED").write_text(MARK_TEXT)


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
    # An earlier output of the command, which carries its mark, is replaced as a whole.
    earlier_output(tmp_path / "out")

    done = run_synthesize("in.csv", "out", "-n", "1000", "-e", "5", "-bs", "64", "-c", "small.yaml",
                          cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "Training" in done.stdout and "Training Complete." in done.stdout

    parts = sorted((tmp_path / "out").glob("part-*.csv"))
    assert parts and not (tmp_path / "out" / "part-00000-0a1b-c000.csv").exists()
    assert (tmp_path / "out" / "_SYNTHESIZED").read_text() == MARK_TEXT
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in.csv", "out", "small.yaml"]
    # Spark keeps its progress bars and start-up notes to itself.
    assert "[Stage" not in done.stdout + done.stderr
    assert "log level" not in done.stderr and "WARN" not in done.stderr, done.stderr[-3000:]
    synthetic = pd.concat([pd.read_csv(part) for part in parts], ignore_index=True)
    for part in parts:
        with open(part, newline="") as handle:
            assert next(csv.reader(handle)) == list(real.columns)
    assert len(synthetic) == 1000
    assert set(synthetic["city"]) <= {"Oslo", "Lyon", "Graz"}
    assert pd.api.types.is_integer_dtype(synthetic["age"])
    # Dates come back as dates.
    assert synthetic["joined"].str.fullmatch(r"\d{4}-\d{2}-\d{2}").all()


def small_table(path, rows=64):
    rng = np.random.default_rng(4)
    pd.DataFrame({"id": range(rows), "a": rng.integers(0, 9, rows), "b": rng.choice(["x", "y"], rows)}).to_csv(
        path, index=False)


def run_in_process(monkeypatch, capsys, *argv):
    """`synthesize` in this process, for runs refused before Spark starts: (exit status, stderr)."""
    monkeypatch.setattr(sys, "argv", ["synthesize", *argv])
    with pytest.raises(SystemExit) as done:
        shellfront.synthesize()
    err = capsys.readouterr().err
    assert err.startswith("usage: synthesize"), err
    return done.value.code, " ".join(err.split())


def tree(folder):
    """Every path below `folder` with the bytes of each file."""
    return {str(path.relative_to(folder)): path.read_bytes() if path.is_file() else None
            for path in sorted(folder.rglob("*"))}


@pytest.mark.parametrize("argv, message", [
    (["-n", "-1"], "argument -n: invalid value -1: the number of rows must be 0 (as many as the input) or more"),
    # One sample holds at most 2**31 - 1 rows: refused before training, not after it.
    (["-n", "3000000000"], "argument -n: invalid value 3000000000: the number of rows must be 0 (as many as the "
                           "input) or more, up to 2147483647"),
    (["-e", "0"], "argument -e: invalid value 0: the number of epochs must be 1 or more"),
    (["-e", "-5"], "argument -e: invalid value -5: the number of epochs must be 1 or more"),
    (["-bs", "0"], "argument -bs: invalid value 0: the batch size must be 1 or more"),
])
def test_counts_out_of_range_are_usage_errors(monkeypatch, capsys, argv, message):
    with pytest.raises(SystemExit) as done:
        parse(monkeypatch, "in.csv", "out", *argv)
    err = capsys.readouterr().err
    assert done.value.code == 2 and err.startswith("usage: synthesize") and message in err


@pytest.mark.parametrize("workers, batch_size, message", [
    (4, "32", "the input's 3 rows cannot give each of the 4 workers of hyperparameters.num_workers a row to train "
              "on; train with at most 3 workers, and as many as split the batch size 32 evenly into shares of at "
              "least 8 rows: at most 2 here"),
    (2, "600000000", "the batch size 600000000 is too large: one worker's batch of 300000000 rows of 2 columns "
                     "takes more than the 2147483648 bytes one batch may hold; choose a batch size (-bs or "
                     "hyperparameters.batch_size) of at most 268435456 per worker, in all a multiple of 2 of at most "
                     "536870912"),
], ids=["more workers than rows", "batch beyond memory"])
def test_settings_the_inputs_size_rules_out_are_refused(monkeypatch, capsys, tmp_path, workers, batch_size, message):
    (tmp_path / "in.csv").write_text("a,b\n1,x\n2,y\n3,z\n")
    (tmp_path / "c.yaml").write_text(f"hyperparameters: {{num_workers: {workers}}}\n")
    monkeypatch.chdir(tmp_path)
    status, err = run_in_process(monkeypatch, capsys, "in.csv", "out", "-bs", batch_size, "-c", "c.yaml")
    assert status == 2 and err.endswith("synthesize: error: " + message)


@pytest.mark.parametrize("config, message", [
    ("hyperparameters: {epochs: 0}", "hyperparameters.epochs: ensure this value is greater than or equal to 1"),
    ("hyperparameters: {num_workers: -2}", "hyperparameters.num_workers: ensure this value is greater than or equal to 1"),
    ("generate: {rows: 5}", "generate.rows: unknown key"),
    (None, "does not exist or is not a file"),
])
def test_configuration_errors_are_usage_errors(monkeypatch, capsys, tmp_path, config, message):
    (tmp_path / "in.csv").write_text("a\n1\n")
    if config is not None:
        (tmp_path / "c.yaml").write_text(config)
    monkeypatch.chdir(tmp_path)
    status, err = run_in_process(monkeypatch, capsys, "in.csv", "out", "-c", "c.yaml")
    assert status == 2 and "argument -c/--config: " in err and "c.yaml" in err and message in err


@pytest.mark.parametrize("given, message", [
    ("missing.csv", "argument file: the input file missing.csv does not exist"),
    # A pattern is no file: it never reaches Spark, which would expand it to data/in.csv.
    ("d*/in.csv", "argument file: the input file d*/in.csv does not exist"),
    ("data/tables", "argument file: the input path data/tables is not a file"),
])
def test_inputs_that_are_no_readable_file_are_refused(monkeypatch, capsys, tmp_path, given, message):
    for path in ["data/in.csv", "data/tables/t.csv"]:
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text("a,b\n1,x\n")
    monkeypatch.chdir(tmp_path)
    before = tree(tmp_path)
    # The folder the pattern would reach is the output, which Spark's writer would empty.
    status, err = run_in_process(monkeypatch, capsys, given, "data" if "*" in given else "result", "-e", "1")
    assert status == 2 and message in err
    assert tree(tmp_path) == before


def _notes(out):
    (out / "notes" / "sub").mkdir(parents=True)
    (out / "notes" / "keep.txt").write_text("mine")
    (out / "notes" / "sub" / "more.txt").write_text("mine too")


def _earlier_output_and_a_note(out):
    earlier_output(out)
    (out / "keep.txt").write_text("mine")


def _part_folder(out):
    (out / "part-00000").mkdir(parents=True)
    (out / "part-00000" / "data.csv").write_text("mine")
    (out / "_SYNTHESIZED").write_text(MARK_TEXT)


def _mark_of_other_text(out):
    earlier_output(out, marked=False)
    (out / "_SYNTHESIZED").write_text("mine\n")


def _mark_as_a_link(out):
    earlier_output(out, marked=False)
    (out.parent / "mark").write_text(MARK_TEXT)
    (out / "_SYNTHESIZED").symlink_to(out.parent / "mark")


def _link_to_an_earlier_output(out):
    (out.parent / "elsewhere").mkdir()
    (out.parent / "elsewhere" / "part-00000.csv").write_text("a\n1\n")
    out.symlink_to(out.parent / "elsewhere", target_is_directory=True)


@pytest.mark.parametrize("make, out, message", [
    (_notes, "out", "the output folder out holds notes, and lacks the file _SYNTHESIZED that synthesize leaves in "
                    "every folder it writes; it replaces only a folder it wrote before."),
    (_mark_of_other_text, "out", "the output folder out holds a file _SYNTHESIZED of other text than synthesize "
                                 "writes there, so synthesize did not write it"),
    (_mark_as_a_link, "out", "the output folder out holds a symbolic link named _SYNTHESIZED, so synthesize did "
                             "not write it"),
    (lambda out: out.write_text("mine"), "out", "the output path out is an existing file"),
    (lambda out: out.write_text("mine"), "out.csv", "the output path out.csv is an existing file"),
    (_earlier_output_and_a_note, "out", "the output folder out holds keep.txt, which synthesize did not write"),
    (_part_folder, "out", "the output folder out holds part-00000, which synthesize did not write"),
    (lambda out: (earlier_output(out), (out / "part-notes.txt").write_text("mine")), "out",
     "the output folder out holds part-notes.txt, which synthesize did not write"),
    (_link_to_an_earlier_output, "out", "the output path out is a symbolic link"),
    (lambda out: out.parent.write_text("mine"), "file/out", "the output path file/out lies below"),
])
def test_outputs_this_command_did_not_write_are_refused(monkeypatch, capsys, tmp_path, make, out, message):
    (tmp_path / "in.csv").write_text("a,b\n1,x\n")
    make(tmp_path / out)
    monkeypatch.chdir(tmp_path)
    before = tree(tmp_path)
    status, err = run_in_process(monkeypatch, capsys, "in.csv", out, "-e", "1")
    assert status == 2 and "argument out_file: " in err and message in err
    if "lies below" in message:
        assert err.endswith(f"{tmp_path / 'file'}, which is not a folder")
    else:
        assert err.endswith("Choose another output path or remove it yourself.")
    assert tree(tmp_path) == before


NAMES = ['Bö "Bob"', "two\nlines", "a, b", '"quoted"']


@pytest.mark.subprocess
def test_a_quoted_csv_named_like_a_pattern_round_trips(tmp_path):
    # RFC 4180: quoted fields hold line breaks, commas and doubled quotes; empty fields are
    # missing cells and "NA" is text. The path is read literally: not as a pattern that would
    # match the other file beside it, and a ':' is no URI scheme.
    rng = np.random.default_rng(5)
    rows = 200
    (tmp_path / "c:d").mkdir()
    with open(tmp_path / "c:d" / "in[1].csv", "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["id", "name", "note", "score"])
        for i in range(rows):
            writer.writerow([i, rng.choice(NAMES), rng.choice(["NA", "x", ""]),
                             "" if i % 4 == 0 else round(float(rng.normal()), 3)])
    (tmp_path / "c:d" / "in1.csv").write_text("other,columns\n1,2\n")
    (tmp_path / "small.yaml").write_text(
        "hyperparameters: {steps_per_epoch: 1}\ngenerate: {seed: 1}\n"
        "genrules: {name: {model_type: Drawgen}, note: {model_type: Drawgen}}\n")

    done = run_synthesize("c:d/in[1].csv", "out", "-e", "1", "-bs", "32", "-c", "small.yaml", cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]

    parts = sorted((tmp_path / "out").glob("part-*.csv"))
    records = []
    for part in parts:
        with open(part, newline="", encoding="utf-8") as handle:
            reader = csv.reader(handle)
            assert next(reader) == ["id", "name", "note", "score"]
            records += list(reader)
    assert len(records) == rows  # as many rows as the input, line breaks inside quotes included
    names, notes, scores = {r[1] for r in records}, {r[2] for r in records}, [r[3] for r in records]
    assert names <= set(NAMES) and len(names) > 1
    assert "NA" in notes and "" in notes and notes <= {"NA", "x", ""}
    # Missing cells are written as empty fields, never as quoted empty text.
    text = "".join(part.read_text(encoding="utf-8") for part in parts)
    assert not any(field == '""' for line in text.splitlines() for field in line.split(","))
    assert all(score == "" or float(score) == float(score) for score in scores)


def assert_one_line(err, start):
    """A failure's report: one line on stderr, no Python or Java traceback."""
    assert err.startswith(start) and err.count("\n") == 1, err[-3000:]
    assert "Traceback" not in err and "\tat " not in err


@pytest.mark.subprocess
def test_a_failed_write_keeps_the_earlier_output(tmp_path):
    # Ten flag columns: their CSV text is about four times the size of the rows Spark is handed,
    # so a file size limit between the two lets everything run but the write of the part file,
    # as a full disk would.
    rng = np.random.default_rng(8)
    pd.DataFrame(rng.random((60, 10)) < 0.5, columns=[f"f{i}" for i in range(10)]).to_csv(
        tmp_path / "in.csv", index=False)
    (tmp_path / "small.yaml").write_text("hyperparameters: {steps_per_epoch: 1}\n")
    earlier_output(tmp_path / "out")
    before = tree(tmp_path)

    limit = 600_000
    done = run_synthesize("in.csv", "out", "-n", "20000", "-e", "1", "-bs", "32", "-c", "small.yaml", cwd=tmp_path,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert done.returncode == 1, done.stdout[-2000:]
    assert_one_line(done.stderr, "synthesize: error: ")
    assert "File too large" in done.stderr
    # The earlier output stands as it was, and nothing of the failed run is left beside it.
    assert tree(tmp_path) == before


@pytest.mark.subprocess
def test_a_python_failure_once_spark_runs_is_one_line(tmp_path):
    # The column's first values are one number written four ways: how many values it holds is known
    # only once it is profiled.
    pd.DataFrame({"a": range(64), "b": ["1", "1.0", "1.00", "1e0"] + ["2"] * 60}).to_csv(tmp_path / "in.csv",
                                                                                        index=False)
    (tmp_path / "c.yaml").write_text("meta_overrides: {b: Fixedprofile}\n")
    earlier_output(tmp_path / "out")
    before = tree(tmp_path)
    done = run_synthesize("in.csv", "out", "-e", "1", "-c", "c.yaml", cwd=tmp_path)
    assert done.returncode == 1
    assert_one_line(done.stderr, "synthesize: error: ValueError: meta_overrides asks for Fixedprofile on column 'b'")
    assert tree(tmp_path) == before


@pytest.mark.subprocess
def test_training_over_two_workers_gets_a_task_slot_for_each(tmp_path):
    # One barrier task per worker: with fewer task slots than workers the stage never starts.
    rng = np.random.default_rng(2)
    pd.DataFrame({"a": rng.integers(0, 9, 64), "b": rng.choice(["x", "y"], 64)}).to_csv(tmp_path / "in.csv", index=False)
    (tmp_path / "two.yaml").write_text("hyperparameters: {num_workers: 2, steps_per_epoch: 1}\n")
    done = run_synthesize("in.csv", "out", "-n", "10", "-e", "1", "-bs", "16", "-c", "two.yaml", cwd=tmp_path,
                          timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "Training Complete." in done.stdout + done.stderr  # the chief task reports
    assert sum(len(pd.read_csv(part)) for part in (tmp_path / "out").glob("part-*.csv")) == 10


def users_table_in_pieces(out):
    out.mkdir()
    (out / "part-1.csv").write_text("id,name\n1,Ann\n")
    (out / "part-2.csv").write_text("id,name\n2,Bob\n")


@pytest.mark.subprocess
@pytest.mark.parametrize("make, names", [
    (users_table_in_pieces, "part-1.csv, part-2.csv"),
    # An output of the command from before it marked its outputs.
    (lambda out: earlier_output(out, marked=False),
     "._SUCCESS.crc, .part-00000-0a1b-c000.csv.crc, _SUCCESS and 1 more"),
], ids=["user's pieces", "unmarked earlier output"])
def test_a_folder_without_the_mark_is_refused_and_kept(tmp_path, make, names):
    small_table(tmp_path / "people.csv")
    (tmp_path / "small.yaml").write_text("hyperparameters: {steps_per_epoch: 1}\n")
    make(tmp_path / "mysplits")
    before = tree(tmp_path)
    done = run_synthesize("people.csv", "mysplits", "-e", "1", "-bs", "16", "-c", "small.yaml", cwd=tmp_path)
    assert done.returncode == 2, done.stderr[-3000:]
    assert (f"synthesize: error: argument out_file: the output folder mysplits holds {names}, and lacks the file "
            "_SYNTHESIZED that synthesize leaves in every folder it writes") in done.stderr
    assert tree(tmp_path) == before


HEADER_CLASH = ("in.csv, line 1: column 2 'X' repeats column 1 'x'; column 3 has no name; column 4 'x' repeats "
                "column 1 'x'; the header row needs a name of its own for each column (names that differ only in "
                "letter case count as the same)")


@pytest.mark.subprocess
@pytest.mark.parametrize("content, config, message", [
    (b'id,name\n1,"Bob\n2,Ann\n3,Eve\n', None,
     "in.csv, line 2, column 2 (name): a quoted field starts here and its closing quote never comes; the rest of "
     "the file would become one cell"),
    (b"a,b\n1,2\n3,4,5\n", None,
     "in.csv, line 3: 3 fields where the header has 2 names (a field holding a comma must be in double quotes)"),
    # Lines are counted in the file, line breaks inside quotes included.
    (b'a,b\r\n1,"x\r\ny"\r\n2\r\n', None, "in.csv, line 4: 1 field where the header has 2 names"),
    ("id,city\n1,Zürich\n".encode("latin-1"), None,
     "in.csv, line 2, column 2 (city): the byte 0xFC is not allowed as UTF-8 text; save the file as UTF-8"),
    ("id,city\n1,Genève\n".encode("latin-1"), None,
     "in.csv, line 2, column 2 (city): the byte 0xE8 starts no character as UTF-8 text; save the file as UTF-8"),
    (b'a,b\n1,"x"y\n', None,
     'in.csv, line 2, column 2 (b): text follows the closing quote of a quoted field (a quote inside one is '
     'written "")'),
    (b"", None, "in.csv holds no header row: the file is empty or blank"),
    (b" \n\n", None, "in.csv holds no header row: the file is empty or blank"),
    (b"a,b\n", None, "in.csv holds a header row but no rows to learn from"),
    (b"x,X,,x\n1,2,3,4\n", None, HEADER_CLASH),
    # A byte order mark is no part of the header's first name, for Spark's reader neither.
    (b"\xef\xbb\xbfa,b\n1,x\n", "genrules: {c: {model_type: Drawgen}}",
     "argument -c/--config: genrules names the column 'c', which the input file in.csv does not have (its "
     "columns: a, b)"),
    (b"a,b\n1,x\n", "meta_overrides: {A: Labelprofile}",
     "argument -c/--config: meta_overrides names the column 'A', which the input file in.csv does not have"),
    (b"a,b\n1,\n2,x\n", "genrules: {b: {model_type: Tallygen}}",
     "argument -c/--config: genrules gives the column 'b' to Tallygen, which numbers a column of whole numbers, "
     "but line 3 holds 'x' there"),
    (b"a,b\n1,x\n", "hyperparameters:\n  steps_per_epoch: 1\ngenerate: {seed: 1}\nhyperparameters: {}\n",
     "Configuration file 'c.yaml' is refused: the key 'hyperparameters' is given twice, first on line 1 (line 4, "
     "column 1)"),
    # Files separated otherwise: read with commas, every row would come back as it stands.
    (b"name\tage\tssn\nAnn\t31\t078-05-1120\n", None,
     "in.csv, line 1: the header row is one name holding tabs: the file seems to be separated by tabs, not "
     "commas; save it as comma-separated values (CSV)"),
    (b"name;height\nAnn;1,62\nBob;1,80\n", None,
     "in.csv, line 2: 2 fields where the header has 1 name; the header row holds semicolons (;) too: if they "
     "separate the fields, save the file as comma-separated values (CSV)"),
    # The line spreadsheet programs write above a table to name its separator.
    (b"sep=,\r\nname,age\r\nAnn,31\r\n", None,
     "in.csv, line 1: \"sep=,\" is a spreadsheet's note of the separator, not the header row: remove that line"),
    (b"SEP=;\nname;age\nAnn;31\n", None,
     "in.csv, line 1: \"SEP=;\" is a spreadsheet's note of the separator, not the header row: remove that line "
     "and save the file as comma-separated values (CSV)"),
    (b"a,b\n1,x\n", "hyperparameters:\n  epochs: 5\n bad: [1\n",
     "argument -c/--config: Configuration file 'c.yaml' is not valid YAML at line 3, column 2: while parsing a "
     "block mapping, expected <block end>, but found '<block mapping start>'\n"),
    (b"name;gross, net;city\nAnn;100, 90;Oslo\nBob;200, 170;Graz\n", None,
     "in.csv, line 1: the header row and every row hold 2 semicolons (;) each: the file seems to be separated "
     "by semicolons (;), not commas; save it as comma-separated values (CSV)"),
    (b"id|name, full|city\n1|Ann|Oslo\n2|Bob, Jr|Graz\n", None,
     "in.csv, line 2: 1 field where the header has 2 names; the header row holds vertical bars (|) too: if they "
     "separate the fields, save the file as comma-separated values (CSV)"),
    # Line ends: Spark takes the first line's for all of them.
    (b"a,b\n1,x0\r\n2,x0\n", None,
     "in.csv, line 2: this line ends in CR LF (\\r\\n) but line 1 in LF (\\n) alone; Spark reads a file of "
     "mixed line ends wrong: save it with one kind of line end"),
    (b"a,b\r\n1,x0\r\n\r\n2,x0\n3,x1\r\n", None,
     "in.csv, line 4: this line ends in LF (\\n) alone but line 1 in CR LF (\\r\\n)"),
    (b"a,b\r1,x0\r2,x1\r", None,
     "in.csv, line 1: this line ends in CR (\\r) alone, as in old Mac files, which Spark reads as one line: "
     "save the file with LF (\\n) or CR LF (\\r\\n) line ends"),
    # Values a column of numbers cannot hold, and columns with nothing to learn.
    (b"id,x\n1,2.5\n2,-Inf\n3,Inf\n", None,
     "in.csv, line 3, column 2 (x): -Inf is an infinite number, which a column of numbers cannot hold; write a "
     "finite number, or leave the cell empty for a missing value"),
    (b"id,x\n1,2\n2,1e400\n", None, "in.csv, line 3, column 2 (x): 1e400 is an infinite number"),
    (b"id,x\n1,2\n2,-" + b"9" * 400 + b".5\n", None, "in.csv, line 3, column 2 (x): -" + "9" * 39 + "... is an "
     "infinite number"),
    (b"a,b,e\n1,x,\n2,y,\n", None,
     "in.csv, column 3 (e): the column holds no value on any line, so there is nothing to learn from it; delete "
     "the column or fill it in"),
    (b"a,b\n1,NaN\n2,NaN\n", None,
     "in.csv, column 2 (b): the column holds nothing but NaN, which is read as a missing cell, so there is "
     "nothing to learn from it; delete the column or fill it in"),
    (b"a,b`c\n1,2\n", None,
     "in.csv, line 1, column 2 (b`c): a column name cannot hold a backtick (`); rename the column"),
    # The index a table was saved with.
    (b",name\n0,Ann\n1,Bob\n2,Eve\n", None,
     "in.csv, line 1: column 1 has no name and numbers the rows 0, 1, 2, ...; it looks like the row index a "
     "table was saved with: save the table without its index, or delete the first column"),
    (b",name\n3,Ann\n1,Bob\n", None, "in.csv, line 1: column 1 has no name; the header row needs a name"),
    # Settings that training would refuse only once it starts.
    (b"a,b\n1,x\n", "hyperparameters: {num_workers: 2}",
     "the batch size 2 gives each of the 2 workers of hyperparameters.num_workers 1 row of a batch, fewer than "
     "the 8 a worker needs; choose a batch size (-bs or hyperparameters.batch_size) of at least 16"),
    (b"a,b\n1,x\n", "hyperparameters: {num_workers: 3}\n",
     "the batch size 2 cannot be split evenly between the 3 workers of hyperparameters.num_workers; choose a "
     "batch size (-bs or hyperparameters.batch_size) that is a multiple of 3"),
    (b"a,b\n1,x\n", "genrules: {a: {model_type: Tallygen, model_kwargs: {stat: 1}}}",
     "genrules.a: Tallygen takes no keyword 'stat' in model_kwargs (it takes name, start, step)"),
    (b"a,b\n01,x\n2,y\n", "genrules: {a: {model_type: Tallygen}}",
     "argument -c/--config: genrules gives the column 'a' to Tallygen, which numbers a column of whole numbers, "
     "but line 2 holds '01' there, which keeps the column as text"),
    (b"a,b\n1,x\n,y\n", "genrules: {a: {model_type: Tallygen}}",
     "argument -c/--config: genrules gives the column 'a' to Tallygen, which numbers a column of whole numbers, "
     "but line 3 leaves it empty, and Tallygen gives back no missing cells"),

], ids=["unterminated quote", "field too many", "field too few", "latin-1", "latin-1 lead byte",
        "text after a quote", "empty", "blank", "header only", "header names clash",
        "genrule of no column", "override of no column", "Tallygen on text", "key given twice",
        "tabs", "semicolons and decimal commas", "separator line with commas", "separator line with semicolons",
        "YAML syntax error", "semicolons in every row", "ragged with bars",
        "LF then CR LF", "CR LF then LF", "CR alone", "infinity word", "infinity by exponent",
        "infinity by digits", "column without values", "column of NaN", "backtick", "saved index", "unnamed column",
        "workers share too small", "workers share uneven", "unknown model keyword", "Tallygen on leading zeros",
        "Tallygen on missing cells"])
def test_input_spark_would_read_wrong_is_refused_before_it_starts(tmp_path, content, config, message):
    (tmp_path / "in.csv").write_bytes(content)
    (tmp_path / "c.yaml").write_text(config or "hyperparameters: {steps_per_epoch: 1}\n")
    earlier_output(tmp_path / "out")
    before = tree(tmp_path)
    done = run_synthesize("in.csv", "out", "-e", "1", "-bs", "2", "-c", "c.yaml", cwd=tmp_path)
    assert done.returncode == 2, done.stderr[-3000:]
    if message.startswith(("argument", "Configuration", "the batch size", "genrules")):
        assert done.stderr.startswith("usage: synthesize") and message in done.stderr
    else:
        assert_one_line(done.stderr, "synthesize: error: " + message)
    assert tree(tmp_path) == before


@pytest.mark.subprocess
@pytest.mark.parametrize("signal_number, status, name", [(signal.SIGTERM, 143, "SIGTERM"), (signal.SIGINT, 130, "Ctrl-C")])
def test_a_stop_signal_while_writing_keeps_the_earlier_output(tmp_path, signal_number, status, name):
    work, temporary = tmp_path / "work", tmp_path / "tmp"
    work.mkdir(), temporary.mkdir()
    small_table(work / "in.csv", rows=200)
    (work / "small.yaml").write_text("hyperparameters: {steps_per_epoch: 1}\n")
    earlier_output(work / "out")
    before = tree(work)
    args, env = command_line("in.csv", "out", "-n", "300000", "-e", "1", "-bs", "16", "-c", "small.yaml")
    env["TMPDIR"] = str(temporary)  # where the input's link is made
    with open(tmp_path / "stderr", "w+") as err:
        process = subprocess.Popen(args, cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=err)
        try:
            # The staging folder stands while Spark writes the rows into it.
            deadline = time.monotonic() + 600
            while not list(work.glob(".synthesize-*")):
                assert process.poll() is None, "the run ended before it wrote"
                assert time.monotonic() < deadline
                time.sleep(0.005)
            assert list(temporary.glob("synthesize-input-*"))
            process.send_signal(signal_number)
            assert process.wait(timeout=300) == status
        finally:
            process.kill()
        err.seek(0)
        assert_one_line(err.read(), f"synthesize: error: stopped by {name}; nothing was written")
    assert tree(work) == before
    assert not list(temporary.glob("synthesize-*"))


def written_rows(out):
    """The header of the output's part files and their records, read as CSV."""
    headers, records = set(), []
    for part in sorted(out.glob("part-*.csv")):
        with open(part, newline="", encoding="utf-8") as handle:
            reader = csv.reader(handle)
            headers.add(tuple(next(reader)))
            records += list(reader)
    assert len(headers) == 1, headers
    return list(headers.pop()), records


@pytest.mark.subprocess
def test_values_come_back_as_written(tmp_path):
    # Spaces around values and names, a cell of spaces, a NUL cell, ZIP codes with leading zeros,
    # phone numbers with a '+', digits of other scripts, booleans in capitals: each is a value of
    # its column, given back as it stands; synthetic times are written in the input's shape. Columns named like YAML's booleans are found by their names.
    rng = random.Random(11)  # NumPy's strings would drop the NUL
    header = ["zip", " padded name ", "phone", "digits", "on", "No", "flag", "age", "when"]
    columns = {
        "zip": ["00501", "02134", "10001", "94105"],
        " padded name ": [" padded ", "   ", "plain", "\0", "tab\tin"],
        "phone": ["+4915112345678", "004930123456", "+12025550123"],
        "digits": ["１２３", "١٢", "45"],
        "on": ["x", "y"],
        "No": ["a", "b", "c"],
        "flag": ["TRUE", "FALSE", "True"],
    }
    rows = [[rng.choice(columns[name]) for name in header[:-2]]
            + [str(rng.randint(18, 90)), f"2015-0{rng.randint(1, 9)}-1{rng.randint(0, 9)} 1{rng.randint(0, 9)}:30:00"]
            for _ in range(90)]
    rows[0][-1] += ".5"  # one value with a tenth of a second: all are written with one
    with open(tmp_path / "in.csv", "w", newline="", encoding="utf-8") as handle:
        csv.writer(handle, lineterminator="\n").writerows([header, *rows])
    (tmp_path / "c.yaml").write_text("hyperparameters: {steps_per_epoch: 2}\ngenerate: {seed: 4}\n"
                                     "genrules:\n  on: {model_type: Drawgen}\nmeta_overrides:\n  No: Labelprofile\n")
    (tmp_path / "out").mkdir()  # an empty folder holds nothing to lose: it is written into

    done = run_synthesize("in.csv", "out", "-n", "300", "-e", "1", "-bs", "32", "-c", "c.yaml", cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]

    written_header, records = written_rows(tmp_path / "out")
    assert written_header == header and len(records) == 300
    for index, name in enumerate(header[:-2]):
        drawn = {record[index] for record in records}
        assert drawn <= set(columns[name]), name
    # A cell of spaces is a value, not a missing cell; so is a NUL.
    assert {"   ", "\0"} <= {record[1] for record in records}
    assert all(record[-2].isdigit() for record in records)  # whole numbers stay numbers
    # Times are written as the input writes them, not in Spark's own "2015-01-01T10:30:00.000Z".
    assert all(re.fullmatch(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d", record[-1]) for record in records), records[:3]


def clock(value):
    """Seconds since midnight of a time of day, "H:MM[:SS[.f]]"."""
    hours, minutes, *seconds = value.split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds[0] if seconds else 0)


def instant(value):
    """The moment a time with a zone offset names."""
    return dt.datetime.strptime(value.replace("T", " "), "%Y-%m-%d %H:%M:%S%z")


def times_of_day(rng, rows, shape):
    return [shape(rng.randint(6, 20), rng.randint(0, 59), rng.randint(0, 59), rng.randint(0, 9)) for _ in range(rows)]


def offsets(rng, rows, zones, sep=" "):
    return [f"2023-05-{rng.randint(10, 20)}{sep}{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:00{rng.choice(zones)}"
            for _ in range(rows)]


# Each column of the table below: how its values are made from a random generator and a row count,
# and what its synthetic values must be, given the input's: the same values as written, or values
# of the same shape within the input's range.
AS_WRITTEN = "as written"
TIME_CASES = {
    # Times of day, which Spark would date to the day it reads them.
    "time": (lambda rng, n: times_of_day(rng, n, lambda h, m, s, f: f"{h:02d}:{m:02d}"), r"[012]\d:[0-5]\d", clock),
    "clock": (lambda rng, n: times_of_day(rng, n, lambda h, m, s, f: f"{h}:{m:02d}:{s:02d}"),
              r"(1?\d|2[0-3]):[0-5]\d:[0-5]\d", clock),
    "lap": (lambda rng, n: times_of_day(rng, n, lambda h, m, s, f: f"{h:02d}:{m:02d}:{s:02d}.{f}"),
            r"[012]\d:[0-5]\d:[0-5]\d\.\d", clock),
    "shift": (lambda rng, n: [rng.choice(["1:45 PM", "11:05 AM", "9:30 PM"]) for _ in range(n)], AS_WRITTEN, None),
    # Wall-clock times in the daylight-saving gaps of Berlin and New York.
    "gap": (lambda rng, n: ["2023-03-26 02:30:00"] * n, AS_WRITTEN, None),
    "gap_ny": (lambda rng, n: ["2023-03-12 02:30:00"] * n, AS_WRITTEN, None),
    # One zone offset comes back as written; several come back in UTC, in their notation.
    "chicago": (lambda rng, n: offsets(rng, n, ["-05:00"]), r"2023-05-\d\d \d\d:\d\d:\d\d-05:00", instant),
    "india": (lambda rng, n: offsets(rng, n, ["+0530"], sep="T"), r"2023-05-\d\dT\d\d:\d\d:\d\d\+0530", instant),
    "meeting": (lambda rng, n: offsets(rng, n, ["+01:00", "-05:00"]), r"2023-05-\d\d \d\d:\d\d:\d\d\+00:00", instant),
    # What Spark cannot give back as written is read as text.
    "nanos": (lambda rng, n: [f"2023-01-04 12:00:00.{rng.randint(0, 10**9 - 1):09d}" for _ in range(n)], AS_WRITTEN, None),
    "card": (lambda rng, n: [str(rng.randint(10**19, 10**20 - 1)) for _ in range(n)], AS_WRITTEN, None),
    # Line breaks inside quotes, in the values and in a name.
    "note\r\nof the day": (lambda rng, n: [rng.choice(["one\r\ntwo", "cr\ralone", "lf\nalone", "plain"]) for _ in range(n)],
                            AS_WRITTEN, None),
}


@pytest.mark.subprocess
@pytest.mark.parametrize("zone, line_end", [("Europe/Berlin", "\r\n"), ("America/New_York", "\n")])
def test_times_zones_and_line_breaks_come_back_as_written(tmp_path, zone, line_end):
    rng = random.Random(6)
    rows = 60
    # A line break inside the quotes of the first name comes before the file's first line end.
    header = ["at\rwork", *TIME_CASES]
    values = {name: make(rng, rows) for name, (make, _, _) in TIME_CASES.items()}
    values["at\rwork"] = [rng.choice(["yes", "no"]) for _ in range(rows)]
    # Python's writer would leave a lone "\r" unquoted in a file of "\n" line ends.
    quoted = lambda field: f'"{field}"' if re.search(r'[,"\r\n]', field) else field
    lines = [",".join(map(quoted, row)) for row in [header, *zip(*(values[name] for name in header))]]
    (tmp_path / "in.csv").write_bytes("".join(line + line_end for line in lines).encode())
    (tmp_path / "c.yaml").write_text("hyperparameters: {steps_per_epoch: 2}\ngenerate: {seed: 5}\n")

    args, env = command_line("in.csv", "out", "-n", "200", "-e", "1", "-bs", "32", "-c", "c.yaml")
    done = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, env={**env, "TZ": zone}, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]

    written_header, records = written_rows(tmp_path / "out")
    assert written_header == header and len(records) == 200
    for index, name in enumerate(header):
        given, drawn = values[name], [record[index] for record in records]
        _, shape, measure = TIME_CASES.get(name, (None, AS_WRITTEN, None))
        if shape is AS_WRITTEN:
            assert set(drawn) <= set(given), (name, sorted(set(drawn) - set(given))[:3])
            continue
        assert all(re.fullmatch(shape, value) for value in drawn), (name, drawn[:3])
        low, high = min(map(measure, given)), max(map(measure, given))
        assert all(low <= measure(value) <= high for value in drawn), (name, drawn[:3], given[:3])
    # Quoted line breaks come back as they stand, "\r\n" and a lone "\r" included.
    assert {"one\r\ntwo", "cr\ralone"} <= {record[header.index("note\r\nof the day")] for record in records}


@pytest.mark.subprocess
def test_a_name_holding_a_separator_and_a_batch_larger_than_the_table(tmp_path):
    # One column whose name holds a semicolon over rows that hold none is a column like any other.
    # The batch larger than the table, which the user did not choose, is warned about in one line.
    (tmp_path / "in.csv").write_text("Name; Surname\nAnn Lee\nBob Ray\nEve Kim\n")
    (tmp_path / "c.yaml").write_text("hyperparameters: {steps_per_epoch: 1}\n")
    done = run_synthesize("in.csv", "out", "-e", "1", "-c", "c.yaml", cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert done.stderr == ("synthesize: warning: Batch size (1024) is larger than the number of rows in the dataset "
                           "(3). This will result in much slower training. The option -bs sets the batch size.\n")
    header, records = written_rows(tmp_path / "out")
    assert header == ["Name; Surname"] and len(records) == 3
    assert {record[0] for record in records} <= {"Ann Lee", "Bob Ray", "Eve Kim"}


@pytest.mark.subprocess
@pytest.mark.parametrize("config, message", [
    ("meta_overrides: {a: Clockprofile}",
     "meta_overrides gives the column 'a' to Clockprofile, which needs dates and times, but the column holds whole "
     "numbers such as '2' (line 2); leave the column out of meta_overrides or give it Wholeprofile, "
     "Widewholeprofile, Narrowrealprofile, Widerealprofile or Labelprofile"),
    ("meta_overrides: {b: Flagprofile}",
     "meta_overrides gives the column 'b' to Flagprofile, which needs true and false, but the column holds text "
     "such as 'x' (line 2)"),
    ("meta_overrides: {c: Labelprofile}",
     "meta_overrides gives the column 'c' to Labelprofile, which needs text or whole numbers, but the column holds "
     "numbers such as '1.5' (line 2)"),
    ("genrules: {c: {model_type: Drawgen}}",
     "genrules gives the column 'c' to Drawgen, which draws categories, but the column holds numbers such as "
     "'1.5' (line 2), profiled as a range of values; leave it out of genrules, so that the deep model covers it\n"),
], ids=["Clockprofile on numbers", "Flagprofile on text", "Labelprofile on decimals", "Drawgen on decimals"])
def test_a_configuration_unlike_the_columns_types_is_refused_before_profiling(tmp_path, config, message):
    (tmp_path / "in.csv").write_text("a,b,c\n2,x,1.5\n3,y,2.5\n")
    (tmp_path / "c.yaml").write_text(config + "\n")
    earlier_output(tmp_path / "out")
    before = tree(tmp_path)
    done = run_synthesize("in.csv", "out", "-e", "1", "-c", "c.yaml", cwd=tmp_path)
    assert done.returncode == 2 and "Training" not in done.stdout
    assert done.stderr.startswith("usage: synthesize") and done.stderr.count("\n") == 3, done.stderr[-3000:]
    assert "synthesize: error: argument -c/--config: " + message in done.stderr
    assert tree(tmp_path) == before


def test_help_and_refusals_come_before_tensorflow_loads(fresh_python, tmp_path):
    (tmp_path / "in.csv").write_text("name\tage\nAnn\t31\n")
    probe = f"""
import sys
from quillmore3 import shellfront
for argv in (["--help"], [{str(tmp_path / "in.csv")!r}, {str(tmp_path / "out")!r}]):
    sys.argv = ["synthesize", *argv]
    try:
        shellfront.synthesize()
    except SystemExit as done:
        print("status", done.code)
print("loaded", sorted(m for m in ("tensorflow", "keras", "quillmore3.api") if m in sys.modules))
"""
    out = fresh_python(probe)
    assert "status 0" in out and "status 2" in out and "loaded []" in out, out


@pytest.mark.serial
@pytest.mark.subprocess
def test_help_and_refusals_take_at_most_two_seconds(tmp_path):
    (tmp_path / "in.csv").write_text("a,b\n1,x\r\n")
    for argv in (["--help"], ["in.csv", "out"]):
        started = time.monotonic()
        done = run_synthesize(*argv, cwd=tmp_path)
        assert time.monotonic() - started < 2.0 and done.returncode in (0, 2), done.stderr


@pytest.mark.subprocess
def test_a_stop_signal_to_the_process_group_is_one_line(tmp_path):
    # `timeout`, Ctrl-C in a terminal and job schedulers signal the whole process group; Spark's
    # JVM and its Python workers must not print their own tracebacks then.
    work, temporary = tmp_path / "work", tmp_path / "tmp"
    work.mkdir(), temporary.mkdir()
    small_table(work / "in.csv", rows=200)
    earlier_output(work / "out")
    before = tree(work)
    args, env = command_line("in.csv", "out", "-e", "400", "-bs", "16")
    env["TMPDIR"] = str(temporary)
    with open(tmp_path / "stderr", "w+") as err:
        process = subprocess.Popen(args, cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=err,
                                   start_new_session=True)
        try:
            # The input's link stands once Spark runs; give it a moment to be at work.
            deadline = time.monotonic() + 300
            while not list(temporary.glob("synthesize-input-*")):
                assert process.poll() is None and time.monotonic() < deadline
                time.sleep(0.05)
            time.sleep(3)
            os.killpg(process.pid, signal.SIGTERM)
            assert process.wait(timeout=120) == 143
        finally:
            process.kill()
        err.seek(0)
        assert_one_line(err.read(), "synthesize: error: stopped by SIGTERM; nothing was written")
    assert tree(work) == before
    assert not list(temporary.glob("synthesize-*"))
