// quillmore3.shellfront: the command `synthesize`, which turns a CSV file into a synthetic CSV
// file of the same table through a local Spark session.
//
// Everything a user can get wrong (counts, the configuration, the input file and its contents,
// the output path) is refused before Spark starts: the input is read once (csv_scan.hpp), in
// bounded memory, so that Spark reads only a well-formed file, and is told how to read each
// column so that its values come back as written. The input names one file literally,
// whatever characters its path holds; the output is written beside its target and moved into
// place only when complete, and it replaces nothing but an output this command marked as its own.
// A failure later on ends the run with one line naming its cause, never a traceback.
#include "quillmore3/checks.hpp"
#include "quillmore3/compat.hpp"
#include "quillmore3/csv_scan.hpp"
#include "quillmore3/glue.hpp"
#include "quillmore3/scopes.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using qm::csv::ColumnValues;
using qm::csv::CsvFault;
using qm::csv::CsvScan;

// Training loads TensorFlow, which takes seconds: it is loaded only once the command line, the
// configuration and the input have passed their checks.
const qm::Uses uses{
    qm::Use("quillmore3.api", {"train", "generate"}).on_first_use(),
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

// The file by which the command knows an output folder as its own, and its whole text. Spark's
// writer leaves no file of this name, and no earlier version of the command wrote one.
const char* own_mark = "_SYNTHESIZED";
const char* own_mark_text =
    "This folder was written by the command synthesize, which replaces it when asked to write "
    "to the same path again.\n";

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

// Spark's log configuration for the command's session: none, so neither the start-up notes nor
// the warnings of a local session reach the user, nor the stack traces of its errors; a failure
// reaches the command as an exception, which it reports in one line. A level of the Python
// gateway's own keeps Spark from announcing the default level it would otherwise pick for PySpark.
const char* quiet_log_configuration =
    "rootLogger.level = off\n"
    "rootLogger.appenderRef.stderr.ref = console\n"
    "appender.console.type = Console\n"
    "appender.console.name = console\n"
    "appender.console.target = SYSTEM_ERR\n"
    "appender.console.layout.type = PatternLayout\n"
    "appender.console.layout.pattern = %d{yy/MM/dd HH:mm:ss} %p %c{1}: %m%n%ex\n"
    "logger.gateway.name = org.apache.spark.api.python.PythonGatewayServer\n"
    "logger.gateway.level = off\n";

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
        std::optional<long long> most;
        std::string meaning;
    };
    const Count counts[] = {
        {"-n", "n", 0, qm::kMaxSampleRows,
         qm::format("the number of rows must be 0 (as many as the input) or more, up to {}",
                    qm::kMaxSampleRows)},
        {"-e", "e", 1, std::nullopt, "the number of epochs must be 1 or more"},
        {"-bs", "bs", 1, std::nullopt, "the batch size must be 1 or more"},
    };
    for (const Count& count : counts) {
        py::object value = args.attr(count.attribute);
        if (value.is_none() || (py::bool_(value >= py::int_(count.least)) &&
                                (!count.most || py::bool_(value <= py::int_(*count.most)))))
            continue;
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

// Training spread over several workers splits every batch evenly between them, each share at
// least a few rows; a batch size that cannot be so split is refused before anything runs.
void refuse_batches_that_cannot_be_split(py::object parser, py::object config) {
    py::object settings = config.attr("hyperparameters");
    py::int_ workers = settings.attr("num_workers"), batch = settings.attr("batch_size");
    if (workers <= py::int_(1)) return;
    py::int_ share = batch.attr("__floordiv__")(workers);
    if (!batch.attr("__mod__")(workers).equal(py::int_(0)))
        parser.attr("error")(qm::format(
            "the batch size {} cannot be split evenly between the {} workers of "
            "hyperparameters.num_workers; choose a batch size (-bs or hyperparameters.batch_size) "
            "that is a multiple of {} and at least {}",
            batch, workers, workers, workers * py::int_(qm::kMinBatchPerWorker)));
    if (share < py::int_(qm::kMinBatchPerWorker))
        parser.attr("error")(qm::format(
            "the batch size {} gives each of the {} workers of hyperparameters.num_workers {} "
            "row{} of a batch, fewer than the {} a worker needs; choose a batch size (-bs or "
            "hyperparameters.batch_size) of at least {} that is a multiple of {}",
            batch, workers, share, share.equal(py::int_(1)) ? "" : "s", qm::kMinBatchPerWorker,
            workers * py::int_(qm::kMinBatchPerWorker), workers));
}

// The training settings the input's size rules out. Rows are dealt to the workers in turn, so
// each needs one at least. Every column gives at least one feature of 4 bytes to each row of a
// batch: a batch size whose share of one worker cannot be held even so is refused once the
// columns are known (training checks the real width again once the models are built).
void refuse_settings_unlike_input(py::object parser, py::object config, long long rows,
                                  std::size_t columns) {
    py::object settings = config.attr("hyperparameters");
    py::int_ workers = settings.attr("num_workers");
    if (workers > py::int_(rows)) {
        // The most workers, up to one per row, that also split the batch as the split check wants.
        long long batch = settings.attr("batch_size").cast<long long>(), fitting = 1;
        for (long long n = std::min<long long>(rows, batch / qm::kMinBatchPerWorker); n > 1; --n)
            if (batch % n == 0) {
                fitting = n;
                break;
            }
        parser.attr("error")(qm::format(
            "the input's {} row{} cannot give each of the {} workers of "
            "hyperparameters.num_workers a row to train on; train with at most {} worker{}{}",
            rows, rows == 1 ? "" : "s", workers, rows, rows == 1 ? "" : "s",
            fitting == rows
                ? ""
                : qm::format(", and as many as split the batch size {} evenly into shares of at "
                             "least {} rows: at most {} here",
                             batch, qm::kMinBatchPerWorker, fitting)));
    }
    py::int_ share = settings.attr("batch_size").attr("__floordiv__")(workers);
    long long most = qm::kMaxBatchBytes / (4 * static_cast<long long>(std::max<std::size_t>(columns, 1)));
    if (share <= py::int_(most)) return;
    parser.attr("error")(qm::format(
        "the batch size {} is too large: one worker's batch of {} rows of {} columns takes more "
        "than the {} bytes one batch may hold; choose a batch size (-bs or "
        "hyperparameters.batch_size) of at most {} per worker{}",
        settings.attr("batch_size"), share, columns, qm::kMaxBatchBytes, most,
        workers.equal(py::int_(1))
            ? std::string()
            : qm::format(", in all a multiple of {} of at most {}", workers,
                         workers * py::int_(most))));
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

// A path as the operating system takes it (`os.fsencode`).
std::string encoded(py::handle path) {
    return os_module().attr("fsencode")(path).cast<std::string>();
}

// Whether `folder` carries the command's mark: a plain file of that name holding its text.
bool carries_own_mark(py::object folder) {
    py::object mark = folder.attr("joinpath")(own_mark);
    if (py::bool_(mark.attr("is_symlink")()) || !py::bool_(mark.attr("is_file")())) return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(encoded(mark).c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return false;
    std::string expected = own_mark_text, found(expected.size() + 1, '\0');
    found.resize(std::fread(found.data(), 1, found.size(), file.get()));
    return found == expected;
}

// The names in `folder`; with `only_foreign`, those the command and Spark's writer did not
// leave there.
std::vector<std::string> entries(py::object folder, bool only_foreign) {
    std::vector<std::string> names;
    for (py::handle entry : os_module().attr("scandir")(folder)) {
        std::string name = py::str(entry.attr("name")).cast<std::string>();
        bool plain_file = py::bool_(entry.attr("is_file")("follow_symlinks"_a = false));
        bool own = plain_file && (is_written_by_spark(name) || name == own_mark);
        if (!only_foreign || !own) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Up to three of `names`, in their order, and how many more there are.
std::string listed(const std::vector<std::string>& names) {
    py::list shown;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) shown.append(names[i]);
    std::string text = py::str(", ").attr("join")(shown).cast<std::string>();
    if (names.size() > 3) text += qm::format(" and {} more", names.size() - 3);
    return text;
}

const char* how_to_proceed = "Choose another output path or remove it yourself.";

// What stands at `folder`'s `_SYNTHESIZED` when it is not the command's mark, in words; empty
// when nothing does.
std::string foreign_mark(py::object folder) {
    py::object mark = folder.attr("joinpath")(own_mark);
    if (py::bool_(mark.attr("is_symlink")()))
        return qm::format("a symbolic link named {}", own_mark);
    if (!py::bool_(mark.attr("exists")())) return "";
    if (py::bool_(mark.attr("is_dir")())) return qm::format("a folder named {}", own_mark);
    if (!py::bool_(mark.attr("is_file")()))
        return qm::format("an entry named {} that is no plain file", own_mark);
    if (!py::bool_(os_module().attr("access")(mark, os_module().attr("R_OK"))))
        return qm::format("a file {} that cannot be read", own_mark);
    return qm::format("a file {} of other text than synthesize writes there", own_mark);
}

// What stands at `target` may be replaced: nothing, or a folder carrying the command's mark and
// holding nothing else but what Spark's CSV writer leaves there. Otherwise the message says why
// not. A folder without the mark is refused whatever it holds: part files alone do not tell an
// earlier output from a user's table kept in pieces.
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
    if (!carries_own_mark(target)) {
        std::vector<std::string> names = entries(target, false);
        if (names.empty()) return "";  // an empty folder holds nothing to lose
        std::string mark = foreign_mark(target);
        if (!mark.empty())
            return qm::format("the output folder {} holds {}, so synthesize did not write it: its "
                              "own {} is a file of one sentence it leaves in every folder it "
                              "writes, and it replaces only a folder it wrote before. {}",
                              shown, mark, own_mark, how_to_proceed);
        return qm::format("the output folder {} holds {}, and lacks the file {} that synthesize "
                          "leaves in every folder it writes; it replaces only a folder it wrote "
                          "before. {}",
                          shown, listed(names), own_mark, how_to_proceed);
    }
    std::vector<std::string> foreign = entries(target, true);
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

// How to drop the `commas` that end every line of the input: for a file of "\n" line ends, a
// command that writes the mended copy beside it, leaving the file as it is (and none when
// something stands at the copy's path already, or when a quoted value spans lines: a line of it
// ending in a comma would lose that comma).
std::string trailing_commas_way_out(py::object args, std::size_t commas, const CsvScan& scan) {
    std::string way = commas == 1 ? "remove the comma at the end of each line"
                                  : qm::format("remove the {} commas at the end of each line", commas);
    py::object given = args.attr("in_file");
    py::object mended = given.attr("with_name")(py::str(given.attr("stem")) + py::str("_mended") +
                                                py::str(given.attr("suffix")));
    if (scan.line_end != "\n" || scan.breaks_in_quotes || py::bool_(mended.attr("is_symlink")()) ||
        py::bool_(mended.attr("exists")()))
        return way;
    py::object quote = py::module_::import("shlex").attr("quote");
    return qm::format("{}, e.g. sed 's/{}$//' {} > {}", way, std::string(commas, ','),
                      quote(py::str(given)), quote(py::str(mended)));
}

// The input's contents, read once before Spark starts: a malformed file is refused naming the
// line (and the column where there is one) with exit status 2, as one line on standard error.
CsvScan well_formed_input(py::object parser, py::object args, py::object input) {
    py::object shown = py::str(args.attr("in_file"));
    auto refuse = [&](const std::string& what) {
        parser.attr("exit")(2, qm::format("synthesize: error: {}{}\n", shown, what));
    };
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(encoded(input).c_str(), "rb"),
                                                         &std::fclose);
    if (!file) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, input.ptr());
        throw py::error_already_set();
    }
    CsvScan scan = qm::csv::scan_csv(file.get(), [] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
    if (std::ferror(file.get())) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, input.ptr());
        throw py::error_already_set();
    }
    if (scan.fault) {
        const CsvFault& fault = *scan.fault;
        std::string where = qm::format(", line {}", fault.line);
        if (fault.column > 0 && fault.column <= scan.header.size() &&
            scan.columns.size() == scan.header.size())
            where += qm::format(", column {} ({})", fault.column,
                                py::str(scan.header[fault.column - 1]));
        else if (fault.column > 0)
            where += qm::format(", column {}", fault.column);
        refuse(where + ": " + fault.what);
    }
    if (scan.blank) refuse(" holds no header row: the file is empty or blank");
    if (scan.rows == 0) refuse(" holds a header row but no rows to learn from");

    // The header row comes back as it stands only when its names are unique and not empty:
    // Spark renames the others, and matches names without regard to letter case.
    auto nameless = [&](std::size_t i) {
        return py::str(py::str(scan.header[i]).attr("strip")()).cast<std::string>().empty();
    };
    // Last columns with neither a name nor a value: every line ends in a comma (or several).
    std::size_t named = scan.header.size();
    while (named > 1 && nameless(named - 1) && !scan.columns[named - 1].any) --named;
    std::vector<std::string> faults;
    py::dict first_of;
    bool saved_index = false, case_only = false;
    for (std::size_t i = 0; i < named; ++i) {
        py::str name(scan.header[i]);
        if (nameless(i)) {
            saved_index = i == 0 && scan.columns[0].any && scan.columns[0].counts_from_zero;
            faults.push_back(qm::format("column {} has no name{}", i + 1,
                                        saved_index ? " and numbers the rows 0, 1, 2, ..." : ""));
            continue;
        }
        py::object key = name.attr("casefold")();
        if (first_of.contains(key)) {
            std::size_t first = first_of[key].cast<std::size_t>();
            case_only = case_only || scan.header[i] != scan.header[first];
            faults.push_back(qm::format("column {} {!r} repeats column {} {!r}", i + 1, name,
                                        first + 1, py::str(scan.header[first])));
        } else {
            first_of[key] = i;
        }
    }
    std::vector<std::string> ways_out;
    if (!faults.empty())
        ways_out.push_back(
            saved_index && faults.size() == 1
                ? "it looks like the row index a table was saved with: save the table without its "
                  "index, or delete the first column"
                : std::string("the header row needs a name of its own for each column") +
                      (case_only ? " (names that differ only in letter case count as the same)" : ""));
    if (named < scan.header.size()) {
        std::size_t commas = scan.header.size() - named;
        faults.push_back(
            commas == 1 ? qm::format("every line ends in a comma, which makes an empty column {} "
                                     "with no name",
                                     named + 1)
                        : qm::format("every line ends in {} commas, which make empty columns {} "
                                     "to {} with no name",
                                     commas, named + 1, scan.header.size()));
        ways_out.push_back(trailing_commas_way_out(args, commas, scan));
    }
    if (!faults.empty()) {
        py::list shown_faults, shown_ways;
        for (const std::string& fault : faults) shown_faults.append(fault);
        for (const std::string& way : ways_out) shown_ways.append(way);
        refuse(qm::format(", line 1: {}; {}", py::str("; ").attr("join")(shown_faults),
                          py::str("; ").attr("join")(shown_ways)));
    }
    // Spark quotes column names with backticks, so a name holding one cannot be queried.
    for (std::size_t i = 0; i < scan.header.size(); ++i)
        if (scan.header[i].find('`') != std::string::npos)
            refuse(qm::format(", line 1, column {} ({}): a column name cannot hold a backtick (`); "
                              "rename the column",
                              i + 1, py::str(scan.header[i])));
    for (std::size_t i = 0; i < scan.columns.size(); ++i) {
        const ColumnValues& column = scan.columns[i];
        py::str name(scan.header[i]);
        if (!column.any)
            refuse(qm::format(", column {} ({}): the column holds no value on any line, so there "
                              "is nothing to learn from it; delete the column or fill it in",
                              i + 1, name));
        if (column.kept_as_text()) continue;
        if (column.nan_only)
            refuse(qm::format(", column {} ({}): the column holds nothing but NaN, which is read as "
                              "a missing cell, so there is nothing to learn from it; delete the "
                              "column or fill it in",
                              i + 1, name));
        // A column of numbers Spark would read as floating-point, with an infinite one.
        if (column.numeric && column.infinite)
            refuse(qm::format(", line {}, column {} ({}): {} is an infinite number, which a "
                              "column of numbers cannot hold; write a finite number, or leave "
                              "the cell empty for a missing value",
                              column.infinite.line, i + 1, name, py::str(column.infinite.value)));
    }
    return scan;
}

