// quillmore3.model.clustercoach: training of a model over the tasks of one Spark barrier stage.
//
// The driver ships the model's class and configuration, never the model. Every task rebuilds the
// model under TensorFlow's multi-worker mirrored strategy, trains it on its own partition of the
// table, and the first task (the chief) sends back its weights and training history, which the
// driver loads into the caller's model.
#include "quillmore3/blockrows.hpp"
#include "quillmore3/checks.hpp"
#include "quillmore3/compat.hpp"
#include "quillmore3/scopes.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Loaded with the trainer: the Spark interface, and the warnings set-up its tasks run.
const qm::Uses uses{
    {"quillmore3.tablefeed.tablefeeds.clusterfeed", {"Clusterfeed"}},
    qm::Use("quillmore3.utils.alerttools").as("alerttools"),
};

// ---------------------------------------------------------------------------------------------
// Endpoints and row counts

// Splits a Spark task address "host:port" at its last colon, so that a bracketed IPv6 host such
// as "[2001:db8::5]:43123" keeps its brackets. An address without a colon is all host.
std::string host_of_address(const std::string& address) {
    std::size_t colon = address.rfind(':');
    return colon == std::string::npos ? address : address.substr(0, colon);
}

bool is_bracketed(const std::string& host) {
    return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

// The host as the socket layer takes it: an IPv6 literal without its brackets.
std::string bindable_host(const std::string& host) {
    return is_bracketed(host) ? host.substr(1, host.size() - 2) : host;
}

// The host as an endpoint "host:port" spells it: an IPv6 literal within brackets.
std::string endpoint_host(const std::string& host) {
    bool ipv6_literal = host.find(':') != std::string::npos && !is_bracketed(host);
    return ipv6_literal ? "[" + host + "]" : host;
}

// Rows one task reads from its partition. Each task batches its own stream at the global batch
// size and the strategy splits every such batch over the workers, so one worker takes a whole
// batch every `workers` steps: training needs ceil(epochs * steps / workers) batches per task.
long long rows_per_task(long long epochs, long long steps_per_epoch, long long workers,
                        long long batch_size) {
    unsigned __int128 steps = static_cast<unsigned __int128>(epochs) * steps_per_epoch;
    unsigned __int128 batches = (steps + workers - 1) / workers;
    unsigned __int128 rows = batches * batch_size;
    return rows > static_cast<unsigned __int128>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(rows);
}

// The task threads of a local master, as Spark reads the master string: one for "local", N for
// "local[N]" and "local[N,F]", W executors of C cores for "local-cluster[W,C,M]". `all_cores`
// marks "local[*]" and "local[*,F]", one thread per processor of the JVM. Empty for a cluster.
struct LocalThreads {
    long long threads = 0;
    bool all_cores = false;
};

std::optional<LocalThreads> local_threads(const std::string& master) {
    static const std::regex local_n(R"(local\[([0-9]+|\*)(\s*,\s*[0-9]+)?\])");
    static const std::regex local_cluster(R"(local-cluster\[\s*([0-9]+)\s*,\s*([0-9]+)\s*,\s*[0-9]+\s*\])");
    std::smatch match;
    if (master == "local") return LocalThreads{1, false};
    if (std::regex_match(master, match, local_n))
        return match[1] == "*" ? LocalThreads{0, true} : LocalThreads{std::stoll(match[1]), false};
    if (std::regex_match(master, match, local_cluster))
        return LocalThreads{std::stoll(match[1]) * std::stoll(match[2]), false};
    return std::nullopt;
}

// A count from the Spark configuration, or -1 when the key is unset or holds no plain count.
long long configured_count(const py::object& conf, const char* key) {
    py::object value = conf.attr("get")(key);
    if (value.is_none()) return -1;
    std::string text = py::str(value).cast<std::string>();
    if (text.empty() || text.size() > 9) return -1;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    return std::stoll(text);
}

// What a failed task raised, read from a Spark error: Spark's PythonException carries the
// task's Python traceback, and the Java frames of the failure follow it.
struct TaskException {
    std::string type;
    std::optional<std::string> message;  // none for an exception raised without one
};

std::optional<TaskException> task_exception(const std::string& text) {
    static const std::string marker = "PythonException: Traceback (most recent call last):";
    std::size_t start = text.find(marker);
    if (start == std::string::npos) return std::nullopt;
    start += marker.size();
    std::size_t end = text.find("\n\tat ", start);
    std::vector<std::string> lines;
    for (std::size_t at = start; at < end && at < text.size();) {
        std::size_t eol = std::min(text.find('\n', at), end);
        lines.push_back(text.substr(at, eol - at));
        at = eol == std::string::npos ? eol : eol + 1;
    }
    // The exception line follows the last frame: a "  File" line and its indented source lines.
    std::size_t header = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("  File \"", 0) == 0) header = i + 1;
    if (header == lines.size()) return std::nullopt;
    while (header < lines.size() && lines[header].rfind("    ", 0) == 0) ++header;
    if (header == lines.size()) return std::nullopt;

    std::string exception_text;
    for (std::size_t i = header; i < lines.size(); ++i)
        exception_text += (i == header ? "" : "\n") + lines[i];
    exception_text.erase(exception_text.find_last_not_of(" \r\n") + 1);
    std::size_t colon = exception_text.find(": ");
    TaskException found{exception_text.substr(0, colon), std::nullopt};
    if (colon != std::string::npos) found.message = exception_text.substr(colon + 2);
    if (found.type.empty()) return std::nullopt;
    for (char c : found.type)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
    return found;
}

