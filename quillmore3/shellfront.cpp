// quillmore3.shellfront: the command `synthesize`, which turns a CSV file into a synthetic CSV
// file of the same table through a local Spark session.
#include "quillmore3/glue.hpp"

namespace {

py::module_ self_module() { return py::module_::import("quillmore3.shellfront"); }

// Spark's writer empties the output path before it writes, so an output that is the input, or a
// folder holding it, would delete the input. Such a path is refused with the parser's usage
// error before anything runs. Paths are compared with links and ".." resolved.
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
    py::module_ m = self_module();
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
    py::object args = parser.attr("parse_args")();
    refuse_output_holding_input(parser, args);
    return args;
}

// The configuration file's values, with every option given on the command line laid over them;
// a given 0 counts as given.
py::object get_config(py::object args) {
    py::object config = self_module().attr("read_and_validate_config")(args.attr("config"));
    if (!args.attr("e").is_none()) config.attr("hyperparameters").attr("epochs") = args.attr("e");
    if (!args.attr("bs").is_none())
        config.attr("hyperparameters").attr("batch_size") = args.attr("bs");
    if (!args.attr("n").is_none()) config.attr("generate").attr("num_rows") = args.attr("n");
    return config;
}

py::object read_csv(py::object spark, py::object path) {
    return spark.attr("read")
        .attr("option")("header", "true")
        .attr("option")("delimiter", ",")
        .attr("option")("inferschema", "true")
        .attr("format")("csv")
        .attr("load")(py::str(path.attr("absolute")()));
}

void synthesize() {
    py::module_ m = self_module();
    py::object args = parse_args();
    py::object config = get_config(args);
    // Spark's Python workers run the code that profiles the table; they must be this very
    // interpreter, which finds the package, unless the caller chose one.
    py::module_ os = py::module_::import("os");
    os.attr("environ").attr("setdefault")("PYSPARK_PYTHON",
                                          py::module_::import("sys").attr("executable"));
    py::object session = m.attr("SparkSession")
                             .attr("builder")
                             .attr("master")("local[1]")
                             .attr("appName")("quillmore3-on-Spark-CLI")
                             .attr("getOrCreate")();
    // `with session:` — leaving the context stops the session, also when a step fails.
    py::object spark = session.attr("__enter__")();
    try {
        py::object df = read_csv(spark, args.attr("in_file"));
        py::object synth = m.attr("train")(df, config);
        py::object df_synth = m.attr("generate")(synth, config, "spark"_a = spark);
        df_synth.attr("write").attr("csv")(py::str(args.attr("out_file").attr("absolute")()),
                                           "mode"_a = "Overwrite", "header"_a = true);
    } catch (py::error_already_set& error) {
        session.attr("__exit__")(error.type(), error.value(), error.trace());
        throw;
    } catch (...) {
        session.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    session.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace

PYBIND11_MODULE(shellfront, m) {
    m.doc() = "The command line: a synthetic copy of a CSV file.";
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("pathlib") = py::module_::import("pathlib");
    m.attr("SparkSession") = qm::import_from("pyspark.sql", "SparkSession");
    m.attr("train") = qm::import_from("quillmore3.api", "train");
    m.attr("generate") = qm::import_from("quillmore3.api", "generate");
    m.attr("SynthesizerConfig") = qm::import_from("quillmore3.schema", "SynthesizerConfig");
    m.attr("read_and_validate_config") =
        qm::import_from("quillmore3.schema", "read_and_validate_config");

    qm::def_function(m, "parse_args", "", py::cpp_function(&parse_args)).attr("__doc__") =
        "The parsed command line of the running process.";
    qm::def_function(m, "synthesize", "", py::cpp_function(&synthesize)).attr("__doc__") =
        "Runs the command: reads the CSV file, trains on it and writes the synthetic CSV file.";
    qm::def_function(m, "get_config", "args", py::cpp_function(&get_config)).attr("__doc__") =
        "The configuration file's settings with the command line's options laid over them.";
    // The installed console script calls `main`.
    m.attr("main") = m.attr("synthesize");
}