// Every column the configuration names must be one of the input's, and a column numbered by
// `Tallygen` must hold whole numbers; both are known from the header and the values already read.
void refuse_configuration_unlike_input(py::object parser, py::object args, py::object config,
                                       const CsvScan& scan) {
    py::object shown = py::str(args.attr("in_file"));
    for (const char* section : {"meta_overrides", "genrules"}) {
        for (py::handle key : config.attr(section)) {
            if (scan.column(py::str(key).cast<std::string>())) continue;
            parser.attr("error")(qm::format(
                "argument -c/--config: {} names the column {!r}, which the input file {} does not "
                "have (its columns: {})",
                section, key, shown, listed(scan.header)));
        }
    }
    for (py::handle pair : config.attr("genrules").attr("items")()) {
        py::tuple key_rule = py::reinterpret_borrow<py::tuple>(pair);
        if (py::str(key_rule[1].attr("model_type")).cast<std::string>() != "Tallygen") continue;
        const ColumnValues& column = *scan.column(py::str(key_rule[0]).cast<std::string>());
        std::string holds;
        if (!column.whole)
            holds = qm::format("line {} holds {!r} there", column.not_whole.line,
                               py::str(column.not_whole.value));
        else if (const qm::csv::Seen* text = column.kept_as_text())
            holds = qm::format("line {} holds {!r} there, which keeps the column as text",
                               text->line, py::str(text->value));
        else if (!column.any)
            holds = "the column holds no values";
        else if (column.missing_line > 0)
            holds = qm::format("line {} leaves it empty, and Tallygen gives back no missing cells",
                               column.missing_line);
        if (holds.empty()) continue;
        parser.attr("error")(qm::format(
            "argument -c/--config: genrules gives the column {!r} to Tallygen, which numbers a "
            "column of whole numbers, but {}",
            key_rule[0], holds));
    }
}

