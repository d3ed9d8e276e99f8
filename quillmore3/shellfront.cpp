// quillmore3.shellfront: the command `synthesize`, which turns a CSV file into a synthetic CSV
// file of the same table through a local Spark session.
//
// Everything a user can get wrong (counts, the configuration, the input file, the output path)
// is refused with the parser's usage error before Spark starts. The input names one file
// literally, whatever characters its path holds; the output is written beside its target and moved into place only when complete,
// and it replaces nothing but an earlier output of this command.
#include "quillmore3/glue.hpp"
#include "quillmore3/scopes.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const qm::Uses uses{
    {"quillmore3.api", {"train", "generate"}},
    {"quillmore3.schema", {"SynthesizerConfig", "read_and_validate_config", "ConfigError"}},
};

py::module_ os_module() { return py::module_::import("os"); }

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names Spark's CSV writer leaves in its output folder: part files (uncompressed CSV), the
// success marker and the checksum files of both. A user's `part-notes.txt` is none of them.
bool is_written_by_spark(const std::string& name) {
    auto is_output = [](const std::string& n) {
        return n == "_SUCCESS" || (starts_with(n, "part-") && ends_with(n, ".csv"));
    };
    if (is_output(name)) return true;
    return name.size() > 5 && name[0] == '.' && ends_with(name, ".crc") &&
           is_output(name.substr(1, name.size() - 5));
}

// Spark's log configuration for the command's session: errors only, so neither the start-up
// notes nor the warnings of a local session reach the user. A level of the Python gateway's own
// keeps Spark from announcing the default level it would otherwise pick for PySpark.
const char* quiet_log_configuration =
    "rootLogger.level = error\n"
    "rootLogger.appenderRef.stderr.ref = console\n"
    "appender.console.type = Console\n"
    "appender.console.name = console\n"
    "appender.console.target = SYSTEM_ERR\n"
    "appender.console.layout.type = PatternLayout\n"
    "appender.console.layout.pattern = %d{yy/MM/dd HH:mm:ss} %p %c{1}: %m%n%ex\n"
    "logger.gateway.name = org.apache.spark.api.python.PythonGatewayServer\n"
    "logger.gateway.level = error\n";

// A folder this command made for its own use, removed with everything in it when the scope
// ends, however it ends. Removal never raises: it must not hide the error that ends a run.
class OwnFolder {
public:
    OwnFolder() = default;
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;
    ~OwnFolder() { remove(); }

    void hold(py::object path) { path_ = std::move(path); }
    const py::object& path() const { return path_; }
    void remove() {
        if (!path_) return;
        try {
            py::module_::import("shutil").attr("rmtree")(path_, "ignore_errors"_a = true);
        } catch (...) {
        }
        path_ = py::object();
    }

private:
    py::object path_;
};

// ---------------------------------------------------------------------------------------------
// The command line

py::object make_parser() {
    py::module_ m = qm::this_module();
    py::object Path = m.attr("pathlib").attr("Path");
    py::object integer = py::module_::import("builtins").attr("int");
    py::object parser = m.attr("argparse").attr("ArgumentParser")(
        "prog"_a = "synthesize", "description"_a = "Create a synthetic copy of a given csv file.");
    parser.attr("add_argument")("in_file", "metavar"_a = "file", "type"_a = Path,
                                "help"_a = "The path to the target file.");
    parser.attr("add_argument")("out_file", "type"_a = Path,
                                "help"_a = "The destination path for the quillmore data");
    parser.attr("add_argument")(
        "-n", "metavar"_a = "N", "type"_a = integer,
        "help"_a = "The number of rows to synthesize. (default: The same number as the original data)");
    parser.attr("add_argument")(
        "-e", "metavar"_a = "epochs", "type"_a = integer,
        "help"_a = "The number of training epochs. (default: Use the training schedule instead)");
    parser.attr("add_argument")("-bs", "metavar"_a = "batch_size", "type"_a = integer,
                                "help"_a = "The batch size used during training. (default: 1024)");
    parser.attr("add_argument")("-c", "--config", "metavar"_a = "config.yaml", "dest"_a = "config",
                                "type"_a = Path, "help"_a = "Path to an optional yaml config file.");
    return parser;
}

