// quillmore3.shellfront: the command `synthesize`, which turns a CSV file into a synthetic CSV
// file of the same table through a local Spark session.
//
// Everything a user can get wrong (counts, the configuration, the input file and its contents,
// the output path) is refused before Spark starts: the input is read once here, in bounded
// memory, so that Spark reads only a well-formed file. The input names one file literally,
// whatever characters its path holds; the output is written beside its target and moved into
// place only when complete, and it replaces nothing but an output this command marked as its own.
// A failure later on ends the run with one line naming its cause, never a traceback.
#include "quillmore3/checks.hpp"
#include "quillmore3/compat.hpp"
#include "quillmore3/glue.hpp"
#include "quillmore3/scopes.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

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

// ---------------------------------------------------------------------------------------------
// The input's one pass: RFC 4180 records, UTF-8 text, and what each column's values are

// How the date-and-time values of a column are written ("2015-01-01 10:00:00", "2015-1-1T10:00Z"),
// so that synthetic ones are written alike rather than in Spark's own "2015-01-01T10:00:00.000Z".
// Dates and times of other shapes Spark does not infer as times.
struct TimeShape {
    bool seen = false;
    int month_width = 2, day_width = 0;  // no day: "2015-01"
    bool time = false;
    char separator = ' ';
    int hour_width = 2;
    bool seconds = false, zone = false;
    int fraction = 0;  // the most digits of a second's fraction

    // Takes one value; a value of no such shape leaves the shape as it is.
    void take(const std::string& v) {
        std::size_t i = 0;
        auto digits = [&](int least, int most) {
            int n = 0;
            while (i < v.size() && n < most && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++n;
            return n >= least ? n : -1;
        };
        auto is = [&](char c) { return i < v.size() && v[i] == c ? (++i, true) : false; };
        if (digits(4, 4) < 0 || !is('-')) return;
        int month = digits(1, 2), day = 0;
        if (month < 0) return;
        if (is('-') && (day = digits(1, 2)) < 0) return;
        char separator = 0;
        int hour = 0, fraction = 0;
        bool has_seconds = false, has_zone = false;
        if (i < v.size() && (v[i] == ' ' || v[i] == 'T')) {
            separator = v[i++];
            if ((hour = digits(1, 2)) < 0 || !is(':') || digits(2, 2) < 0) return;
            if (is(':')) {
                if (digits(2, 2) < 0) return;
                has_seconds = true;
                if (is('.') && (fraction = digits(1, 9)) < 0) return;
            }
            if (is('Z')) has_zone = true;
            else if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
                ++i;
                if (digits(2, 2) < 0 || !is(':') || digits(2, 2) < 0) return;
                has_zone = true;
            }
        }
        if (i != v.size()) return;
        if (!seen) month_width = month, day_width = day, seen = true;
        if (separator && !time) this->separator = separator, hour_width = hour, time = true;
        seconds = seconds || has_seconds;
        zone = zone || has_zone;
        this->fraction = std::max(this->fraction, fraction);
    }

    // The pattern of Spark's date_format that writes values in this shape.
    std::string pattern() const {
        std::string p = "yyyy-" + std::string(month_width, 'M');
        if (day_width > 0) p += "-" + std::string(day_width, 'd');
        if (time) {
            p += separator == 'T' ? "'T'" : " ";
            p += std::string(hour_width, 'H') + ":mm";
            if (seconds) p += ":ss";
            if (fraction > 0) p += "." + std::string(fraction, 'S');
        }
        if (zone) p += "XXX";
        return p;
    }
};

// What the values of one column are, as far as the command must know before Spark infers types.
// "line" members are 0 until a value of that kind is found; each keeps the first one.
struct ColumnValues {
    bool any = false;   // a value at all, not only missing cells
    long long missing_line = 0;  // the first missing cell
    long long first_line = 0;  // the first value, for messages
    std::string first;
    bool whole = true;  // every value a whole number (a sign and digits), as integers are inferred
    long long other_line = 0;  // the first value that is no whole number, and its line
    std::string other;
    long long too_large_line = 0;  // the first whole number beyond 64 bits, and its line
    std::string too_large;
    // Every value a number as Spark reads floating-point numbers (Java's grammar, "Inf", "NaN").
    bool numeric = true;
    bool nan_only = true;  // no value but "NaN", which Spark reads as a missing cell
    long long infinite_line = 0;  // the first number too large for a double, or "Inf"
    std::string infinite;
    // The first value Spark would read as a number though it is written as text, which a number
    // cannot give back: leading zeros, a '+', spaces around it, digits other than ASCII ones.
    long long text_line = 0;
    std::string text;
    bool counts_from_zero = true;  // the values are 0, 1, 2, ... on the rows in turn
    TimeShape time_shape;
};