// ---------------------------------------------------------------------------------------------
// Spark

template <typename Names>
bool among(const Names& names, const std::string& name) {
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char* n) { return name == n; });
}

const char* const kTimeTypes[] = {"TimestampType", "TimestampNTZType", "DateType"};

// How the command has Spark read a column.
enum class Reading {
    inferred,     // as Spark infers it
    text,         // as text: its values come back as written
    time_of_day,  // as text, then as times of one fixed day
};

// A column keeps the type Spark infers unless its values would not come back as written: one
// value can keep it as text (a ZIP code "02134", a phone number "+4930...", " 12 " with its
// spaces, digits of another script, a whole number beyond 64 bits), and so do dates and times of
// no one shape that the command writes back (a zone by name, a fraction beyond microseconds,
// fields of mixed widths). Times of day, which Spark would date to the day it reads them, are
// read as times of 1970-01-01, the same on every run.
Reading reading_of(const ColumnValues& column, const std::string& inferred) {
    if (column.kept_as_text()) return Reading::text;
    if (!among(kTimeTypes, inferred)) return Reading::inferred;
    if (!column.time_shape.fits()) return Reading::text;
    return column.time_shape.time_of_day() ? Reading::time_of_day : Reading::inferred;
}

py::object column_named(py::handle name) {
    return py::module_::import("pyspark.sql.functions").attr("col")(py::str("`") + name + py::str("`"));
}