// `-n 0` asks for as many rows as the input has; epochs and batch size start at 1.
void refuse_counts_out_of_range(py::object parser, py::object args) {
    struct Count {
        const char* option;
        const char* attribute;
        long long least;
        const char* meaning;
    };
    const Count counts[] = {
        {"-n", "n", 0, "the number of rows must be 0 (as many as the input) or more"},
        {"-e", "e", 1, "the number of epochs must be 1 or more"},
        {"-bs", "bs", 1, "the batch size must be 1 or more"},
    };
    for (const Count& count : counts) {
        py::object value = args.attr(count.attribute);
        if (value.is_none() || py::bool_(value >= py::int_(count.least))) continue;
        parser.attr("error")(
            qm::format("argument {}: invalid value {}: {}", count.option, value, count.meaning));
    }
}

// An output that is the input, or a folder holding it, would lose the input. Paths are compared
// with links and ".." resolved, as the file system sees them.
void refuse_output_holding_input(py::object parser, py::object args) {
    py::object input = args.attr("in_file").attr("resolve")();
    py::object output = args.attr("out_file").attr("resolve")();
    bool is_input = output.equal(input);
    bool holds_input = py::bool_(input.attr("parents").attr("__contains__")(output));
    if (!is_input && !holds_input) return;
    parser.attr("error")(qm::format(
        "the output path {} {}; writing the synthetic rows there would delete it. Choose an "
        "output path outside the input.",
        py::str(args.attr("out_file")),
        is_input ? qm::format("is the input file {}", py::str(args.attr("in_file")))
                 : qm::format("is a folder holding the input file {}",
                              py::str(args.attr("in_file")))));
}

py::object parse_args() {
    py::object parser = make_parser();
    py::object args = parser.attr("parse_args")();
    refuse_counts_out_of_range(parser, args);
    refuse_output_holding_input(parser, args);
    return args;
}

// The configuration file's values, with every option given on the command line laid over them;
// a given 0 counts as given.
py::object get_config(py::object args) {
    py::object config = qm::this_module().attr("read_and_validate_config")(args.attr("config"));
    if (!args.attr("e").is_none()) config.attr("hyperparameters").attr("epochs") = args.attr("e");
    if (!args.attr("bs").is_none())
        config.attr("hyperparameters").attr("batch_size") = args.attr("bs");
    if (!args.attr("n").is_none()) config.attr("generate").attr("num_rows") = args.attr("n");
    return config;
}

// ---------------------------------------------------------------------------------------------
// The input and the output, checked before Spark starts

// The input's path: one existing, readable file, links resolved.
py::object readable_input(py::object parser, py::object args) {
    py::object given = args.attr("in_file");
    if (!py::bool_(given.attr("exists")()))
        parser.attr("error")(qm::format("argument file: the input file {} does not exist", py::str(given)));
    if (!py::bool_(given.attr("is_file")()))
        parser.attr("error")(qm::format("argument file: the input path {} is not a file", py::str(given)));
    if (!py::bool_(os_module().attr("access")(given, os_module().attr("R_OK"))))
        parser.attr("error")(qm::format("argument file: the input file {} cannot be read", py::str(given)));
    return given.attr("resolve")();
}

// Spark expands glob patterns in the paths it reads, in places twice, and takes the text before
// a ':' for a URI scheme: it would read other files than `input`, or none. So it reads `input`
// through a link of a plain name in a folder of the system's temporary folder, held by `folder`.
py::object plain_path_to(py::object input, OwnFolder& folder) {
    py::object Path = qm::this_module().attr("pathlib").attr("Path");
    folder.hold(Path(py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "synthesize-input-")));
    py::object link = folder.path().attr("joinpath")("input.csv");
    link.attr("symlink_to")(input);
    return link;
}

// Names in `folder` that Spark's CSV writer did not leave there; empty for an earlier output.
std::vector<std::string> foreign_entries(py::object folder) {
    std::vector<std::string> foreign;
    for (py::handle entry : os_module().attr("scandir")(folder)) {
        std::string name = py::str(entry.attr("name")).cast<std::string>();
        bool plain_file = py::bool_(entry.attr("is_file")("follow_symlinks"_a = false));
        if (!plain_file || !is_written_by_spark(name)) foreign.push_back(name);
    }
    return foreign;
}

std::string listed(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    py::list shown;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) shown.append(names[i]);
    std::string text = py::str(", ").attr("join")(shown).cast<std::string>();
    if (names.size() > 3) text += qm::format(" and {} more", names.size() - 3);
    return text;
}

const char* how_to_proceed = "Choose another output path or remove it yourself.";