// ---------------------------------------------------------------------------------------------
// Row streams of a task

// The next item of a Python iterator; the end of the iterator ends the caller's iteration too.
py::object next_or_stop(py::handle iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::stop_iteration();
    }
    return py::reinterpret_steal<py::object>(item);
}

// The rows of one partition, each turned into the row processor's dictionary.
struct ProcessedRows {
    py::object rows;  // iterator over Spark rows
    py::object process_data_row;
    py::object schema;
    py::object profileset;

    py::object next() {
        py::object as_dict = next_or_stop(rows).attr("asDict")();
        return process_data_row(as_dict, "schema"_a = schema, "profileset"_a = profileset);
    }
};

// An endless stream of whole batches cut from a task's rows, held column by column: the rows
// are replayed in their order as often as training asks, and a batch may join the last rows of
// one replay with the first of the next. Every batch is a few array operations, not a loop over
// rows, and the stream never runs dry, so no task leaves its peers waiting in a collective.
struct ReplayBatches {
    py::dict columns;  // name to array of the partition's values, in the signature's dtypes
    long long batch_size;
    long long cursor = 0;
    long long num_rows;

    py::dict next() {
        py::module_ np = py::module_::import("numpy");
        py::object positions = np.attr("arange")(cursor, cursor + batch_size);
        cursor = (cursor + batch_size) % num_rows;
        py::dict batch;
        for (auto [name, values] : columns)
            batch[name] = np.attr("take")(values, positions, "mode"_a = "wrap");
        return batch;
    }
};

// ---------------------------------------------------------------------------------------------
// SparkTrainFunction

void train_function_init(py::object self, py::object model, py::object signature,
                         py::object dataset_length, py::object process_data_row, py::object schema,
                         py::object warpset, py::object profileset, py::object batch_size,
                         py::object steps_per_epoch, py::object epochs, py::object callbacks,
                         py::object verbose) {
    self.attr("model_class") = py::type::handle_of(model);
    self.attr("model_config") = model.attr("get_config")();
    self.attr("signature") = signature;
    self.attr("dataset_length") = dataset_length;
    self.attr("process_data_row") = process_data_row;
    self.attr("schema") = schema;
    self.attr("warpset") = warpset;
    self.attr("profileset") = profileset;
    self.attr("batch_size") = batch_size;
    self.attr("steps_per_epoch") = steps_per_epoch;
    self.attr("epochs") = epochs;
    self.attr("callbacks") = callbacks;
    self.attr("verbose") = verbose;
}