// The input as Spark reads it, with the types it infers, except for the columns `reading_of`
// reads otherwise.
py::object read_csv(py::object spark, py::object path, const CsvScan& scan) {
    // RFC 4180: quoted fields may hold line breaks and doubled quotes. Empty fields are missing
    // cells; any other text, "NA" included, is a value. Given the file's line end, Spark keeps
    // the line breaks inside quotes as they are, "\r\n" and a "\r" alone included.
    auto reader = [&] {
        return spark.attr("read")
            .attr("option")("header", "true")
            .attr("option")("delimiter", ",")
            .attr("option")("inferschema", "true")
            .attr("option")("multiLine", "true")
            .attr("option")("lineSep", scan.line_end)
            .attr("option")("quote", "\"")
            .attr("option")("escape", "\"")
            .attr("option")("encoding", "UTF-8")
            .attr("format")("csv");
    };
    py::object df = reader().attr("load")(py::str(path));
    py::module_ types = py::module_::import("pyspark.sql.types");
    py::list fields;
    std::vector<Reading> readings;
    for (py::handle field : df.attr("schema").attr("fields")) {
        py::object inferred = field.attr("dataType");
        readings.push_back(reading_of(scan.columns[readings.size()], qm::type_name(inferred)));
        py::object type = readings.back() == Reading::inferred ? inferred : types.attr("StringType")();
        fields.append(types.attr("StructField")(field.attr("name"), type, true));
    }
    auto any = [&](Reading reading) {
        return std::find(readings.begin(), readings.end(), reading) != readings.end();
    };
    if (any(Reading::text) || any(Reading::time_of_day))
        df = reader().attr("schema")(types.attr("StructType")(fields)).attr("load")(py::str(path));
    if (!any(Reading::time_of_day)) return df;
    py::module_ F = py::module_::import("pyspark.sql.functions");
    py::list columns;
    std::size_t i = 0;
    for (py::handle name : df.attr("columns")) {
        py::object column = column_named(name);
        if (readings[i++] == Reading::time_of_day)
            column = F.attr("concat")(F.attr("lit")("1970-01-01 "), column)
                         .attr("cast")("timestamp")
                         .attr("alias")(name);
        columns.append(column);
    }
    return df.attr("select")(*columns);
}

// The classes meta_overrides may give a column that need values of one kind, as Spark's types
// name them; the others profile values of any type.
struct MetaNeed {
    const char* meta;
    const char* needs;
    std::vector<const char*> spark_types;
};
const std::vector<const char*> kNumberTypes = {"IntegerType", "LongType", "DoubleType",
                                               "FloatType", "DecimalType"};
const MetaNeed kMetaNeeds[] = {
    {"Clockprofile", "dates and times", {"DateType", "TimestampType", "TimestampNTZType"}},
    {"Wholeprofile", "numbers", kNumberTypes},
    {"Widewholeprofile", "numbers", kNumberTypes},
    {"Narrowrealprofile", "numbers", kNumberTypes},
    {"Widerealprofile", "numbers", kNumberTypes},
    {"Labelprofile", "text or whole numbers", {"StringType", "IntegerType", "LongType"}},
    {"Flagprofile", "true and false", {"BooleanType"}},
};
// The classes that profile a column as categories, and the Spark types profiled so by default.
const char* const kCategoryMetas[] = {"Labelprofile", "Flagprofile", "Fixedprofile"};
const char* const kCategoryTypes[] = {"StringType", "BooleanType"};

// What a column of a Spark type holds, in words.
std::string values_of(const std::string& spark_type) {
    if (spark_type == "IntegerType" || spark_type == "LongType") return "whole numbers";
    if (spark_type == "DoubleType" || spark_type == "FloatType" || spark_type == "DecimalType")
        return "numbers";
    if (spark_type == "BooleanType") return "true and false";
    if (spark_type == "StringType") return "text";
    return "dates and times";
}

// The classes meta_overrides may give a column of a Spark type, as the checks below take them,
// in words: "Clockprofile", "Labelprofile or Wholeprofile". Fixedprofile, which any column of one
// value takes, is not among them.
std::string metas_for(const std::string& spark_type) {
    std::vector<const char*> metas;
    for (const MetaNeed& need : kMetaNeeds)
        if (among(need.spark_types, spark_type)) metas.push_back(need.meta);
    std::string text;
    for (std::size_t i = 0; i < metas.size(); ++i)
        text += (i == 0 ? "" : i + 1 == metas.size() ? " or " : ", ") + std::string(metas[i]);
    return text;
}

