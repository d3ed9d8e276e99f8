"""Every refusal of `synthesize` below is one line naming its problem, and the way out it names,
followed as written, gives a run the command accepts."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest
import yaml

from test_shellfront import MARK_TEXT, command_line, earlier_output, tree, written_rows

pytestmark = pytest.mark.subprocess

SMALL = "hyperparameters: {steps_per_epoch: 1}\n"


def table(rows=40):
    """Dates, whole numbers and text, in the columns id, day, n, name."""
    lines = ["id,day,n,name"] + [f"{i},2023-05-{10 + i % 19},{i % 5 + 1},{'ab'[i % 2]}" for i in range(rows)]
    return ("\n".join(lines) + "\n").encode()


def java_home():
    """The folder of the Java that Spark runs here."""
    if os.environ.get("JAVA_HOME"):
        return os.environ["JAVA_HOME"]
    return str(pathlib.Path(shutil.which("java")).resolve().parent.parent)


def fake_java(folder, script):
    (folder / "bin").mkdir(parents=True)
    (folder / "bin" / "java").write_text("#!/bin/sh\n" + script)
    (folder / "bin" / "java").chmod(0o755)


def synthesize(tmp_path, *argv, env=()):
    """The command in `tmp_path` with `env` laid over the user's environment (None unsets)."""
    args, environment = command_line(*argv)
    for name, value in dict(env).items():
        environment.pop(name, None)
        if value is not None:
            environment[name] = value.format(tmp=tmp_path)
    return subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, env=environment, timeout=600)


# Ways of following the advice: each takes the case's folder and the refusal's words, and gives the
# command line and environment of the run that follows it.
def config_as_advised(tmp_path, message):
    """The configuration changed as the message says: the first class it names for the column, or
    Labelprofile where it says to profile it as categories, or the column out of genrules."""
    column = re.search(r"the column '([^']*)'", message)[1]
    config = yaml.safe_load((tmp_path / "c.yaml").read_text())
    named = re.search(r"or give it (\w+)", message)
    if named:
        config.setdefault("meta_overrides", {})[column] = named[1]
    elif message.endswith("or profile it as categories with meta_overrides (Labelprofile)"):
        config.setdefault("meta_overrides", {})[column] = "Labelprofile"
    else:
        assert "leave it out of genrules" in message, message
        del config["genrules"][column]
    (tmp_path / "c.yaml").write_text(yaml.safe_dump(config))
    return ("in.csv", "out"), {}


def sed_as_advised(tmp_path, message):
    command = message.split("e.g. ", 1)[1]
    subprocess.run(command, shell=True, cwd=tmp_path, check=True)
    return (command.rsplit("> ", 1)[1], "out"), {}


def commas_removed(tmp_path, message):
    assert message.endswith("remove the comma at the end of each line")
    data = (tmp_path / "in.csv").read_bytes()
    (tmp_path / "in.csv").write_bytes(data.replace(b",\r\n", b"\r\n"))
    return ("in.csv", "out"), {}


def other_output(tmp_path, message):
    assert message.endswith("Choose another output path or remove it yourself.")
    return ("in.csv", "elsewhere"), {}


def batch_as_advised(tmp_path, message):
    batch = re.search(r"a multiple of \d+ and at least (\d+)$|of at least (\d+) that is a multiple of|"
                      r"in all a multiple of \d+ of at most (\d+)$", message)
    return ("in.csv", "out", "-bs", next(filter(None, batch.groups()))), {}


def workers_as_advised(tmp_path, message):
    workers = re.search(r"at most (\d+) here$", message)[1]
    config = yaml.safe_load((tmp_path / "c.yaml").read_text())
    config["hyperparameters"]["num_workers"] = int(workers)
    (tmp_path / "c.yaml").write_text(yaml.safe_dump(config))
    return ("in.csv", "out", "-bs", "32"), {}


def java_as_advised(tmp_path, message):
    assert "set JAVA_HOME to its folder" in message
    return ("in.csv", "out"), {"JAVA_HOME": java_home()}


NO_JAVA = "Spark needs Java 17, but {}; install Java 17 and set JAVA_HOME to its folder (or leave JAVA_HOME unset " \
          "and put its java on the PATH)"