py::object generate_data(py::object dataset, py::object process_data_row, py::object schema,
                         py::object profileset) {
    return py::cast(ProcessedRows{py::iter(dataset), process_data_row, schema, profileset});
}

bool is_chief(py::object task_type, py::object task_id) {
    if (task_type.equal(py::str("chief"))) return true;
    return task_type.equal(py::str("worker")) && task_id.equal(py::int_(0));
}

void set_tf_config(py::object self, py::object context) {
    py::list infos = context.attr("getTaskInfos")();
    py::int_ partition = context.attr("partitionId")();
    std::string host = host_of_address(
        py::str(infos[partition].attr("address")).cast<std::string>());

    // The port is reserved on the task's own address, not on every interface, and held until
    // every task has announced its endpoint, so no other program takes it meanwhile.
    py::object socket = self.attr("socket");
    py::list addresses = socket.attr("getaddrinfo")(bindable_host(host), 0, "type"_a = socket.attr("SOCK_STREAM"));
    py::tuple found = addresses[0];
    py::object reserved = socket.attr("socket")(found[0], socket.attr("SOCK_STREAM"));
    py::object worker_endpoints;
    try {
        reserved.attr("bind")(found[4]);
        py::object port = reserved.attr("getsockname")()[py::int_(1)];
        std::string endpoint = endpoint_host(host) + ":" + py::str(port).cast<std::string>();
        worker_endpoints = context.attr("allGather")(endpoint);
    } catch (...) {
        reserved.attr("close")();
        throw;
    }
    reserved.attr("close")();

    py::dict task("type"_a = "worker", "index"_a = partition);
    py::dict cluster("worker"_a = worker_endpoints);
    py::dict config("cluster"_a = cluster, "task"_a = task);
    self.attr("os").attr("environ")["TF_CONFIG"] = self.attr("json").attr("dumps")(config);
}

// Reads the rows this task trains on, at most `limit`, into one array per signature entry.
py::dict read_partition(py::object self, py::object dataset, long long limit, long long partition) {
    py::object rows = self.attr("generate_data")(dataset, self.attr("process_data_row"),
                                                 self.attr("schema"), self.attr("profileset"));
    py::dict signature = self.attr("signature");
    std::vector<py::object> names;
    std::vector<py::list> values;
    for (auto item : signature) {
        names.push_back(py::reinterpret_borrow<py::object>(item.first));
        values.emplace_back();
    }
    long long count = 0;
    for (py::handle row : rows) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The row processor codes the missing cells of columns with a companion; a null
            // left over belongs to a column that has none.
            py::object cell = row[names[i]];
            if (cell.is_none()) qm::refuse_missing_cell(names[i]);
            values[i].append(cell);
        }
        if (++count == limit) break;
    }
    if (count == 0)
        qm::raise_value_error(qm::format(
            "Training task {} received no rows: a table of {} rows leaves a task of the stage "
            "without data. Train with fewer workers.",
            partition, self.attr("dataset_length")));

    py::module_ np = py::module_::import("numpy");
    py::dict columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::object dtype = signature[names[i]].attr("dtype");
        try {
            columns[names[i]] = np.attr("asarray")(values[i], "dtype"_a = dtype.attr("as_numpy_dtype"));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError) &&
                !error.matches(PyExc_OverflowError))
                throw;
            qm::raise_value_error(qm::format("Column {!r} holds a value that is no {}: {}", names[i],
                                             dtype.attr("name"), py::str(error.value())));
        }
    }
    return columns;
}

// Puts the process's TF_CONFIG back as it was when the task began, so that a Python worker that
// Spark reuses starts its next job without this stage's cluster.
struct RestoreTfConfig {
    py::object environ;
    py::object before;
    ~RestoreTfConfig() {
        try {
            if (before.is_none())
                environ.attr("pop")("TF_CONFIG", py::none());
            else
                environ["TF_CONFIG"] = before;
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("restoring TF_CONFIG");
        }
    }
};