// The way out of a meta class the column cannot take: the default profile, or a class it takes.
std::string other_meta(const std::string& spark_type) {
    std::string metas = metas_for(spark_type);
    return "leave the column out of meta_overrides" + (metas.empty() ? "" : " or give it " + metas);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The moment a date or time of the shapes the command reads as times names, as text that two
// values share exactly when they name the same moment ("2023-05-08 10:00" and
// "2023-05-08 10:00:00.0"; "10:00+01:00" and "09:00Z"); none for any other text.
std::optional<std::string> moment(const std::string& v) {
    std::size_t i = 0;
    auto number = [&](std::size_t least, std::size_t most, long long& into) {
        std::size_t start = i;
        into = 0;
        while (i < v.size() && i - start < most && std::isdigit(static_cast<unsigned char>(v[i])))
            into = into * 10 + (v[i++] - '0');
        return i - start >= least;
    };
    auto is = [&](char c) { return i < v.size() && v[i] == c ? (++i, true) : false; };
    long long year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, offset = 0;
    std::string fraction;
    auto time = [&] {
        if (!number(1, 2, hour) || !is(':') || !number(1, 2, minute)) return false;
        if (!is(':')) return true;
        if (!number(1, 2, second)) return false;
        if (!is('.')) return true;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) fraction += v[i++];
        return !fraction.empty();
    };
    if (v.size() > 4 && v[4] == '-') {
        if (!number(4, 4, year) || !is('-') || !number(1, 2, month)) return std::nullopt;
        if (is('-') && !number(1, 2, day)) return std::nullopt;
        if (i < v.size()) {
            if (v[i] != ' ' && v[i] != 'T') return std::nullopt;
            ++i;
            if (!time()) return std::nullopt;
            if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
                long long sign = v[i++] == '-' ? -1 : 1, hours = 0, minutes = 0;
                if (!number(2, 2, hours)) return std::nullopt;
                if (is(':') ? !number(2, 2, minutes) : i < v.size() && !number(2, 2, minutes))
                    return std::nullopt;
                offset = sign * (hours * 3600 + minutes * 60);
            } else {
                is('Z');
            }
        }
    } else if (!time()) {
        return std::nullopt;
    }
    if (i != v.size() || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    long long seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + minute * 60 + second - offset;
    return std::to_string(seconds) + "." + fraction;
}

// The number a value written `text` is, as Java's parser (Spark's) reads it; none when it is none.
// A value too long to be kept whole for messages is taken for a number when its start is one.
std::optional<double> number_in(std::string text) {
    if (ends_with(text, "...")) text.resize(text.size() - 3);
    if (!text.empty() && std::strchr("dDfF", text.back()) != nullptr) text.pop_back();
    char* end = nullptr;
    double number = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return number;
}

// Whether two values written differently may still be read as one: as numbers ("1", "1.0",
// "1e0"), as times ("10:00:00" and "10:00:00.0", "10:00+01:00" and "09:00Z"), or when one is too
// long to have been kept whole.
bool may_read_alike(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::optional<double> x = number_in(a), y = number_in(b);
    if (x && y && (*x == *y || ends_with(a, "...") || ends_with(b, "..."))) return true;
    std::optional<std::string> when_a = moment(a), when_b = moment(b);
    return when_a && when_b && *when_a == *when_b;
}

// The Spark type the command reads a column as, where the values already read tell it for
// certain: text kept as written, whole numbers, dates and times of one shape, true and false,
// other text. None for numbers with a fraction, whose spellings alone may keep them as text.
std::optional<std::string> certain_type(const ColumnValues& column) {
    if (column.kept_as_text()) return "StringType";
    if (column.numeric) return column.whole ? std::optional<std::string>("IntegerType") : std::nullopt;
    if (column.time_shape.fits()) return "TimestampType";
    // `some` holds every distinct value when it holds fewer than it may.
    bool flags = column.some.size() < qm::csv::kSomeValues &&
                 std::all_of(column.some.begin(), column.some.end(), [](const qm::csv::Seen& seen) {
                     return seen.value == "true" || seen.value == "false";
                 });
    return flags ? "BooleanType" : "StringType";
}

// Fixedprofile profiles a column of one value: a column that holds several, as the values already
// read show, is refused before Spark starts, showing them as written. Values that may be read as
// one ("1" and "1.0") count once; profiling decides where these cannot tell.
void refuse_fixed_profile_of_several_values(py::object parser, py::object config,
                                            const CsvScan& scan) {
    for (auto [column, meta_name] : py::dict(config.attr("meta_overrides"))) {
        if (py::str(meta_name).cast<std::string>() != "Fixedprofile") continue;
        const ColumnValues& values = *scan.column(py::str(column).cast<std::string>());
        std::vector<const qm::csv::Seen*> apart;
        for (const qm::csv::Seen& seen : values.some)
            if (std::none_of(apart.begin(), apart.end(), [&](const qm::csv::Seen* other) {
                    // Text kept as written is one value only as one text.
                    return values.kept_as_text() ? seen.value == other->value
                                                 : may_read_alike(seen.value, other->value);
                }))
                apart.push_back(&seen);
        if (apart.size() < 2) continue;
        std::string shown;
        std::size_t count = std::min<std::size_t>(apart.size(), 3);
        for (std::size_t i = 0; i < count; ++i)
            shown += (i == 0 ? "" : i + 1 == count ? " and " : ", ") +
                     qm::format("{!r} (line {})", py::str(apart[i]->value), apart[i]->line);
        std::optional<std::string> type = certain_type(values);
        parser.attr("error")(qm::format(
            "argument -c/--config: meta_overrides gives the column {!r} to Fixedprofile, which "
            "profiles a column of one value, but the column holds several, such as {}; {}",
            column, shown,
            type ? other_meta(*type) : std::string("leave the column out of meta_overrides")));
    }
}