// The first fault of the file: its line, its column (1-based; 0 when the fault is the row's).
struct CsvFault {
    long long line = 0;
    std::size_t column = 0;
    std::string what;
};

// Characters a file of another kind separates its fields with, and how a message names them.
struct Separator {
    char character;
    const char* plural;
};
constexpr Separator kOtherSeparators[] = {
    {'\t', "tabs"}, {';', "semicolons (;)"}, {'|', "vertical bars (|)"}};

struct CsvScan {
    std::vector<std::string> header;
    std::vector<ColumnValues> columns;
    long long rows = 0;
    bool blank = true;  // nothing but spaces, tabs and line breaks
    std::optional<CsvFault> fault;

    // The values of the column of that name, if the header has one.
    const ColumnValues* column(const std::string& name) const {
        auto at = std::find(header.begin(), header.end(), name);
        return at == header.end() ? nullptr : &columns[at - header.begin()];
    }
};

// A number as Java's Double.parseDouble (which Spark's type inference and reader use) takes it,
// read byte by byte: an optional sign, digits with at most one '.', an optional exponent and an
// optional 'd' or 'f' suffix. Its value is kept as up to 20 significant digits and a decimal
// exponent, enough to tell whether it is beyond the range of a double.
class NumberReader {
public:
    void reset() { *this = NumberReader(); }

    void take(unsigned char c) {
        if (state_ == State::Invalid) return;
        bool digit = c >= '0' && c <= '9';
        switch (state_) {
        case State::Start:
            if (c == '+' || c == '-') return void(state_ = State::Sign);
            [[fallthrough]];
        case State::Sign:
            if (digit) return integer_digit(c);
            if (c == '.') return void(state_ = State::PointFirst);
            break;
        case State::Integer:
            if (digit) return integer_digit(c);
            if (c == '.') return void(state_ = State::Fraction);
            if (c == 'e' || c == 'E') return void(state_ = State::Exponent);
            if (is_suffix(c)) return void(state_ = State::Suffix);
            break;
        case State::PointFirst:
        case State::Fraction:
            if (digit) return fraction_digit(c);
            if (state_ == State::Fraction && (c == 'e' || c == 'E'))
                return void(state_ = State::Exponent);
            if (state_ == State::Fraction && is_suffix(c)) return void(state_ = State::Suffix);
            break;
        case State::Exponent:
            if (c == '+' || c == '-') {
                exponent_negative_ = c == '-';
                return void(state_ = State::ExponentSign);
            }
            [[fallthrough]];
        case State::ExponentSign:
        case State::ExponentDigits:
            if (digit) {
                if (exponent_ < 100000) exponent_ = exponent_ * 10 + (c - '0');
                return void(state_ = State::ExponentDigits);
            }
            if (state_ == State::ExponentDigits && is_suffix(c)) return void(state_ = State::Suffix);
            break;
        default:
            break;
        }
        state_ = State::Invalid;
    }

    bool complete() const {
        return state_ == State::Integer || state_ == State::Fraction ||
               state_ == State::ExponentDigits || state_ == State::Suffix;
    }
    // An integer part of two or more digits that starts with 0, as in ZIP codes: "02134".
    bool leading_zero() const { return leading_zero_; }

    bool infinite() const {
        if (!complete() || significant_.empty()) return false;
        long long exponent = point_ + (exponent_negative_ ? -exponent_ : exponent_);
        std::string normal = "0." + significant_ + "e" + std::to_string(exponent);
        return std::isinf(std::strtod(normal.c_str(), nullptr));
    }

private:
    enum class State {
        Start, Sign, Integer, PointFirst, Fraction, Exponent, ExponentSign, ExponentDigits,
        Suffix, Invalid
    };
    static bool is_suffix(unsigned char c) { return c == 'd' || c == 'D' || c == 'f' || c == 'F'; }