py::list train_function_call(py::object self, py::object dataset) {
    self.attr("alerttools").attr("apply_third_party_warnings_env_var")();
    py::module_ tf = py::module_::import("tensorflow");
    py::object reset_context = qm::compat::tensorflow_reset_context();  // before any work

    py::object context = self.attr("BarrierTaskContext").attr("get")();
    long long partition = context.attr("partitionId")().cast<long long>();
    long long workers = static_cast<long long>(py::len(context.attr("getTaskInfos")()));
    long long batch_size = self.attr("batch_size").cast<long long>();
    long long limit = rows_per_task(self.attr("epochs").cast<long long>(),
                                    self.attr("steps_per_epoch").cast<long long>(), workers, batch_size);
    // The rows are read before the tasks meet, so that a bad row or an empty partition fails
    // this task while no collective operation waits for it.
    py::dict columns = read_partition(self, dataset, limit, partition);
    long long num_rows = py::len(columns[py::iter(columns).attr("__next__")()]);

    py::object environ = self.attr("os").attr("environ");
    RestoreTfConfig restore{environ, environ.attr("get")("TF_CONFIG")};
    self.attr("set_tf_config")(context);
    reset_context();
    py::object strategy = tf.attr("distribute").attr("MultiWorkerMirroredStrategy")();

    py::object model;
    qm::within(strategy.attr("scope")(), [&] {
        model = self.attr("model_class").attr("from_config")(self.attr("model_config"));
        model.attr("global_batch_size") = self.attr("batch_size");
    });

    py::object data = tf.attr("data");
    py::object options = data.attr("Options")();
    options.attr("experimental_distribute").attr("auto_shard_policy") =
        data.attr("experimental").attr("AutoShardPolicy").attr("OFF");
    py::dict batch_signature;
    py::object tensor_spec = tf.attr("TensorSpec");
    for (auto [name, spec] : self.attr("signature").cast<py::dict>())
        batch_signature[name] = tensor_spec("shape"_a = py::make_tuple(batch_size), "dtype"_a = spec.attr("dtype"));
    py::object batches = py::cpp_function([columns, batch_size, num_rows]() {
        return ReplayBatches{columns, batch_size, 0, num_rows};
    });
    py::object train_data;
    qm::within(tf.attr("name_scope")("dataset"), [&] {
        train_data = data.attr("Dataset").attr("from_generator")(batches, "output_signature"_a = batch_signature);
    });
    train_data = train_data.attr("map")(self.attr("warpset")).attr("with_options")(options).attr("prefetch")(2);

    py::object resolver = strategy.attr("cluster_resolver");
    bool chief = is_chief(resolver.attr("task_type"), resolver.attr("task_id"));
    py::object callbacks = self.attr("callbacks");
    if (!chief && !callbacks.is_none())
        for (py::handle callback : callbacks) callback.attr("verbose") = 0;

    model.attr("fit")("x"_a = train_data, "epochs"_a = self.attr("epochs"),
                      "steps_per_epoch"_a = self.attr("steps_per_epoch"), "callbacks"_a = callbacks,
                      "verbose"_a = self.attr("verbose"));

    // Every task reads its weights: a variable synchronised on read is reduced over all tasks.
    // Only the chief's are used, so the other tasks send nothing back.
    py::object weights = model.attr("get_weights")();
    py::list result;
    if (!chief) return result;
    py::object history = py::none();
    py::object legacy = qm::tensors::keras().attr("optimizers").attr("legacy").attr("Optimizer");
    if (!py::isinstance(model.attr("optimizer"), legacy)) {
        history = model.attr("history");
        history.attr("model") = py::none();  // the driver attaches it to the caller's model
    }
    result.append(py::make_tuple(history, weights));
    return result;
}

// ---------------------------------------------------------------------------------------------
// The session's task slots and the stage's job