// Whether the configuration fits the columns is known in part only once Spark has inferred their
// types: a meta class for values of another kind, or Drawgen on a column profiled as numbers or
// times, is refused then, before anything is profiled or trained. Every way out a refusal names
// is one these checks take.
void refuse_configuration_unlike_types(py::object parser, py::object config, py::object df,
                                       const CsvScan& scan) {
    py::object schema = df.attr("schema");
    auto type_of = [&](py::handle column) {
        return qm::type_name(schema[py::reinterpret_borrow<py::object>(column)].attr("dataType"));
    };
    auto first_value = [&](py::handle column) {
        const ColumnValues& values = *scan.column(py::str(column).cast<std::string>());
        return qm::format("{!r} (line {})", py::str(values.first.value), values.first.line);
    };
    py::dict overrides = config.attr("meta_overrides");
    for (auto [column, meta_name] : overrides) {
        std::string meta = py::str(meta_name).cast<std::string>();
        std::string type = type_of(column);
        for (const MetaNeed& need : kMetaNeeds) {
            if (meta != need.meta || among(need.spark_types, type)) continue;
            parser.attr("error")(qm::format(
                "argument -c/--config: meta_overrides gives the column {!r} to {}, which needs {}, "
                "but the column holds {} such as {}; {}",
                column, need.meta, need.needs, values_of(type), first_value(column),
                other_meta(type)));
        }
    }
    for (auto [column, rule] : py::dict(config.attr("genrules"))) {
        if (py::str(rule.attr("model_type")).cast<std::string>() != "Drawgen") continue;
        std::string type = type_of(column);
        bool categories = overrides.contains(column)
                              ? among(kCategoryMetas, py::str(overrides[column]).cast<std::string>())
                              : among(kCategoryTypes, type);
        if (categories) continue;
        // Of the classes that profile categories, a column of whole numbers takes Labelprofile;
        // numbers with a fraction and times take none but Fixedprofile, for one value only.
        bool labels = among(std::vector<const char*>{"IntegerType", "LongType"}, type);
        parser.attr("error")(qm::format(
            "argument -c/--config: genrules gives the column {!r} to Drawgen, which draws "
            "categories, but the column holds {} such as {}, profiled as a range of values; leave "
            "it out of genrules, so that the deep model covers it{}",
            column, values_of(type), first_value(column),
            labels ? ", or profile it as categories with meta_overrides (Labelprofile)" : ""));
    }
}

// The synthetic rows with their date-and-time columns turned into text of the input's shape;
// Spark's writer would write them all as "2015-01-01T10:00:00.000Z". The session's clock is UTC:
// a column's one zone offset is added to its times, so that they are written as its wall clock.
py::object times_as_written(py::object df, const CsvScan& scan) {
    py::module_ F = py::module_::import("pyspark.sql.functions");
    py::list columns;
    bool any = false;
    for (py::handle field : df.attr("schema").attr("fields")) {
        py::object name = field.attr("name");
        py::object column = column_named(name);
        const ColumnValues* values = scan.column(name.cast<std::string>());
        if (values && values->time_shape.fits() &&
            among(kTimeTypes, qm::type_name(field.attr("dataType")))) {
            const qm::csv::TimeShape& shape = values->time_shape;
            if (long long offset = shape.offset_seconds())
                column = column + F.attr("expr")(qm::format("make_dt_interval(0, 0, 0, {})", offset));
            column = F.attr("date_format")(column, shape.pattern()).attr("alias")(name);
            any = true;
        }
        columns.append(column);
    }
    return any ? df.attr("select")(*columns) : df;
}