// What stands at `target` may be replaced: nothing, or a folder holding only what Spark's CSV
// writer leaves there (an earlier output of this command). Otherwise the message says why not.
std::string why_not_replaceable(py::object target, py::object shown) {
    if (py::bool_(target.attr("is_symlink")()))
        return qm::format("the output path {} is a symbolic link; synthesize replaces only a "
                          "folder it wrote before. {}",
                          shown, how_to_proceed);
    if (!py::bool_(target.attr("exists")())) return "";
    if (!py::bool_(target.attr("is_dir")()))
        return qm::format("the output path {} is an existing file; synthesize replaces only a "
                          "folder it wrote before. {}",
                          shown, how_to_proceed);
    std::vector<std::string> foreign = foreign_entries(target);
    if (foreign.empty()) return "";
    return qm::format("the output folder {} holds {}, which synthesize did not write; it "
                      "replaces only a folder it wrote before. {}",
                      shown, listed(foreign), how_to_proceed);
}

// The output's path with its folder's links resolved (the output itself is what gets replaced,
// so a link there is not followed), checked to be replaceable and its folder writable.
py::object replaceable_output(py::object parser, py::object args) {
    py::object given = args.attr("out_file");
    py::object absolute = given.attr("absolute")();
    std::string name = py::str(absolute.attr("name")).cast<std::string>();
    py::object target = (name.empty() || name == "..")
                            ? absolute.attr("resolve")()
                            : absolute.attr("parent").attr("resolve")().attr("joinpath")(name);
    if (py::str(target.attr("name")).cast<std::string>().empty())
        parser.attr("error")(qm::format("argument out_file: {} cannot be replaced by a folder. {}",
                                        py::str(given), how_to_proceed));
    std::string refusal = why_not_replaceable(target, py::str(given));
    if (!refusal.empty()) parser.attr("error")("argument out_file: " + refusal);
    // The nearest folder that exists must take new entries; missing folders below it are made.
    py::object folder = target.attr("parent");
    while (!py::bool_(folder.attr("exists")())) folder = folder.attr("parent");
    if (!py::bool_(folder.attr("is_dir")()))
        parser.attr("error")(qm::format("argument out_file: the output path {} lies below {}, "
                                        "which is not a folder",
                                        py::str(given), py::str(folder)));
    py::module_ os = os_module();
    if (!py::bool_(os.attr("access")(folder, py::int_(os.attr("W_OK")) | py::int_(os.attr("X_OK")))))
        parser.attr("error")(
            qm::format("argument out_file: the folder {} cannot be written to", py::str(folder)));
    return target;
}

// ---------------------------------------------------------------------------------------------
// Spark

py::object read_csv(py::object spark, py::object path) {
    // RFC 4180: quoted fields may hold line breaks and doubled quotes. Empty fields are missing
    // cells; any other text, "NA" included, is a value.
    return spark.attr("read")
        .attr("option")("header", "true")
        .attr("option")("delimiter", ",")
        .attr("option")("inferschema", "true")
        .attr("option")("multiLine", "true")
        .attr("option")("quote", "\"")
        .attr("option")("escape", "\"")
        .attr("option")("encoding", "UTF-8")
        .attr("format")("csv")
        .attr("load")(py::str(path));
}

// A path as the operating system takes it (`os.fsencode`).
std::string encoded(py::handle path) {
    return os_module().attr("fsencode")(path).cast<std::string>();
}

// Renames `source` to `destination`, raising OSError naming `from` and `to` when it fails.
void rename_or_raise(const std::string& source, const std::string& destination,
                     py::handle from, py::handle to) {
    if (std::rename(source.c_str(), destination.c_str()) != 0) {
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, from.ptr(), to.ptr());
        throw py::error_already_set();
    }
}

// The finished rows take the target's place: an earlier output is moved aside into the staging
// folder first and moved back should the second rename fail, so the target always holds the
// earlier output or the new one. Every path is encoded before the first rename, so no Python
// runs between the renames and no signal lands there.
void move_into_place(py::object rows, py::object target, py::object staging) {
    std::string refusal = why_not_replaceable(target, py::str(target));
    if (!refusal.empty())
        qm::raise(PyExc_FileExistsError,
                  "the output path changed while synthesize ran, so the synthetic rows were not "
                  "written: " + refusal);
    py::object earlier = staging.attr("joinpath")("earlier");
    std::string rows_path = encoded(rows), target_path = encoded(target),
                earlier_path = encoded(earlier);
    if (!py::bool_(target.attr("exists")())) {
        rename_or_raise(rows_path, target_path, rows, target);
        return;
    }
    rename_or_raise(target_path, earlier_path, target, earlier);
    try {
        rename_or_raise(rows_path, target_path, rows, target);
    } catch (py::error_already_set&) {
        std::rename(earlier_path.c_str(), target_path.c_str());
        throw;
    }
}