// The tasks the session runs at once. A barrier stage needs a slot for every one of its tasks
// at the same time; short of that, Spark holds the job back and retries for minutes before it
// fails. A local master's slots are its threads; a cluster's are its configured executors
// times their cores, when the configuration fixes both (a cluster manager that sizes the
// executors itself leaves the count to Spark's own check, -1 here). Either way divided by the
// cores that one task takes.
long long task_slots(py::object context) {
    py::object conf = context.attr("getConf")();
    long long task_cpus = std::max(configured_count(conf, "spark.task.cpus"), 1LL);
    std::optional<LocalThreads> local = local_threads(py::str(context.attr("master")).cast<std::string>());
    long long cores;
    if (local) {
        cores = local->all_cores ? context.attr("_jvm").attr("java").attr("lang").attr("Runtime")
                                       .attr("getRuntime")().attr("availableProcessors")().cast<long long>()
                                 : local->threads;
    } else {
        long long executors = configured_count(conf, "spark.executor.instances");
        long long executor_cores = configured_count(conf, "spark.executor.cores");
        if (executors < 0 || executor_cores < 0) return -1;
        cores = executors * executor_cores;
    }
    return cores / task_cpus;
}

void require_task_slots(py::object context, py::object num_workers) {
    long long slots = task_slots(context);
    if (slots >= 0 && num_workers.cast<long long>() > slots)
        qm::raise_value_error(qm::format(
            "`num_workers` is {}, but the Spark session (master {!r}) runs at most {} tasks at "
            "once, and the training stage starts all of its tasks together: train with at most "
            "{} workers or give the session more task slots",
            num_workers, context.attr("master"), slots, slots));
}

// Raises `error` again as it was, with its own traceback.
[[noreturn]] void reraise(py::handle error) {
    py::object traceback = error.attr("__traceback__");
    PyErr_Restore(py::type::handle_of(error).inc_ref().ptr(), error.inc_ref().ptr(),
                  traceback.is_none() ? nullptr : traceback.release().ptr());
    throw py::error_already_set();
}

// Spark's Python workers run the interpreter that PYSPARK_PYTHON (or spark.pyspark.python)
// named when the session started, "python3" when neither did; it need not be this program's.
// One without the package or a module it needs, or of another Python version, fails every task
// before training begins. That is told from the stage's error, so a fit that works pays for no
// check of its own; the error names the setting and the interpreter to give it.
void refuse_foreign_worker_python(const std::string& text,
                                  const std::optional<TaskException>& raised) {
    std::string problem;
    PyObject* type = PyExc_RuntimeError;
    py::object missing = py::none();
    static const std::regex no_module(R"(No module named '([A-Za-z0-9_.]+)')");
    static const std::regex versions(
        R"(different version \((\d+), (\d+)\) than that in driver (\d+\.\d+))");
    std::smatch match;
    if (raised && (raised->type == "ModuleNotFoundError" || raised->type == "ImportError") &&
        raised->message && std::regex_search(*raised->message, match, no_module)) {
        // Only a module this program can import itself: one that is missing here too is the
        // task's own fault, not the workers' interpreter.
        try {
            if (qm::import_from("importlib.util", "find_spec")(match[1].str()).is_none()) return;
        } catch (py::error_already_set&) {
            return;
        }
        missing = py::str(match[1].str());
        problem = qm::format("cannot import {} ({})", match[1].str(), *raised->message);
        type = PyExc_ModuleNotFoundError;
    } else if (text.find("[PYTHON_VERSION_MISMATCH]") != std::string::npos &&
               std::regex_search(text, match, versions)) {
        problem = qm::format("run Python {}.{}, and this program Python {}", match[1].str(),
                             match[2].str(), match[3].str());
    } else {
        return;
    }
    py::object context = py::module_::import("pyspark").attr("SparkContext")
                             .attr("_active_spark_context");
    py::object workers = py::none();
    if (!context.is_none()) {
        workers = context.attr("getConf")().attr("get")("spark.pyspark.python");
        if (workers.is_none()) workers = py::getattr(context, "pythonExec", py::none());
    }
    py::object here = py::module_::import("sys").attr("executable");
    // A cluster's executors may run this very path without the package installed there.
    std::string run = workers.is_none()      ? std::string("another interpreter")
                      : workers.equal(here) ? qm::format("{!r}, as this program does", workers)
                                            : qm::format("{!r}, not the interpreter of this program",
                                                         workers);
    std::string message = qm::format(
        "Spark's Python workers {}: they run {}. Set PYSPARK_PYTHON to an interpreter that has "
        "the package before the Spark session is created, this program's own for a local "
        "session: os.environ['PYSPARK_PYTHON'] = {!r} (or .config('spark.pyspark.python', {!r}) "
        "on the session builder); a session already running keeps its workers' interpreter, so "
        "stop it and create it again.",
        problem, run, here, here);
    py::object refused = py::handle(type)(message);
    if (!missing.is_none()) refused.attr("name") = missing;
    // One error: Spark's trace of every failed task says nothing more.
    refused.attr("__cause__") = py::none();
    refused.attr("__suppress_context__") = py::bool_(true);
    PyErr_SetObject(type, refused.ptr());
    throw py::error_already_set();
}