    void integer_digit(unsigned char c) {
        if (state_ == State::Integer && integer_digits_ == 1 && first_digit_zero_) leading_zero_ = true;
        if (integer_digits_++ == 0) first_digit_zero_ = c == '0';
        state_ = State::Integer;
        if (significant_.empty() && c == '0') return;
        if (significant_.size() < 20) significant_.push_back(static_cast<char>(c));
        ++point_;
    }
    void fraction_digit(unsigned char c) {
        state_ = State::Fraction;
        if (significant_.empty() && c == '0') {
            --point_;
            return;
        }
        if (significant_.size() < 20) significant_.push_back(static_cast<char>(c));
    }

    State state_ = State::Start;
    std::string significant_;
    long long point_ = 0, exponent_ = 0, integer_digits_ = 0;
    bool exponent_negative_ = false, first_digit_zero_ = false, leading_zero_ = false;
};

// Reads CSV bytes as Spark's reader takes them with the command's options: "," between fields,
// a field opened by '"' runs to the next lone '"' (a doubled one is a quote in the text), records
// end at "\n" or "\r\n" outside quotes, empty lines are skipped. It stops at the first fault.
class CsvScanner {
public:
    explicit CsvScanner(CsvScan& scan) : scan_(scan) {}

    // Returns false once a fault is found.
    bool feed(const unsigned char* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size && !scan_.fault; ++i) take(bytes[i]);
        return !scan_.fault;
    }

    void finish() {
        if (scan_.fault) return;
        if (carriage_return_) return fail(line_, 0, bare_carriage_return);
        if (utf8_needed_ > 0)
            return fail(utf8_line_, utf8_column_, byte_fault(utf8_lead_, "ends the file unfinished"));
        if (state_ == State::Quoted)
            return fail(field_line_, field_ + 1,
                        "a quoted field starts here and its closing quote never comes; the rest of "
                        "the file would become one cell");
        if (record_started_) end_record();
        if (scan_.fault || scan_.rows == 0) return;
        // Every row holding as many of another separator as the header row, outside quotes,
        // tells a file separated by it, even where its fields hold commas too.
        for (std::size_t i = 0; i < std::size(kOtherSeparators); ++i)
            if (header_separators_[i] > 0 && !separator_count_differs_[i])
                return fail(1, 0,
                            "the header row and every row hold " +
                                std::to_string(header_separators_[i]) + " " +
                                kOtherSeparators[i].plural + " each: " +
                                separated_otherwise(kOtherSeparators[i]));
    }