// Writes the synthetic rows into the folder `rows`, quoted as the input is read. Spark's writer
// trims the spaces around values and names unless told not to. A missing cell is written as
// nothing, which in a file of one column makes an empty line, and every reader skips those:
// there it is written "" instead, and where the column has values of white space alone, which
// pandas skips as blank lines unquoted, every field is quoted.
void write_csv(py::object df, py::object rows, const CsvScan& scan) {
    py::dict options("mode"_a = "Overwrite", "header"_a = true, "quote"_a = "\"", "escape"_a = "\"",
                     "ignoreLeadingWhiteSpace"_a = false, "ignoreTrailingWhiteSpace"_a = false);
    py::list names = df.attr("columns");
    if (names.size() == 1) {
        options["nullValue"] = "\"\"";
        const ColumnValues* values = scan.column(py::str(names[0]).cast<std::string>());
        if (!values || values->blank) options["quoteAll"] = true;
    }
    df.attr("write").attr("csv")(py::str(rows), **options);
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
    // Renaming a folder onto an empty one replaces it, and fails should anything have been put
    // into it meanwhile.
    if (!py::bool_(target.attr("exists")()) || entries(target, false).empty()) {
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

// ---------------------------------------------------------------------------------------------
// Java

std::vector<std::string> lines_of(py::handle text);

// A failure that ends the run with one line of its own words and exit status 1.
struct RunFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char* java_way_out =
    "install Java 17 and set JAVA_HOME to its folder (or leave JAVA_HOME unset and put its java "
    "on the PATH)";

// The java Spark's launcher runs: $JAVA_HOME/bin/java when JAVA_HOME is set, else the java on the
// PATH. `where` says which; `missing`, when there is none, why.
struct JavaFound {
    py::object path;
    std::string where, missing;
};

JavaFound java_for_spark() {
    std::string home =
        py::str(os_module().attr("environ").attr("get")("JAVA_HOME", "")).cast<std::string>();
    if (!home.empty()) {
        py::object java = qm::this_module().attr("pathlib").attr("Path")(home).attr("joinpath")("bin", "java");
        if (py::bool_(java.attr("is_file")())) return {java, "of JAVA_HOME", ""};
        return {py::none(), "", qm::format("JAVA_HOME is {}, which holds no bin/java", home)};
    }
    py::object java = py::module_::import("shutil").attr("which")("java");
    if (java.is_none())
        return {java, "", "JAVA_HOME is not set and there is no java on the PATH"};
    return {java, "on the PATH", ""};
}

// Spark's launcher script, given no java that runs, prints its own lines and PySpark a traceback:
// the java it would run is tried first (`java -version` takes a few hundredths of a second). A
// spark-env.sh of Spark's configuration may set JAVA_HOME for the launcher: then it decides.
void require_java() {
    py::module_ os = os_module();
    py::object environ = os.attr("environ");
    py::object spark_home = environ.attr("get")("SPARK_HOME");
    if (spark_home.is_none())
        spark_home = os.attr("path").attr("dirname")(py::module_::import("pyspark").attr("__file__"));
    py::object conf_dir = environ.attr("get")(
        "SPARK_CONF_DIR", os.attr("path").attr("join")(spark_home, "conf"));
    if (py::bool_(os.attr("path").attr("isfile")(os.attr("path").attr("join")(conf_dir, "spark-env.sh"))))
        return;
    JavaFound java = java_for_spark();
    if (java.path.is_none())
        throw RunFailure(qm::format("Spark needs Java 17, but {}; {}", java.missing, java_way_out));
    py::module_ subprocess = py::module_::import("subprocess");
    std::string fault;
    try {
        py::object done = subprocess.attr("run")(
            py::make_tuple(java.path, "-version"), "stdin"_a = subprocess.attr("DEVNULL"),
            "capture_output"_a = true, "timeout"_a = 60);
        py::bytes said = done.attr("stderr").attr("__add__")(done.attr("stdout"));
        std::vector<std::string> lines = lines_of(said.attr("decode")("utf-8", "replace"));
        if (done.attr("returncode").cast<int>() == 0) {
            // "version \"17.0.15\"", or "1.7.0_80" for Java 7, older than any Spark runs on.
            py::object found = py::module_::import("re").attr("search")(
                "version \"(?:1\\.)?(\\d+)", py::str("\n").attr("join")(lines));
            if (found.is_none() || py::int_(found.attr("group")(1)) >= py::int_(8)) return;
            fault = qm::format("is Java {}, older than any Spark runs on", found.attr("group")(1));
        } else {
            fault = qm::format("ends with status {} when asked its version{}", done.attr("returncode"),
                           lines.empty() ? std::string() : qm::format(" ({!r})", lines.front()));
        }
    } catch (py::error_already_set& error) {
        if (error.matches(subprocess.attr("TimeoutExpired")))
            fault = "gives no answer within a minute when asked its version";
        else if (error.matches(PyExc_OSError))
            fault = qm::format("cannot be run ({})", error.value().attr("strerror"));
        else
            throw;
    }
    throw RunFailure(qm::format("Spark needs Java 17, but the java {} ({}) {}; {}",
                                java.where, py::str(java.path), fault, java_way_out));
}

// Starts Spark's session; its JVM ending before it answers is told as a missing Java, in one line.
py::object start_session(py::object conf) {
    try {
        // A stop signal sent to the command's process group (Ctrl-C in a terminal, `timeout`, a
        // job scheduler) must reach this process alone, which stops Spark in order: the JVM and
        // its Python workers, killed mid-call, would each print their tracebacks.
        qm::compat::start_spark_gateway_apart(conf);
        return qm::this_module().attr("SparkSession").attr("builder").attr("config")("conf"_a = conf)
            .attr("getOrCreate")();
    } catch (py::error_already_set& error) {
        py::object value = error.value();
        if (!py::hasattr(value, "getErrorClass") ||
            py::str(value.attr("getErrorClass")()).cast<std::string>() != "JAVA_GATEWAY_EXITED")
            throw;
        JavaFound java = java_for_spark();
        throw RunFailure(
            java.path.is_none()
                ? qm::format("Spark's Java process ended before it started: Spark needs Java 17, "
                             "but {}; {}",
                             java.missing, java_way_out)
                : qm::format("Spark's Java process ended before it started: Spark needs Java 17, "
                             "and runs the java {} ({}); {}",
                             java.where, py::str(java.path), java_way_out));
    }
}

// ---------------------------------------------------------------------------------------------
// Signals and failures

// The signal that stopped the run, if one did.
int stopping_signal = 0;

// Ctrl-C and SIGTERM (what `timeout`, `kill` and job schedulers send) both end the run by
// KeyboardInterrupt, so that it unwinds and removes what it made. The handler calls nothing of
// Spark: a Py4J call made while the interrupted one waits for its answer fails, and stopping the
// session cancels the running jobs anyway.
void on_stop_signal(int signal_number, py::object) {
    stopping_signal = signal_number;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

// Py4J reports an interrupted call with its traceback through the root logger; the run's own
// line says it was stopped.
bool not_py4js_interruption(py::object record) {
    return !starts_with(py::str(record.attr("getMessage")()).cast<std::string>(),
                        "KeyboardInterrupt while sending command");
}

// Holds `on_stop_signal` as the handler of SIGINT and SIGTERM for its lifetime, then puts back the
// ones before.
class StopSignals {
public:
    StopSignals()
        : signal_(py::module_::import("signal")),
          root_logger_(py::module_::import("logging").attr("getLogger")()),
          filter_(py::cpp_function(&not_py4js_interruption)) {
        py::cpp_function handler(&on_stop_signal);
        for (const char* name : {"SIGINT", "SIGTERM"})
            previous_.emplace_back(signal_.attr(name),
                                   signal_.attr("signal")(signal_.attr(name), handler));
        root_logger_.attr("addFilter")(filter_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals() {
        try {
            root_logger_.attr("removeFilter")(filter_);
            for (auto& [number, handler] : previous_) signal_.attr("signal")(number, handler);
        } catch (...) {
        }
    }

private:
    py::module_ signal_;
    py::object root_logger_, filter_;
    std::vector<std::pair<py::object, py::object>> previous_;
};

// The lines of `text` that hold something, stripped.
std::vector<std::string> lines_of(py::handle text) {
    std::vector<std::string> lines;
    for (py::handle line : py::str(text).attr("splitlines")()) {
        std::string stripped = py::str(line.attr("strip")()).cast<std::string>();
        if (!stripped.empty()) lines.push_back(stripped);
    }
    return lines;
}

// Shows each warning raised while it lives as one line of the command's own, "synthesize:
// warning: ...", not as Python's "<file>:<line>: UserWarning: ..." naming a place no user can
// find; a warning of a batch larger than the table says which option sets the batch.
class WarningsAsLines {
public:
    WarningsAsLines()
        : warnings_(py::module_::import("warnings")), previous_(warnings_.attr("showwarning")) {
        warnings_.attr("showwarning") =
            py::cpp_function(&show, py::arg("message"), py::arg("category"), py::arg("filename"),
                             py::arg("lineno"), py::arg("file") = py::none(),
                             py::arg("line") = py::none());
    }
    WarningsAsLines(const WarningsAsLines&) = delete;
    WarningsAsLines& operator=(const WarningsAsLines&) = delete;
    ~WarningsAsLines() {
        try {
            warnings_.attr("showwarning") = previous_;
        } catch (...) {
        }
    }

private:
    static void show(py::object message, py::object, py::object, py::object, py::object, py::object) {
        std::string text;
        for (const std::string& line : lines_of(message)) text += (text.empty() ? "" : " ") + line;
        if (starts_with(text, "Batch size (")) text += " The option -bs sets the batch size.";
        py::object stderr_ = py::module_::import("sys").attr("stderr");
        stderr_.attr("write")("synthesize: warning: " + text + "\n");
        stderr_.attr("flush")();
    }

    py::module_ warnings_;
    py::object previous_;
};

// One line naming what ended a run: for an error of Spark's JVM its innermost cause, whose first
// line names it (or, for a Python task's traceback, whose last line does); for any other error its
// type and message.
std::string one_line(py::error_already_set& error) {
    py::object value = error.value();
    if (py::hasattr(value, "java_exception")) {
        try {
            py::object cause = value.attr("java_exception");
            while (!cause.attr("getCause")().is_none()) cause = cause.attr("getCause")();
            std::vector<std::string> lines = lines_of(cause.attr("toString")());
            if (!lines.empty()) {
                bool traceback = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                    return starts_with(l, "Traceback (most recent call last)");
                });
                return traceback ? lines.back() : lines.front();
            }
        } catch (py::error_already_set&) {
            // The JVM is gone (it took the signal too): the Python side's message must do.
        }
    }
    std::vector<std::string> lines = lines_of(value);
    std::string text = qm::type_name(value);
    for (const std::string& line : lines) text += (&line == &lines.front() ? ": " : " ") + line;
    return text;
}

// Runs the command; `written` turns true once the synthetic rows stand at the output path.
void run(py::object parser, py::object args, bool& written) {
    py::module_ m = qm::this_module();
    py::object config;
    try {
        config = get_config(args);
    } catch (py::error_already_set& error) {
        if (!error.matches(m.attr("ConfigError"))) throw;
        parser.attr("error")(qm::format("argument -c/--config: {}", py::str(error.value())));
    }
    refuse_batches_that_cannot_be_split(parser, config);
    py::object input = readable_input(parser, args);
    py::object target = replaceable_output(parser, args);
    CsvScan scan = well_formed_input(parser, args, input);
    refuse_configuration_unlike_input(parser, args, config, scan);
    refuse_fixed_profile_of_several_values(parser, config, scan);
    refuse_settings_unlike_input(parser, config, scan.rows, scan.header.size());
    require_java();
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
        py::object conf = qm::import_from("pyspark", "SparkConf")();
        conf.attr("setMaster")(qm::format("local[{}]", slots));
        conf.attr("setAppName")("quillmore3-on-Spark-CLI");
        conf.attr("set")("spark.ui.showConsoleProgress", "false");
        // Times without a zone are the file's wall clock: Spark reads and writes them in UTC,
        // which has no daylight-saving gaps, whatever the machine's time zone.
        conf.attr("set")("spark.sql.session.timeZone", "UTC");
        conf.attr("set")("spark.driver.extraJavaOptions",
                         qm::format("\"-Dlog4j2.configurationFile={}\" -Duser.timezone=UTC", log_file));
        session = start_session(conf);
    }
    StopSignals over_sparks_own;  // PySpark's Ctrl-C handler calls into the JVM
    OwnFolder input_folder, staging;
    // `with session as spark:` — leaving it stops the session, also when a step fails; the
    // staging folder goes only after that, once the session has stopped writing into it.
    qm::within(session, [&](py::object spark) {
        spark.attr("sparkContext").attr("setLogLevel")("OFF");
        py::object df = read_csv(spark, plain_path_to(input, input_folder), scan);
        refuse_configuration_unlike_types(parser, config, df, scan);
        py::object synth = qm::used("train")(df, config);
        py::object df_synth =
            times_as_written(qm::used("generate")(synth, config, "spark"_a = spark), scan);
        // Written beside the target (same file system, so the move is a rename) under a hidden
        // name of its own.
        py::object folder = target.attr("parent");
        folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        staging.hold(m.attr("pathlib").attr("Path")(py::module_::import("tempfile").attr("mkdtemp")(
            "prefix"_a = ".synthesize-", "dir"_a = folder)));
        py::object rows = staging.path().attr("joinpath")("rows");
        write_csv(df_synth, rows, scan);
        rows.attr("joinpath")(own_mark).attr("write_text")(own_mark_text, "encoding"_a = "utf-8");
        move_into_place(rows, target, staging.path());
        written = true;
    });
}

// A run refused before Spark starts exits with the parser's status 2; one that fails later with
// 1, and one stopped by Ctrl-C or SIGTERM with 128 and the signal's number. Either way stderr gets
// one line, not a traceback.
void synthesize() {
    py::object parser = make_parser();
    py::object args = parse_args();
    StopSignals stop_signals;
    WarningsAsLines warnings_as_lines;
    stopping_signal = 0;
    bool written = false;
    std::string message;
    int status = 1;
    try {
        run(parser, args, written);
        return;
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_SystemExit)) throw;
        if (stopping_signal != 0 || error.matches(PyExc_KeyboardInterrupt)) {
            int number = stopping_signal != 0 ? stopping_signal : SIGINT;
            status = 128 + number;
            message = qm::format(
                "stopped by {}; {}", number == SIGTERM ? "SIGTERM" : "Ctrl-C",
                written ? "the synthetic rows had been written"
                        : "nothing was written, and the output path holds what it held before");
        } else {
            message = one_line(error);
        }
    } catch (const std::exception& error) {
        message = error.what();
    }
    py::module_ sys = py::module_::import("sys");
    sys.attr("stderr").attr("write")("synthesize: error: " + message + "\n");
    sys.attr("stderr").attr("flush")();
    sys.attr("exit")(status);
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