# id: (input, configuration, options, environment, status, the refusal after "synthesize: error: ",
#      how its advice is followed, how the run that follows it must end: "trained", or "checked", for
#      advice that the checks before Spark starts judge: such a run is stopped where the Java it
#      is given holds none).
CASES = {
    # Advice for a column of dates is advice the command takes for dates.
    "Drawgen on dates": (
        table(), "genrules: {day: {model_type: Drawgen}}", (), {}, 2,
        "argument -c/--config: genrules gives the column 'day' to Drawgen, which draws categories, but the column "
        "holds dates and times such as '2023-05-10' (line 2), profiled as a range of values; leave it out of "
        "genrules, so that the deep model covers it",
        config_as_advised, "trained"),
    "Drawgen on whole numbers": (
        table(), "genrules: {n: {model_type: Drawgen}}", (), {}, 2,
        "argument -c/--config: genrules gives the column 'n' to Drawgen, which draws categories, but the column holds "
        "whole numbers such as '1' (line 2), profiled as a range of values; leave it out of genrules, so that the "
        "deep model covers it, or profile it as categories with meta_overrides (Labelprofile)",
        config_as_advised, "trained"),
    "Fixedprofile on dates": (
        table(), "meta_overrides: {day: Fixedprofile}", (), {}, 2,
        "argument -c/--config: meta_overrides gives the column 'day' to Fixedprofile, which profiles a column of one "
        "value, but the column holds several, such as '2023-05-10' (line 2), '2023-05-11' (line 3) and "
        "'2023-05-12' (line 4); leave the column out of meta_overrides or give it Clockprofile",
        config_as_advised, "trained"),
    "Clockprofile on whole numbers": (
        table(), "meta_overrides: {n: Clockprofile}", (), {}, 2,
        "argument -c/--config: meta_overrides gives the column 'n' to Clockprofile, which needs dates and times, but "
        "the column holds whole numbers such as '1' (line 2); leave the column out of meta_overrides or give it "
        "Wholeprofile, Widewholeprofile, Narrowrealprofile, Widerealprofile or Labelprofile",
        config_as_advised, "trained"),
    # One number written alike ("1", "1.0") is one value; text is told apart as written.
    "Fixedprofile on text": (
        b"id,code,flag\n1,1,x\n2,1.0,X\n3,1e0,x\n", "meta_overrides: {code: Fixedprofile, flag: Fixedprofile}",
        (), {}, 2,
        "argument -c/--config: meta_overrides gives the column 'flag' to Fixedprofile, which profiles a column of one "
        "value, but the column holds several, such as 'x' (line 2) and 'X' (line 3); leave the column out of "
        "meta_overrides or give it Labelprofile",
        None, None),
    # The trailing comma is named, with a way to remove it; letter case is mentioned where it matters.
    "a comma ending every line": (
        b"id,name,\n1,Ann,\n2,Bob,\n3,Eve,\n", "", (), {}, 2,
        "in.csv, line 1: every line ends in a comma, which makes an empty column 3 with no name; remove the comma at "
        "the end of each line, e.g. sed 's/,$//' in.csv > in_mended.csv",
        sed_as_advised, "checked"),
    "a comma ending every line of CR LF": (
        b"id,name,\r\n1,Ann,\r\n2,Bob,\r\n", "", (), {}, 2,
        "in.csv, line 1: every line ends in a comma, which makes an empty column 3 with no name; remove the comma at "
        "the end of each line",
        commas_removed, "checked"),
    "a comma ending every line and a value spanning lines": (
        # A line of the quoted value ends in a comma too, which a sed of every line's end would drop.
        b'id,note,\n1,"a,\nb",\n2,c,\n', "", (), {}, 2,
        "in.csv, line 1: every line ends in a comma, which makes an empty column 3 with no name; remove the comma at "
        "the end of each line",
        None, None),
    "two commas and a clash of letter case": (
        b"Name,name,,\n1,Ann,,\n", "", (), {}, 2,
        "in.csv, line 1: column 2 'name' repeats column 1 'Name'; every line ends in 2 commas, which make empty "
        "columns 3 to 4 with no name; the header row needs a name of its own for each column (names that differ "
        "only in letter case count as the same); remove the 2 commas at the end of each line, e.g. "
        "sed 's/,,$//' in.csv > in_mended.csv",
        None, None),
    "a name given twice": (
        b"id,id,name\n1,2,Ann\n", "", (), {}, 2,
        "in.csv, line 1: column 2 'id' repeats column 1 'id'; the header row needs a name of its own for each column",
        None, None),
    # A _SYNTHESIZED the command did not write is named as such.
    "a mark of other text": (
        table(), "", (), {}, 2,
        "argument out_file: the output folder out holds a file _SYNTHESIZED of other text than synthesize writes "
        "there, so synthesize did not write it: its own _SYNTHESIZED is a file of one sentence it leaves in every "
        "folder it writes, and it replaces only a folder it wrote before. Choose another output path or remove it "
        "yourself.",
        other_output, "checked"),
    "a mark that is a folder": (
        table(), "", (), {}, 2,
        "argument out_file: the output folder out holds a folder named _SYNTHESIZED, so synthesize did not write it: "
        "its own _SYNTHESIZED is a file of one sentence it leaves in every folder it writes, and it replaces only a "
        "folder it wrote before. Choose another output path or remove it yourself.",
        other_output, "checked"),
    # Advice on workers and batches that the next check would refuse in turn.
    "a batch that splits unevenly": (
        table(), "hyperparameters: {num_workers: 3, steps_per_epoch: 1}", ("-bs", "2"), {}, 2,
        "the batch size 2 cannot be split evenly between the 3 workers of "
        "hyperparameters.num_workers; choose a batch size (-bs or hyperparameters.batch_size) that is a multiple of "
        "3 and at least 24",
        batch_as_advised, "checked"),
    "a batch too small to share": (
        table(), "hyperparameters: {num_workers: 2, steps_per_epoch: 1}", ("-bs", "2"), {}, 2,
        "the batch size 2 gives each of the 2 workers of hyperparameters.num_workers 1 row of a batch, fewer than "
        "the 8 a worker needs; choose a batch size (-bs or hyperparameters.batch_size) of at least 16 that is a "
        "multiple of 2",
        batch_as_advised, "checked"),
    "a batch beyond memory": (
        table(), "hyperparameters: {num_workers: 2, steps_per_epoch: 1}", ("-bs", "600000000"), {}, 2,
        "the batch size 600000000 is too large: one worker's batch of 300000000 rows of 4 columns takes more than "
        "the 2147483648 bytes one batch may hold; choose a batch size (-bs or hyperparameters.batch_size) of at "
        "most 134217728 per worker, in all a multiple of 2 of at most 268435456",
        batch_as_advised, "checked"),
    "more workers than rows": (
        b"a,b\n1,x\n2,y\n3,z\n", "hyperparameters: {num_workers: 4, steps_per_epoch: 1}", ("-bs", "32"), {}, 2,
        "the input's 3 rows cannot give each of the 4 workers of hyperparameters.num_workers a row to train on; train "
        "with at most 3 workers, and as many as split the batch size 32 evenly into shares of at least 8 rows: at "
        "most 2 here",
        workers_as_advised, "checked"),
    # A missing or broken Java: one line naming Java 17 and JAVA_HOME, before Spark starts.
    "JAVA_HOME at no Java": (
        table(), "", (), {"JAVA_HOME": "{tmp}/nowhere"}, 1,
        NO_JAVA.format("JAVA_HOME is {tmp}/nowhere, which holds no bin/java"),
        java_as_advised, "trained"),
    "no java on the PATH": (
        table(), "", (), {"JAVA_HOME": None, "PATH": "{tmp}/bin"}, 1,
        NO_JAVA.format("JAVA_HOME is not set and there is no java on the PATH"),
        None, None),
    "a java that fails": (
        table(), "", (), {"JAVA_HOME": "{tmp}/jdk"}, 1,
        NO_JAVA.format("the java of JAVA_HOME ({tmp}/jdk/bin/java) ends with status 3 when asked its version "
                       "('Error: no runtime')"),
        None, None),
    "a java that cannot run": (
        table(), "", (), {"JAVA_HOME": "{tmp}/jdk"}, 1,
        NO_JAVA.format("the java of JAVA_HOME ({tmp}/jdk/bin/java) cannot be run (Permission denied)"),
        None, None),
    "a java older than Spark": (
        table(), "", (), {"JAVA_HOME": "{tmp}/jdk"}, 1,
        NO_JAVA.format("the java of JAVA_HOME ({tmp}/jdk/bin/java) is Java 7, older than any Spark runs on"),
        None, None),
}