private:
    enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted };
    enum class LineEnd { None, LF, CRLF };
    static constexpr std::size_t shown_bytes = 40;

    void fail(long long line, std::size_t column, std::string what) {
        if (!scan_.fault) scan_.fault = CsvFault{line, column, std::move(what)};
    }

    static std::string byte_fault(unsigned char byte, const char* what) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", byte);
        return std::string("the byte ") + hex + " " + what +
               " as UTF-8 text; save the file as UTF-8";
    }

    // UTF-8: the ranges a next byte must fall in, as the standard's table of well-formed
    // sequences gives them (no overlong forms, no surrogates, nothing beyond U+10FFFF).
    void check_utf8(unsigned char c) {
        if (utf8_needed_ == 0) {
            if (c < 0x80) return;
            utf8_lead_ = c, utf8_line_ = line_, utf8_column_ = field_ + 1;
            utf8_low_ = 0x80, utf8_high_ = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) utf8_needed_ = 1;
            else if (c >= 0xE0 && c <= 0xEF) utf8_needed_ = 2;
            else if (c >= 0xF0 && c <= 0xF4) utf8_needed_ = 3;
            else return fail(line_, field_ + 1, byte_fault(c, "is not allowed"));
            if (c == 0xE0) utf8_low_ = 0xA0;
            if (c == 0xED) utf8_high_ = 0x9F;
            if (c == 0xF0) utf8_low_ = 0x90;
            if (c == 0xF4) utf8_high_ = 0x8F;
            return;
        }
        if (c < utf8_low_ || c > utf8_high_)
            return fail(utf8_line_, utf8_column_, byte_fault(utf8_lead_, "starts no character"));
        --utf8_needed_;
        utf8_low_ = 0x80, utf8_high_ = 0xBF;
    }

    // Spark's reader takes the line end of the file's first line for all of them: a "\r" is
    // left in the last value of every line that ends otherwise, or a "\n" joins two lines.
    bool same_line_end(bool after_carriage_return) {
        LineEnd end = after_carriage_return ? LineEnd::CRLF : LineEnd::LF;
        if (line_end_ == LineEnd::None) line_end_ = end, line_end_line_ = line_;
        if (end == line_end_) return true;
        auto named = [](LineEnd e) { return e == LineEnd::CRLF ? "CR LF (\\r\\n)" : "LF (\\n) alone"; };
        fail(line_, 0,
             std::string("this line ends in ") + named(end) + " but line " +
                 std::to_string(line_end_line_) + " in " + named(line_end_) +
                 "; Spark reads a file of mixed line ends wrong: save it with one kind of line end");
        return false;
    }

    void take(unsigned char c) {
        check_utf8(c);
        if (scan_.fault) return;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') scan_.blank = false;
        bool after_carriage_return = carriage_return_;
        if (carriage_return_) {
            // A "\r" outside quotes ends a line only together with the "\n" after it.
            carriage_return_ = false;
            if (c != '\n') return fail(line_, 0, bare_carriage_return);
        }
        switch (state_) {
        case State::FieldStart:
            record_started_ = true;
            field_line_ = line_;
            if (c == '"') {
                state_ = State::Quoted, quoted_ = true;
                break;
            }
            state_ = State::Unquoted;
            [[fallthrough]];
        case State::Unquoted:
            if (c == ',') end_field();
            else if (c == '\n') {
                if (!same_line_end(after_carriage_return)) return;
                end_line();
            } else if (c == '\r') carriage_return_ = true;
            else text(c);
            break;
        case State::Quoted:
            if (c == '"') state_ = State::QuoteInQuoted;
            else text(c);
            break;
        case State::QuoteInQuoted:
            if (c == '"') {
                text('"');
                state_ = State::Quoted;
            } else if (c == ',') end_field();
            else if (c == '\n') {
                if (!same_line_end(after_carriage_return)) return;
                end_line();
            } else if (c == '\r') carriage_return_ = true;
            else return fail(line_, field_ + 1, after_quote);
            break;
        }
        if (c == '\n') ++line_;
    }

    // One byte of the current field's text.
    void text(unsigned char c) {
        ++length_;
        if (!quoted_)
            for (std::size_t i = 0; i < std::size(kOtherSeparators); ++i)
                if (c == static_cast<unsigned char>(kOtherSeparators[i].character))
                    ++record_separators_[i];
        if (!header_done_) {
            name_.push_back(static_cast<char>(c));
            return;
        }
        // The start of the value, whole characters only, for messages.
        bool continuation = (c & 0xC0) == 0x80;
        if (shown_.size() >= shown_bytes && !continuation) showing_ = false;
        if (showing_) shown_.push_back(static_cast<char>(c));
        else clipped_ = true;
        if (length_ == 1) starts_apart_ = c <= ' ' || c == '+';
        ends_apart_ = c <= ' ';
        if (c >= 0x80) non_ascii_ = true;
        number_.take(c);
        // A whole number: an optional sign, then digits, fitting 64 bits.
        if (!whole_) return;
        if (length_ == 1 && (c == '+' || c == '-')) {
            negative_ = c == '-';
            return;
        }
        if (c < '0' || c > '9') {
            whole_ = false;
            return;
        }
        ++digits_;
        unsigned long long limit = negative_ ? 9223372036854775808ull : 9223372036854775807ull;
        unsigned digit = c - '0';
        if (magnitude_ > (limit - digit) / 10) beyond_64_bits_ = true;
        else magnitude_ = magnitude_ * 10 + digit;
    }

    // Whether the value just read is one of the words Spark's reader takes as a number.
    bool number_word(std::initializer_list<const char*> words) const {
        if (clipped_) return false;
        return std::any_of(words.begin(), words.end(), [&](const char* w) { return shown_ == w; });
    }

    void end_field() {
        if (!header_done_) {
            scan_.header.push_back(name_);
        } else if (field_ < scan_.columns.size() && length_ > 0) {  // an empty field is missing
            ColumnValues& column = scan_.columns[field_];
            std::string value = clipped_ ? shown_ + "..." : shown_;
            if (!column.any) column.first_line = field_line_, column.first = value;
            column.any = true;
            bool whole = whole_ && digits_ > 0;
            if (whole) {
                if (beyond_64_bits_ && column.too_large_line == 0)
                    column.too_large_line = field_line_, column.too_large = value;
            } else if (column.whole) {
                column.whole = false, column.other_line = field_line_, column.other = value;
            }
            bool word_infinite = number_word({"Inf", "-Inf", "Infinity", "-Infinity"});
            bool not_a_number = number_word({"NaN", "-NaN"});
            bool number = number_.complete() || word_infinite || not_a_number;
            if (!number) column.numeric = false;
            if (!not_a_number) column.nan_only = false;
            if (column.infinite_line == 0 && (word_infinite || number_.infinite()))
                column.infinite_line = field_line_, column.infinite = value;
            // Spark reads "TRUE" and "False" as booleans, which come back as "true" and "false".
            bool boolean_in_other_case = false;
            if (!clipped_ && (shown_.size() == 4 || shown_.size() == 5)) {
                std::string lower = shown_;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                boolean_in_other_case = (lower == "true" || lower == "false") && lower != shown_;
            }
            bool written_as_text = starts_apart_ || ends_apart_ || non_ascii_ ||
                                   (number && number_.leading_zero()) || boolean_in_other_case;
            if (written_as_text && column.text_line == 0)
                column.text_line = field_line_, column.text = value;
            if (!clipped_) column.time_shape.take(shown_);
            if (field_ == 0 && column.counts_from_zero)
                column.counts_from_zero = whole && !negative_ && !number_.leading_zero() &&
                                          !beyond_64_bits_ &&
                                          magnitude_ == static_cast<unsigned long long>(scan_.rows);
        } else if (field_ < scan_.columns.size()) {
            ColumnValues& column = scan_.columns[field_];
            if (column.missing_line == 0) column.missing_line = field_line_;
            if (field_ == 0) column.counts_from_zero = false;
        }
        ++field_;
        state_ = State::FieldStart;
        name_.clear(), shown_.clear();
        number_.reset();
        length_ = 0, digits_ = 0, magnitude_ = 0;
        quoted_ = false, whole_ = true, negative_ = false, beyond_64_bits_ = false;
        showing_ = true, clipped_ = false;
        starts_apart_ = false, ends_apart_ = false, non_ascii_ = false;
    }

    void end_line() {
        // An empty line holds no record, as Spark's reader skips it.
        if (field_ == 0 && length_ == 0 && !quoted_) {
            state_ = State::FieldStart;
            record_started_ = false;
            record_line_ = line_ + 1;
            return;
        }
        end_record();
    }

    // The separator other than "," that the header row holds most of, if any.
    const Separator* header_separator() const {
        const Separator* most = nullptr;
        std::size_t count = 0;
        for (std::size_t i = 0; i < std::size(kOtherSeparators); ++i)
            if (header_separators_[i] > count) count = header_separators_[i], most = &kOtherSeparators[i];
        return most;
    }

    void end_record() {
        end_field();
        if (!header_done_) {
            header_done_ = true;
            scan_.columns.resize(scan_.header.size());
            // Read with commas, a file separated by other characters is one column of whole
            // lines: every row would come back as it stands.
            std::copy(std::begin(record_separators_), std::end(record_separators_),
                      std::begin(header_separators_));
            const Separator* separator = header_separator();
            if (scan_.header.size() == 1 && separator)
                return fail(record_line_, 0,
                            std::string("the header row is one name holding ") + separator->plural +
                                ": " + separated_otherwise(*separator));
        } else if (field_ != scan_.header.size()) {
            const Separator* separator = header_separator();
            std::string hint =
                separator ? std::string("; the header row holds ") + separator->plural +
                                " too: if they separate the fields, save the file as "
                                "comma-separated values (CSV)"
                : field_ > scan_.header.size() ? " (a field holding a comma must be in double quotes)"
                                               : "";
            return fail(record_line_, 0,
                        counted(field_, "field") + " where the header has " +
                            counted(scan_.header.size(), "name") + hint);
        } else {
            ++scan_.rows;
            for (std::size_t i = 0; i < std::size(kOtherSeparators); ++i)
                if (record_separators_[i] != header_separators_[i]) separator_count_differs_[i] = true;
        }
        std::fill(std::begin(record_separators_), std::end(record_separators_), 0);
        field_ = 0;
        record_started_ = false;
        record_line_ = line_ + 1;
    }

    static std::string separated_otherwise(const Separator& separator) {
        return std::string("the file seems to be separated by ") + separator.plural +
               ", not commas; save it as comma-separated values (CSV)";
    }

    static std::string counted(std::size_t n, const char* noun) {
        return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
    }

    static constexpr const char* after_quote =
        "text follows the closing quote of a quoted field (a quote inside one is written \"\")";
    static constexpr const char* bare_carriage_return =
        "this line ends in CR (\\r) alone, as in old Mac files, which Spark reads as one line: "
        "save the file with LF (\\n) or CR LF (\\r\\n) line ends";

    CsvScan& scan_;
    State state_ = State::FieldStart;
    long long line_ = 1, record_line_ = 1, field_line_ = 1;  // the lines a record and a field start on
    std::size_t field_ = 0;
    bool header_done_ = false, record_started_ = false, carriage_return_ = false;
    LineEnd line_end_ = LineEnd::None;
    long long line_end_line_ = 0;
    // Other separators outside quotes: in the header row, in the current record, and whether
    // a row held another count of one than the header row.
    std::size_t header_separators_[std::size(kOtherSeparators)] = {};
    std::size_t record_separators_[std::size(kOtherSeparators)] = {};
    bool separator_count_differs_[std::size(kOtherSeparators)] = {};
    // The current field.
    std::string name_, shown_;
    std::size_t length_ = 0, digits_ = 0;
    unsigned long long magnitude_ = 0;
    bool quoted_ = false, whole_ = true, negative_ = false, beyond_64_bits_ = false;
    bool showing_ = true, clipped_ = false;
    bool starts_apart_ = false, ends_apart_ = false, non_ascii_ = false;
    NumberReader number_;
    // The UTF-8 character being read.
    int utf8_needed_ = 0;
    unsigned char utf8_lead_ = 0, utf8_low_ = 0x80, utf8_high_ = 0xBF;
    long long utf8_line_ = 0;
    std::size_t utf8_column_ = 0;
};

