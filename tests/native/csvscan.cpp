// A test-only module over the command line's one pass through a CSV file: it scans bytes and
// returns what the command learns of them.
#include "quillmore3/csv_scan.hpp"
#include "quillmore3/glue.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace {

namespace csv = qm::csv;

py::object seen(const csv::Seen* value) {
    if (!value) return py::none();
    return py::make_tuple(value->line, py::bytes(value->value));
}

// The scan of `content`, read from a file in memory as the command reads its input.
py::dict scan(py::bytes content) {
    std::string bytes = content;
    csv::CsvScan result;
    if (bytes.empty()) {
        csv::CsvScanner(result).finish();
    } else {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
            fmemopen(bytes.data(), bytes.size(), "rb"), &std::fclose);
        if (!file) throw std::runtime_error("fmemopen failed");
        result = csv::scan_csv(file.get(), [] {});
    }
    py::dict out;
    py::list header, columns;
    for (const std::string& name : result.header) header.append(py::bytes(name));
    for (const csv::ColumnValues& column : result.columns) {
        const csv::TimeShape& shape = column.time_shape;
        py::dict values;
        values["kept_as_text"] = seen(column.kept_as_text());
        values["blank"] = seen(column.blank ? &column.blank : nullptr);
        values["time_fits"] = shape.fits();
        values["time_of_day"] = shape.time_of_day();
        values["pattern"] = shape.pattern();
        values["offset_seconds"] = shape.offset_seconds();
        columns.append(values);
    }
    out["header"] = header;
    out["columns"] = columns;
    out["rows"] = result.rows;
    out["line_end"] = py::bytes(result.line_end);
    out["fault"] = result.fault ? py::object(py::make_tuple(result.fault->line, result.fault->column,
                                                            result.fault->what))
                                : py::none();
    return out;
}

}  // namespace

PYBIND11_MODULE(csvscan, m) {
    m.doc() = "The command line's scan of a CSV file, for its tests.";
    m.def("scan", &scan);
}