// A stage that failed in a task raises what the task raised, when that is a builtin exception
// that its message rebuilds, chained from Spark's error; any other failure stays as it came.
[[noreturn]] void raise_stage_error(py::handle error) {
    std::optional<TaskException> raised;
    if (py::isinstance(error, py::handle(PyExc_Exception))) {
        std::string text = py::str(error).cast<std::string>();
        raised = task_exception(text);
        refuse_foreign_worker_python(text, raised);
    }
    if (!raised) reraise(error);
    py::object builtin = py::module_::import("builtins").attr("__dict__").attr("get")(raised->type);
    if (!PyType_Check(builtin.ptr()) || !PyObject_IsSubclass(builtin.ptr(), PyExc_Exception)) reraise(error);
    py::tuple arguments;
    if (raised->message) {
        py::object argument = py::str(*raised->message);
        try {
            // A KeyError prints the representation of its key.
            if (builtin.is(py::handle(PyExc_KeyError)))
                argument = qm::import_from("ast", "literal_eval")(argument);
        } catch (py::error_already_set&) {
        }
        arguments = py::make_tuple(argument);
    }
    py::object task_error;
    try {
        task_error = builtin(*arguments);
    } catch (py::error_already_set&) {
        reraise(error);  // a type whose constructor takes more than a message
    }
    task_error.attr("__cause__") = error;
    PyErr_SetObject(builtin.ptr(), task_error.ptr());
    throw py::error_already_set();
}

// Runs `job` (the stage's collect) from a thread of its own under a job tag of its own, while
// the caller's thread waits. The thread inherits the caller's job group and properties, so the
// caller can still cancel its group. When the wait is interrupted (Ctrl-C) or the stage fails,
// the tagged jobs are cancelled, so that no barrier stage is left holding the session's slots.
// The caller's thread does not run the job itself: an interrupted Py4J call would leave its
// connection to the JVM waiting for the answer of the stage.
py::object run_stage(py::object context, py::object job) {
    std::string tag = "quillmore3-training-" + py::str(qm::import_from("uuid", "uuid4")().attr("hex"))
                                                   .cast<std::string>();
    py::dict outcome;
    py::cpp_function body([context, job, tag, outcome]() {
        try {
            context.attr("addJobTag")(tag);
            context.attr("setInterruptOnCancel")(true);
            outcome["result"] = job();
        } catch (py::error_already_set& error) {
            outcome["error"] = error.value();
        }
    });
    auto cancel = [&] {
        try {
            context.attr("cancelJobsWithTag")(tag);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("cancelling the training stage");
        }
    };
    py::object thread = qm::import_from("pyspark.util", "InheritableThread")(
        body, "name"_a = "quillmore3 training stage", "daemon"_a = true);
    thread.attr("start")();
    try {
        thread.attr("join")();
    } catch (py::error_already_set&) {
        cancel();
        thread.attr("join")();
        throw;
    }
    if (outcome.contains("error")) {
        cancel();
        raise_stage_error(outcome["error"]);
    }
    return outcome["result"];
}