void synthesize() {
    py::module_ m = qm::this_module();
    py::object parser = make_parser();
    py::object args = parse_args();
    py::object config;
    try {
        config = get_config(args);
    } catch (py::error_already_set& error) {
        if (!error.matches(m.attr("ConfigError"))) throw;
        parser.attr("error")(qm::format("argument -c/--config: {}", py::str(error.value())));
    }
    py::object input = readable_input(parser, args);
    py::object target = replaceable_output(parser, args);

    // Spark's Python workers run the code that profiles the table; they must be this very
    // interpreter, which finds the package, unless the caller chose one.
    py::module_ os = os_module();
    os.attr("environ").attr("setdefault")("PYSPARK_PYTHON",
                                          py::module_::import("sys").attr("executable"));
    // Training over several workers runs one barrier task per worker: the session needs a
    // task slot for each.
    py::object workers = config.attr("hyperparameters").attr("num_workers");
    long long slots = std::max<long long>(1, workers.cast<long long>());
    py::object session;
    {
        py::module_ tempfile = py::module_::import("tempfile");
        OwnFolder log_folder;  // in the system's temporary folder, never the user's
        log_folder.hold(tempfile.attr("mkdtemp")("prefix"_a = "synthesize-log4j2-"));
        py::object log_file =
            m.attr("pathlib").attr("Path")(log_folder.path()).attr("joinpath")("log4j2.properties");
        log_file.attr("write_text")(quiet_log_configuration, "encoding"_a = "utf-8");
        session = m.attr("SparkSession")
                      .attr("builder")
                      .attr("master")(qm::format("local[{}]", slots))
                      .attr("appName")("quillmore3-on-Spark-CLI")
                      .attr("config")("spark.ui.showConsoleProgress", "false")
                      .attr("config")("spark.driver.extraJavaOptions",
                                      qm::format("\"-Dlog4j2.configurationFile={}\"", log_file))
                      .attr("getOrCreate")();
    }
    OwnFolder input_folder, staging;
    // `with session as spark:` — leaving it stops the session, also when a step fails; the
    // staging folder goes only after that, once the session has stopped writing into it.
    qm::within(session, [&](py::object spark) {
        spark.attr("sparkContext").attr("setLogLevel")("ERROR");
        py::object df = read_csv(spark, plain_path_to(input, input_folder));
        py::object synth = m.attr("train")(df, config);
        py::object df_synth = m.attr("generate")(synth, config, "spark"_a = spark);
        // Written beside the target (same file system, so the move is a rename) under a hidden
        // name of its own.
        py::object folder = target.attr("parent");
        folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        staging.hold(m.attr("pathlib").attr("Path")(py::module_::import("tempfile").attr("mkdtemp")(
            "prefix"_a = ".synthesize-", "dir"_a = folder)));
        py::object rows = staging.path().attr("joinpath")("rows");
        df_synth.attr("write").attr("csv")(py::str(rows), "mode"_a = "Overwrite", "header"_a = true,
                                           "quote"_a = "\"", "escape"_a = "\"");
        move_into_place(rows, target, staging.path());
    });
}

}  // namespace

PYBIND11_MODULE(shellfront, m) {
    uses.fill(m);
    m.doc() = "The command line: a synthetic copy of a CSV file.";
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("pathlib") = py::module_::import("pathlib");
    m.attr("SparkSession") = qm::import_from("pyspark.sql", "SparkSession");
    uses.bind(m);

    qm::def_function(m, "parse_args", "", py::cpp_function(&parse_args)).attr("__doc__") =
        "The parsed command line of the running process.";
    qm::def_function(m, "synthesize", "", py::cpp_function(&synthesize)).attr("__doc__") =
        "Runs the command: reads the CSV file, trains on it and writes the synthetic CSV file.";
    qm::def_function(m, "get_config", "args", py::cpp_function(&get_config)).attr("__doc__") =
        "The configuration file's settings with the command line's options laid over them.";
    // The installed console script calls `main`.
    m.attr("main") = m.attr("synthesize");
}