// One pass over the file at `path` in blocks of a fixed size; `between_blocks` runs after each
// (a signal's handler gets its turn there). Nothing of the file is kept but the header and the
// first value of note of each column.
CsvScan scan_csv(std::FILE* file, const std::function<void()>& between_blocks) {
    CsvScan scan;
    CsvScanner scanner(scan);
    std::vector<unsigned char> block(1 << 20);
    for (bool first = true;; first = false) {
        std::size_t got = std::fread(block.data(), 1, block.size(), file);
        if (got == 0) break;
        // A byte order mark is no part of the first name, as Spark's reader drops it too.
        static const unsigned char byte_order_mark[] = {0xEF, 0xBB, 0xBF};
        std::size_t skip =
            first && got >= 3 && std::equal(byte_order_mark, byte_order_mark + 3, block.data()) ? 3 : 0;
        if (!scanner.feed(block.data() + skip, got - skip)) return scan;
        between_blocks();
    }
    scanner.finish();
    return scan;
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
            "that is a multiple of {}",
            batch, workers, workers));
    if (share < py::int_(qm::kMinBatchPerWorker))
        parser.attr("error")(qm::format(
            "the batch size {} gives each of the {} workers of hyperparameters.num_workers {} "
            "row{} of a batch, fewer than the {} a worker needs; choose a batch size (-bs or "
            "hyperparameters.batch_size) of at least {}",
            batch, workers, share, share.equal(py::int_(1)) ? "" : "s", qm::kMinBatchPerWorker,
            workers * py::int_(qm::kMinBatchPerWorker)));
}