// ---------------------------------------------------------------------------------------------
// Clustercoach

void coach_init(py::object self, py::object train_fn, py::object rdd, py::object num_workers) {
    self.attr("_num_workers") = num_workers;
    self.attr("_train_fn") = train_fn;
    self.attr("rdd") = rdd;
}

py::object wrap_train_for_spark(py::object rdd, py::object train_fn) {
    return rdd.attr("mapPartitions")(train_fn).attr("collect")();
}

// Deals the rows of input partition `index` to the stage's partitions in turn, starting at
// `index`, as (partition, row) pairs.
struct DealtRows {
    py::object rows;
    long long next_partition;
    long long num_workers;

    py::tuple next() {
        py::tuple dealt = py::make_tuple(next_partition, next_or_stop(rows));
        next_partition = (next_partition + 1) % num_workers;
        return dealt;
    }
};

py::object deal_rows(py::object index, py::object rows, py::object num_workers) {
    long long workers = num_workers.cast<long long>();
    return py::cast(DealtRows{py::iter(rows), index.cast<long long>() % workers, workers});
}

// Spreads the rows one by one over exactly `_num_workers` partitions. Spark's own repartition of
// a Python RDD moves rows in batches of ten, which can leave a task of a small table nothing.
py::object coach_call(py::object self) {
    py::object num_workers = self.attr("_num_workers");
    py::object dealer = qm::import_from("functools", "partial")(
        qm::this_module().attr("_deal_rows"), "num_workers"_a = num_workers);
    py::object context = self.attr("rdd").attr("context");
    require_task_slots(context, num_workers);
    py::object spread = self.attr("rdd").attr("mapPartitionsWithIndex")(dealer)
                            .attr("partitionBy")(num_workers).attr("values")();
    py::object stage = spread.attr("barrier")();
    return run_stage(context, py::cpp_function([self, stage]() {
        return self.attr("_wrap_train_for_spark")(stage, self.attr("_train_fn"));
    }));
}

// ---------------------------------------------------------------------------------------------
// fit_model_on_spark

py::object fit_model_on_spark(py::object model, py::object tablefeed, py::object warpset,
                              py::object profileset, py::object batch_size, py::object epochs,
                              py::object steps_per_epoch, py::object num_workers,
                              py::object callbacks, py::object verbose) {
    qm::require_ints({{batch_size, "batch_size"}, {epochs, "epochs"}, {steps_per_epoch, "steps_per_epoch"},
                      {num_workers, "num_workers"}, {verbose, "verbose"}});
    qm::require_type_or_none(callbacks, qm::list_type(), "callbacks");
    qm::require_positive(batch_size, "batch_size");
    qm::require_positive(epochs, "epochs");
    qm::require_positive(steps_per_epoch, "steps_per_epoch");
    qm::require_positive(num_workers, "num_workers");

    py::module_ self_module = qm::this_module();
    py::object process_data_row = tablefeed.attr("process_data_row");
    // Refused before the row count and the schema, Spark jobs of their own, are asked for.
    require_task_slots(tablefeed.attr("_df").attr("sparkSession").attr("sparkContext"), num_workers);
    py::object train_fn = self_module.attr("SparkTrainFunction")(
        model, "signature"_a = tablefeed.attr("_get_tf_signature")("profileset"_a = profileset),
        "dataset_length"_a = tablefeed.attr("num_rows"), "process_data_row"_a = process_data_row,
        "schema"_a = tablefeed.attr("_schema_raw"), "warpset"_a = warpset, "profileset"_a = profileset,
        "batch_size"_a = batch_size, "steps_per_epoch"_a = steps_per_epoch, "epochs"_a = epochs,
        "callbacks"_a = callbacks, "verbose"_a = verbose);
    py::object coach = self_module.attr("Clustercoach")(
        train_fn, "rdd"_a = tablefeed.attr("_df").attr("rdd"), "num_workers"_a = num_workers);
    py::list results = coach();
    py::tuple chief = results[0];
    py::object history = chief[0];
    if (!history.is_none()) {
        history.attr("set_model")(model);
        model.attr("history") = history;
    }
    model.attr("set_weights")(chief[1]);
    return model;
}

}  // namespace