def prepare(tmp_path, case):
    """Whatever besides the input and the configuration the case stands on."""
    if case.startswith("a mark"):
        earlier_output(tmp_path / "out", marked=False)
        if case == "a mark of other text":
            (tmp_path / "out" / "_SYNTHESIZED").write_text("mine\n")
        else:
            (tmp_path / "out" / "_SYNTHESIZED").mkdir()
            (tmp_path / "out" / "_SYNTHESIZED" / "notes.txt").write_text(MARK_TEXT)
    elif case == "no java on the PATH":
        (tmp_path / "bin").mkdir()
    elif case == "a java that fails":
        fake_java(tmp_path / "jdk", "echo 'Error: no runtime' >&2\nexit 3\n")
    elif case == "a java that cannot run":
        fake_java(tmp_path / "jdk", "exit 0\n")
        (tmp_path / "jdk" / "bin" / "java").chmod(0o644)
    elif case == "a java older than Spark":
        fake_java(tmp_path / "jdk", "echo 'java version \"1.7.0_80\"' >&2\n")


@pytest.mark.parametrize("case", CASES)
def test_a_refusal_names_the_problem_and_its_advice_works(tmp_path, case):
    data, config, options, env, status, message, follow, ending = CASES[case]
    (tmp_path / "in.csv").write_bytes(data)
    (tmp_path / "c.yaml").write_text(("" if "hyperparameters" in config else SMALL) + config + "\n")
    prepare(tmp_path, case)
    message = message.replace("{tmp}", str(tmp_path))
    before = tree(tmp_path)

    done = synthesize(tmp_path, "in.csv", "out", "-e", "1", "-c", "c.yaml", *options, env=env)
    assert done.returncode == status, done.stderr[-3000:]
    lines = done.stderr.splitlines()
    # One line of words; a usage error has the parser's usage lines above it.
    assert lines[-1] == "synthesize: error: " + message, lines[-1]
    assert len(lines) == 1 or done.stderr.startswith("usage: synthesize") and len(lines) == 3, done.stderr
    assert "Training" not in done.stdout
    assert tree(tmp_path) == before  # nothing written, nothing taken away
    if follow is None:
        return

    argv, follow_env = follow(tmp_path, message)
    if ending == "checked":
        # Past every check made before Spark starts, a Java that holds none stops the run.
        follow_env = {"JAVA_HOME": "{tmp}/no-java"}
    again = synthesize(tmp_path, *argv, "-e", "1", "-c", "c.yaml", env={**env, **follow_env})
    if ending == "checked":
        assert again.returncode == 1 and again.stderr == "synthesize: error: " + NO_JAVA.format(
            f"JAVA_HOME is {tmp_path}/no-java, which holds no bin/java") + "\n", again.stderr[-3000:]
        return
    assert again.returncode == 0, again.stdout[-3000:] + again.stderr[-3000:]
    header, records = written_rows(tmp_path / argv[1])
    assert header == data.decode().splitlines()[0].split(",") and len(records) == len(data.splitlines()) - 1
    if "day" in header:  # dates come back as dates
        assert all(re.fullmatch(r"2023-05-\d\d", record[header.index("day")]) for record in records)


def test_a_java_that_fails_once_spark_starts_is_one_line(tmp_path):
    # A java that gives its version but cannot start Spark: PySpark's error is told in the
    # command's words (the launcher script may have said its own before).
    (tmp_path / "in.csv").write_bytes(table())
    fake_java(tmp_path / "jdk", f'if [ "$1" = -version ]; then exec "{java_home()}/bin/java" -version; fi\nexit 1\n')
    done = synthesize(tmp_path, "in.csv", "out", "-e", "1", env={"JAVA_HOME": "{tmp}/jdk"})
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        f"synthesize: error: Spark's Java process ended before it started: Spark needs Java 17, and runs the java of "
        f"JAVA_HOME ({tmp_path}/jdk/bin/java); install Java 17 and set JAVA_HOME to its folder (or leave JAVA_HOME "
        "unset and put its java on the PATH)")
    assert "Traceback" not in done.stderr and "JAVA_GATEWAY_EXITED" not in done.stderr
    assert not (tmp_path / "out").exists()