// The training settings the input's size rules out. Rows are dealt to the workers in turn, so
// each needs one at least. Every column gives at least one feature of 4 bytes to each row of a
// batch: a batch size whose share of one worker cannot be held even so is refused once the
// columns are known (training checks the real width again once the models are built).
void refuse_settings_unlike_input(py::object parser, py::object config, long long rows,
                                  std::size_t columns) {
    py::object settings = config.attr("hyperparameters");
    py::int_ workers = settings.attr("num_workers");
    if (workers > py::int_(rows))
        parser.attr("error")(qm::format(
            "the input's {} row{} cannot give each of the {} workers of "
            "hyperparameters.num_workers a row to train on; train with at most {} worker{}",
            rows, rows == 1 ? "" : "s", workers, rows, rows == 1 ? "" : "s"));
    py::int_ share = settings.attr("batch_size").attr("__floordiv__")(workers);
    long long most = qm::kMaxBatchBytes / (4 * static_cast<long long>(std::max<std::size_t>(columns, 1)));
    if (share <= py::int_(most)) return;
    parser.attr("error")(qm::format(
        "the batch size {} is too large: one worker's batch of {} rows of {} columns takes more "
        "than the {} bytes one batch may hold; choose a batch size (-bs or "
        "hyperparameters.batch_size) of at most {} per worker",
        settings.attr("batch_size"), share, columns, qm::kMaxBatchBytes, most));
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

// A column with a value that a number would not give back as written (a ZIP code "02134", a
// phone number "+4930...", " 12 " with its spaces, digits of another script) is read as text,
// whatever type Spark would infer from its values.
bool kept_as_text(const ColumnValues& column) { return column.text_line > 0; }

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
    CsvScan scan = scan_csv(file.get(), [] {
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
    std::vector<std::string> faults;
    py::dict first_of;
    bool saved_index = false;
    for (std::size_t i = 0; i < scan.header.size(); ++i) {
        py::str name(scan.header[i]);
        if (py::str(name.attr("strip")()).cast<std::string>().empty()) {
            saved_index = i == 0 && scan.columns[0].any && scan.columns[0].counts_from_zero;
            faults.push_back(qm::format("column {} has no name{}", i + 1,
                                        saved_index ? " and numbers the rows 0, 1, 2, ..." : ""));
            continue;
        }
        py::object key = name.attr("casefold")();
        if (first_of.contains(key)) {
            std::size_t first = first_of[key].cast<std::size_t>();
            faults.push_back(qm::format("column {} {!r} repeats column {} {!r}", i + 1, name,
                                        first + 1, py::str(scan.header[first])));
        } else {
            first_of[key] = i;
        }
    }
    if (!faults.empty()) {
        py::list shown_faults;
        for (const std::string& fault : faults) shown_faults.append(fault);
        refuse(qm::format(", line 1: {}; {}", py::str("; ").attr("join")(shown_faults),
                          saved_index && faults.size() == 1
                              ? "it looks like the row index a table was saved with: save the "
                                "table without its index, or delete the first column"
                              : "the header row needs a name of its own for each column (names "
                                "that differ only in letter case count as the same)"));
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
        if (kept_as_text(column)) continue;
        if (column.nan_only)
            refuse(qm::format(", column {} ({}): the column holds nothing but NaN, which is read as "
                              "a missing cell, so there is nothing to learn from it; delete the "
                              "column or fill it in",
                              i + 1, name));
        // A whole-number column Spark would read as integers, with a value 64 bits cannot hold.
        if (column.whole && column.too_large_line > 0)
            refuse(qm::format(", line {}, column {} ({}): {} is too large for a 64-bit integer",
                              column.too_large_line, i + 1, name, py::str(column.too_large)));
        // A column of numbers Spark would read as floating-point, with an infinite one.
        if (column.numeric && column.infinite_line > 0)
            refuse(qm::format(", line {}, column {} ({}): {} is an infinite number, which a "
                              "column of numbers cannot hold; write a finite number, or leave "
                              "the cell empty for a missing value",
                              column.infinite_line, i + 1, name, py::str(column.infinite)));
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
            holds = qm::format("line {} holds {!r} there", column.other_line, py::str(column.other));
        else if (kept_as_text(column))
            holds = qm::format("line {} holds {!r} there, which keeps the column as text",
                               column.text_line, py::str(column.text));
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

// The input as Spark reads it, with the types it infers, except that the columns `scan` keeps as
// text are read as text.
py::object read_csv(py::object spark, py::object path, const CsvScan& scan) {
    // RFC 4180: quoted fields may hold line breaks and doubled quotes. Empty fields are missing
    // cells; any other text, "NA" included, is a value.
    auto reader = [&] {
        return spark.attr("read")
            .attr("option")("header", "true")
            .attr("option")("delimiter", ",")
            .attr("option")("inferschema", "true")
            .attr("option")("multiLine", "true")
            .attr("option")("quote", "\"")
            .attr("option")("escape", "\"")
            .attr("option")("encoding", "UTF-8")
            .attr("format")("csv");
    };
    py::object df = reader().attr("load")(py::str(path));
    if (std::none_of(scan.columns.begin(), scan.columns.end(), kept_as_text)) return df;
    py::module_ types = py::module_::import("pyspark.sql.types");
    py::list fields;
    std::size_t i = 0;
    for (py::handle field : df.attr("schema").attr("fields")) {
        py::object type = kept_as_text(scan.columns[i++]) ? types.attr("StringType")()
                                                          : py::object(field.attr("dataType"));
        fields.append(types.attr("StructField")(field.attr("name"), type, true));
    }
    return reader().attr("schema")(types.attr("StructType")(fields)).attr("load")(py::str(path));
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

template <typename Names>
bool among(const Names& names, const std::string& name) {
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char* n) { return name == n; });
}

// Whether the configuration fits the columns is known in part only once Spark has inferred their
// types: a meta class for values of another kind, or Drawgen on a column profiled as numbers or
// times, is refused then, before anything is profiled or trained.
void refuse_configuration_unlike_types(py::object parser, py::object config, py::object df,
                                       const CsvScan& scan) {
    py::object schema = df.attr("schema");
    auto type_of = [&](py::handle column) {
        return qm::type_name(schema[py::reinterpret_borrow<py::object>(column)].attr("dataType"));
    };
    auto first_value = [&](py::handle column) {
        const ColumnValues& values = *scan.column(py::str(column).cast<std::string>());
        return qm::format("{!r} (line {})", py::str(values.first), values.first_line);
    };
    py::dict overrides = config.attr("meta_overrides");
    for (auto [column, meta_name] : overrides) {
        std::string meta = py::str(meta_name).cast<std::string>();
        std::string type = type_of(column);
        for (const MetaNeed& need : kMetaNeeds) {
            if (meta != need.meta || among(need.spark_types, type)) continue;
            parser.attr("error")(qm::format(
                "argument -c/--config: meta_overrides gives the column {!r} to {}, which needs {}, "
                "but the column holds {} such as {}; leave the column out of meta_overrides or "
                "choose a class for its values",
                column, need.meta, need.needs, values_of(type), first_value(column)));
        }
    }
    for (auto [column, rule] : py::dict(config.attr("genrules"))) {
        if (py::str(rule.attr("model_type")).cast<std::string>() != "Drawgen") continue;
        bool categories = overrides.contains(column)
                              ? among(kCategoryMetas, py::str(overrides[column]).cast<std::string>())
                              : among(kCategoryTypes, type_of(column));
        if (categories) continue;
        parser.attr("error")(qm::format(
            "argument -c/--config: genrules gives the column {!r} to Drawgen, which draws "
            "categories, but the column holds {} such as {}, profiled as a range of values; give "
            "it to another model, or profile it as categories with meta_overrides (Labelprofile)",
            column, values_of(type_of(column)), first_value(column)));
    }
}

// The synthetic rows with their date-and-time columns turned into text of the input's shape;
// Spark's writer would write them all as "2015-01-01T10:00:00.000Z".
py::object times_as_written(py::object df, const CsvScan& scan) {
    py::module_ F = py::module_::import("pyspark.sql.functions");
    py::list columns;
    bool any = false;
    for (py::handle field : df.attr("schema").attr("fields")) {
        py::object name = field.attr("name");
        py::object column = F.attr("col")(py::str("`") + name + py::str("`"));
        const ColumnValues* values = scan.column(name.cast<std::string>());
        if (values && values->time_shape.seen &&
            qm::type_name(field.attr("dataType")) == "TimestampType") {
            column = F.attr("date_format")(column, values->time_shape.pattern()).attr("alias")(name);
            any = true;
        }
        columns.append(column);
    }
    return any ? df.attr("select")(*columns) : df;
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
    refuse_settings_unlike_input(parser, config, scan.rows, scan.header.size());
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
        conf.attr("set")("spark.driver.extraJavaOptions",
                         qm::format("\"-Dlog4j2.configurationFile={}\"", log_file));
        // A stop signal sent to the command's process group (Ctrl-C in a terminal, `timeout`, a
        // job scheduler) must reach this process alone, which stops Spark in order: the JVM and
        // its Python workers, killed mid-call, would each print their tracebacks.
        qm::compat::start_spark_gateway_apart(conf);
        session = m.attr("SparkSession").attr("builder").attr("config")("conf"_a = conf)
                      .attr("getOrCreate")();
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
        // Spark's writer trims the spaces around values and names unless told not to.
        df_synth.attr("write").attr("csv")(py::str(rows), "mode"_a = "Overwrite", "header"_a = true,
                                           "quote"_a = "\"", "escape"_a = "\"",
                                           "ignoreLeadingWhiteSpace"_a = false,
                                           "ignoreTrailingWhiteSpace"_a = false);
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