PYBIND11_MODULE(clustercoach, m) {
    uses.fill(m);
    m.doc() = "Distributed training over Spark barrier tasks.";
    // Bound at load: TensorFlow and the barrier context.
    py::module_::import("tensorflow");
    py::object BarrierTaskContext = qm::import_from("pyspark", "BarrierTaskContext");
    py::object alerttools = qm::used("alerttools");

    qm::def_stream<ProcessedRows>(m, "_ProcessedRows");
    qm::def_stream<ReplayBatches>(m, "_ReplayBatches");
    qm::def_stream<DealtRows>(m, "_DealtRows");

    // Shipped to Spark's workers: module-level, so it pickles by reference.
    qm::def_function(m, "_deal_rows", "index, rows, num_workers", py::cpp_function(&deal_rows));

    py::tuple no_bases;
    qm::ClassDef train_function(m, "SparkTrainFunction", no_bases);
    train_function
        .doc("The training run of one task of the barrier stage, called with the task's rows.\n\n"
             "Rebuilds the model from its class and configuration under a multi-worker mirrored "
             "strategy, trains it on the task's rows, replayed as often as training needs, and "
             "returns the chief's training history and weights; the other tasks return nothing.\n\n"
             "Args:\n    model: the model whose class and configuration the tasks rebuild.\n"
             "    signature: name to scalar tensor spec of every entry of a processed row.\n"
             "    dataset_length: the row count of the whole table.\n"
             "    process_data_row: turns a row dictionary into the model's row entries.\n"
             "    schema: column name to the Spark type of the input table.\n"
             "    warpset: the forward transformers, applied to every batch.\n"
             "    profileset: the metas of the table.\n"
             "    batch_size: rows of one training step over all tasks together.\n"
             "    steps_per_epoch, epochs, callbacks, verbose: as for Keras `fit`.")
        .attr("json", py::module_::import("json"))
        .attr("os", py::module_::import("os"))
        .attr("socket", py::module_::import("socket"))
        .attr("BarrierTaskContext", BarrierTaskContext)
        .attr("alerttools", alerttools)
        .def("__init__",
             "self, model, signature, dataset_length, process_data_row, schema, warpset, "
             "profileset, batch_size, steps_per_epoch, epochs, callbacks, verbose",
             py::cpp_function(&train_function_init))
        .def("__call__", "self, dataset", py::cpp_function(&train_function_call))
        .def("set_tf_config", "self, context", py::cpp_function(&set_tf_config))
        .def("generate_data", "dataset, process_data_row, schema, profileset",
             py::cpp_function(&generate_data), qm::Kind::staticmethod)
        .def("_is_chief", "task_type, task_id", py::cpp_function(&is_chief), qm::Kind::staticmethod);
    train_function.create();

    qm::ClassDef coach(m, "Clustercoach", no_bases);
    coach.doc("Runs a per-partition callable as one Spark barrier stage of `num_workers` tasks.\n\n"
              "Calling it spreads the rows of `rdd` evenly over `num_workers` partitions, runs "
              "`train_fn` on each in barrier mode and returns what the tasks returned, joined in "
              "partition order.")
        .def("__init__", "self, train_fn, rdd, num_workers", py::cpp_function(&coach_init))
        .def("__call__", "self", py::cpp_function(&coach_call))
        .def("_wrap_train_for_spark", "rdd, train_fn", py::cpp_function(&wrap_train_for_spark),
             qm::Kind::staticmethod);
    coach.create();

    qm::def_function(m, "fit_model_on_spark",
                     "model, tablefeed, warpset, profileset, batch_size, epochs, steps_per_epoch, "
                     "num_workers, callbacks=None, verbose=0",
                     py::cpp_function(&fit_model_on_spark));
}
