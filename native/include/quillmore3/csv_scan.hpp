// One pass over a CSV file, as Spark's CSV reader will take it with the command line's options
// (a header row, "," between fields, RFC 4180 quoting): its header, its first fault, its line
// end, and for each column what its values are, as far as the command must know before Spark
// infers the columns' types. Knows nothing of Python; reads in blocks of a fixed size and keeps
// nothing of the file but the header and the first value of note of each column.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qm::csv {

// A value of note and the line it was first found on; empty until one is found.
struct Seen {
    long long line = 0;
    std::string value;

    explicit operator bool() const { return line > 0; }
    void note(long long at, const std::string& text) {
        if (line == 0) line = at, value = text;
    }
};

// ---------------------------------------------------------------------------------------------
// The shape of dates and times

// How a field of digits is written: padded to two digits ("07") or not ("7"); "12" tells neither.
struct DigitWidth {
    bool padded = false, unpadded = false;

    void take(int digits, char first) {
        if (digits == 1) unpadded = true;
        else if (first == '0') padded = true;
    }
    bool agrees() const { return !(padded && unpadded); }
    // The letters of a date pattern that write the field so.
    std::string letters(char letter) const { return std::string(unpadded ? 1 : 2, letter); }
};

// The most digits of a second's fraction that Spark's times hold: microseconds.
inline constexpr int kMostFractionDigits = 6;

// How the dates and times of a column are written ("2015-01-01 10:30:00", "2015-1-1T10:30:00Z",
// "07:05", "2023-05-15 08:00:00-05:00"), learnt from its values, so that synthetic ones are
// written alike rather than in Spark's own "2015-01-01T10:30:00.000Z". A column fits a shape
// when every value is written in it: one width for each field, one separator between date and
// time, a date on every value or on none (a time of day), a zone on every value or on none, in
// one notation. The parts some values leave out (the day, the time, seconds, a fraction) are
// written on all synthetic values; a fraction with as many digits as the longest.
class TimeShape {
public:
    void take(const std::string& value) {
        Parsed parsed;
        if (!parse(value, parsed)) return void(fits_ = false);
        if (!any_) dated_ = parsed.dated, zoned_ = !parsed.zone.empty();
        any_ = true;
        if (parsed.dated != dated_ || parsed.zone.empty() == zoned_) fits_ = false;
        if (parsed.dated) {
            month_.take(parsed.month.digits, parsed.month.first);
            if (parsed.day.digits > 0) day_ = true, day_width_.take(parsed.day.digits, parsed.day.first);
        }
        if (parsed.hour.digits > 0) {
            if (parsed.separator != 0 && separator_ != 0 && parsed.separator != separator_)
                fits_ = false;
            if (parsed.separator != 0) separator_ = parsed.separator;
            time_ = true;
            hour_.take(parsed.hour.digits, parsed.hour.first);
            minute_.take(parsed.minute.digits, parsed.minute.first);
            if (parsed.second.digits > 0) seconds_ = true, second_.take(parsed.second.digits, parsed.second.first);
            fraction_ = std::max(fraction_, parsed.fraction);
        }
        if (!parsed.zone.empty()) take_zone(parsed.zone);
    }

    // A value that is no date or time (one too long to show, say).
    void take_other() { fits_ = false; }

    // Every value is written in one shape that `pattern` writes back as it stands.
    bool fits() const {
        return any_ && fits_ && fraction_ <= kMostFractionDigits && month_.agrees() &&
               day_width_.agrees() && hour_.agrees() && minute_.agrees() && second_.agrees();
    }
    // Times without a date: "13:45", "7:05:10.5".
    bool time_of_day() const { return any_ && !dated_; }

    // The pattern of Spark's date_format that writes values in this shape: of the wall clock at
    // the column's one zone offset, which the pattern writes as it stands, or of the UTC clock
    // with the offset in the column's notation when values carry several.
    std::string pattern() const {
        std::string p;
        if (dated_) {
            p = "yyyy-" + month_.letters('M');
            if (day_) p += "-" + day_width_.letters('d');
            if (time_) p += separator_ == 'T' ? "'T'" : " ";
        }
        if (time_) {
            p += hour_.letters('H') + ":" + minute_.letters('m');
            if (seconds_) p += ":" + second_.letters('s');
            if (seconds_ && fraction_ > 0) p += "." + std::string(fraction_, 'S');
        }
        if (zoned_ && !several_zones_) p += "'" + zone_ + "'";
        else if (zoned_) p += std::string(static_cast<std::size_t>(notation_), utc_letter_ ? 'X' : 'x');
        return p;
    }

    // The column's one zone offset, in seconds east of UTC; 0 without one.
    long long offset_seconds() const {
        if (!zoned_ || several_zones_ || zone_ == "Z") return 0;
        long long hours = std::atoll(zone_.substr(1, 2).c_str());
        long long minutes = zone_.size() > 3 ? std::atoll(zone_.substr(zone_.size() - 2).c_str()) : 0;
        return (zone_[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    }

private:
    // An offset's notation, by the count of the pattern letter that writes it: "+05:30" (3),
    // "+0530" (2), "+05" (1).
    enum class Notation { none = 0, hours = 1, compact = 2, colon = 3 };

    struct Digits {
        int digits = 0;
        char first = 0;
    };
    struct Parsed {
        bool dated = false;
        Digits month, day, hour, minute, second;
        char separator = 0;
        int fraction = 0;
        std::string zone;
    };

    // yyyy-M[-d][(' '|'T')time[zone]] or a time alone: H:m[:s[.fraction]], each of one or two
    // digits; zone: "Z", or a sign and hh[[:]mm].
    static bool parse(const std::string& v, Parsed& out) {
        std::size_t i = 0;
        auto digits = [&](int least, int most, Digits* into = nullptr) {
            std::size_t start = i;
            while (i < v.size() && i - start < static_cast<std::size_t>(most) &&
                   std::isdigit(static_cast<unsigned char>(v[i])))
                ++i;
            int n = static_cast<int>(i - start);
            if (into && n >= least) *into = Digits{n, v[start]};
            return n >= least;
        };
        auto is = [&](char c) { return i < v.size() && v[i] == c ? (++i, true) : false; };
        auto time = [&] {
            if (!digits(1, 2, &out.hour) || !is(':') || !digits(1, 2, &out.minute)) return false;
            if (!is(':')) return true;
            if (!digits(1, 2, &out.second)) return false;
            if (!is('.')) return true;
            std::size_t start = i;
            if (!digits(1, 64)) return false;
            out.fraction = static_cast<int>(i - start);
            return true;
        };
        if (v.size() > 4 && v[4] == '-') {
            if (!digits(4, 4) || !is('-') || !digits(1, 2, &out.month)) return false;
            out.dated = true;
            if (is('-') && !digits(1, 2, &out.day)) return false;
            if (i == v.size()) return true;
            if (v[i] != ' ' && v[i] != 'T') return false;
            out.separator = v[i++];
            if (!time()) return false;
            std::size_t zone = i;
            if (is('Z')) {
            } else if (is('+') || is('-')) {
                if (!digits(2, 2)) return false;
                if (is(':') ? !digits(2, 2) : i < v.size() && !digits(2, 2)) return false;
            }
            out.zone = v.substr(zone, i - zone);
        } else if (!time()) {
            return false;
        }
        return i == v.size();
    }

    void take_zone(const std::string& zone) {
        if (zone_.empty()) zone_ = zone;
        else if (zone != zone_) several_zones_ = true;
        if (zone == "Z") return void(utc_letter_ = true);
        Notation notation = zone.size() == 6 ? Notation::colon
                            : zone.size() == 5 ? Notation::compact
                                               : Notation::hours;
        if (notation_ != Notation::none && notation != notation_) fits_ = false;
        notation_ = notation;
    }

    bool any_ = false, fits_ = true;
    bool dated_ = false, day_ = false, time_ = false, seconds_ = false;
    char separator_ = 0;
    int fraction_ = 0;
    DigitWidth month_, day_width_, hour_, minute_, second_;
    bool zoned_ = false, several_zones_ = false, utc_letter_ = false;
    std::string zone_;  // the first value's zone, as written
    Notation notation_ = Notation::none;
};

// ---------------------------------------------------------------------------------------------
// What the scan finds

// What the values of one column are.
// How many distinct values of a column the scan keeps.
inline constexpr std::size_t kSomeValues = 4;

struct ColumnValues {
    bool any = false;            // a value at all, not only missing cells
    long long missing_line = 0;  // the first missing cell
    Seen first;                  // the first value, for messages
    std::vector<Seen> some;      // the first few distinct values as written, for messages
    bool whole = true;  // every value a whole number (a sign and digits), as integers are inferred
    Seen not_whole;     // the first value that is no whole number
    Seen too_large;     // the first whole number beyond 64 bits
    // Every value a number as Spark reads floating-point numbers (Java's grammar, "Inf", "NaN").
    bool numeric = true;
    bool nan_only = true;  // no value but "NaN", which Spark reads as a missing cell
    Seen infinite;         // the first number too large for a double, or "Inf"
    // The first value Spark would read as a number or a boolean though it is written as text,
    // which neither can give back: leading zeros, a '+', spaces around it, digits other than
    // ASCII ones, Java's own spellings of numbers ("1F", "9.5d", "0x1p3", "Infinity", "-NaN"),
    // booleans in capitals.
    Seen written_as_text;
    // The first value of nothing but white space (spaces, tabs, line breaks), which readers such
    // as pandas take for a blank line when it is a line's only field and stands unquoted.
    Seen blank;
    bool counts_from_zero = true;  // the values are 0, 1, 2, ... on the rows in turn
    TimeShape time_shape;

    // The value that keeps the column as text whatever type Spark would infer, if any: one
    // written as text, or in a column of whole numbers one that 64 bits cannot hold (Spark would
    // make the column decimals, or floating-point numbers that lose its digits).
    const Seen* kept_as_text() const {
        if (written_as_text) return &written_as_text;
        if (whole && too_large) return &too_large;
        return nullptr;
    }
};

// The first fault of the file: its line, its column (1-based; 0 when the fault is the row's).
struct CsvFault {
    long long line = 0;
    std::size_t column = 0;
    std::string what;
};

struct CsvScan {
    std::vector<std::string> header;
    std::vector<ColumnValues> columns;
    long long rows = 0;
    bool blank = true;  // nothing but spaces, tabs and line breaks
    // How the file's lines end outside quotes: Spark is told, so that it neither guesses from a
    // line break inside quotes nor rewrites the ones inside quotes.
    std::string line_end = "\n";
    bool breaks_in_quotes = false;  // a line break inside a quoted field
    std::optional<CsvFault> fault;

    // The values of the column of that name, if the header has one.
    const ColumnValues* column(const std::string& name) const {
        auto at = std::find(header.begin(), header.end(), name);
        return at == header.end() ? nullptr : &columns[at - header.begin()];
    }
};

// ---------------------------------------------------------------------------------------------
// Numbers

// A number as Java's Double.parseDouble (which Spark's type inference and reader use) takes it,
// read byte by byte: an optional sign, digits with at most one '.', an optional exponent and an
// optional 'd' or 'f' suffix, or a hexadecimal number with a binary exponent ("0x1.8p3"). Its
// value is kept as up to 20 significant digits and a decimal exponent, enough to tell whether it
// is beyond the range of a double.
class NumberReader {
public:
    void reset() { *this = NumberReader(); }

    void take(unsigned char c) {
        if (state_ == State::Invalid) return;
        if (hexadecimal_) return take_hexadecimal(c);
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
            if ((c == 'x' || c == 'X') && integer_digits_ == 1 && first_digit_zero_) {
                hexadecimal_ = true;
                return void(state_ = State::HexStart);
            }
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
               state_ == State::ExponentDigits || state_ == State::BinaryExponentDigits ||
               state_ == State::Suffix;
    }
    // An integer part of two or more digits that starts with 0, as in ZIP codes: "02134".
    bool leading_zero() const { return leading_zero_; }
    // A number in a spelling of Java's own, with a type suffix ("1F", "9.5d") or hexadecimal
    // ("0x1p3"): Spark reads it as a floating-point number, which is written back otherwise.
    bool java_spelling() const { return complete() && (state_ == State::Suffix || hexadecimal_); }

    bool infinite() const {
        if (!complete() || hexadecimal_ || significant_.empty()) return false;
        long long exponent = point_ + (exponent_negative_ ? -exponent_ : exponent_);
        std::string normal = "0." + significant_ + "e" + std::to_string(exponent);
        return std::isinf(std::strtod(normal.c_str(), nullptr));
    }

private:
    enum class State {
        Start, Sign, Integer, PointFirst, Fraction, Exponent, ExponentSign, ExponentDigits,
        HexStart, HexInteger, HexPointFirst, HexFraction, BinaryExponent, BinaryExponentSign,
        BinaryExponentDigits, Suffix, Invalid
    };
    static bool is_suffix(unsigned char c) { return c == 'd' || c == 'D' || c == 'f' || c == 'F'; }

    // After "0x": hexadecimal digits with at most one '.', then a binary exponent, which Java
    // requires ("0x10" is no number), then an optional suffix.
    void take_hexadecimal(unsigned char c) {
        bool hex_digit = std::isxdigit(c) != 0, digit = c >= '0' && c <= '9';
        switch (state_) {
        case State::HexStart:
        case State::HexInteger:
            if (hex_digit) return void(state_ = State::HexInteger);
            if (c == '.') return void(state_ = state_ == State::HexStart ? State::HexPointFirst
                                                                         : State::HexFraction);
            if (state_ == State::HexInteger && (c == 'p' || c == 'P'))
                return void(state_ = State::BinaryExponent);
            break;
        case State::HexPointFirst:
        case State::HexFraction:
            if (hex_digit) return void(state_ = State::HexFraction);
            if (state_ == State::HexFraction && (c == 'p' || c == 'P'))
                return void(state_ = State::BinaryExponent);
            break;
        case State::BinaryExponent:
            if (c == '+' || c == '-') return void(state_ = State::BinaryExponentSign);
            [[fallthrough]];
        case State::BinaryExponentSign:
        case State::BinaryExponentDigits:
            if (digit) return void(state_ = State::BinaryExponentDigits);
            if (state_ == State::BinaryExponentDigits && is_suffix(c))
                return void(state_ = State::Suffix);
            break;
        default:
            break;
        }
        state_ = State::Invalid;
    }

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
    bool hexadecimal_ = false;
};

// ---------------------------------------------------------------------------------------------
// Records

// Characters a file of another kind separates its fields with, and how a message names them.
struct Separator {
    char character;
    const char* plural;
};
inline constexpr Separator kOtherSeparators[] = {
    {'\t', "tabs"}, {';', "semicolons (;)"}, {'|', "vertical bars (|)"}};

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
        // tells a file separated by it, even where its fields hold commas too. A header of one
        // name holding one ("price|eur") over rows that hold none is a column of its own.
        for (std::size_t i = 0; i < std::size(kOtherSeparators); ++i) {
            if (header_separators_[i] == 0 || separator_count_differs_[i]) continue;
            const Separator& separator = kOtherSeparators[i];
            return fail(1, 0,
                        (scan_.header.size() == 1
                             ? std::string("the header row is one name holding ") + separator.plural
                             : "the header row and every row hold " +
                                   std::to_string(header_separators_[i]) + " " + separator.plural +
                                   " each") +
                            ": " + separated_otherwise(separator));
        }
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

    // Spark's reader takes one line end for all lines: a "\r" would be left in the last value of
    // every line that ends otherwise, or a "\n" would join two lines.
    bool same_line_end(bool after_carriage_return) {
        LineEnd end = after_carriage_return ? LineEnd::CRLF : LineEnd::LF;
        if (line_end_ == LineEnd::None) {
            line_end_ = end, line_end_line_ = line_;
            scan_.line_end = end == LineEnd::CRLF ? "\r\n" : "\n";
        }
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
            // Line breaks inside quotes, "\r" alone included, are text.
            if (c == '"') state_ = State::QuoteInQuoted;
            else text(c);
            if (c == '\n' || c == '\r') scan_.breaks_in_quotes = true;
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
        if (c != ' ' && (c < '\t' || c > '\r')) only_blanks_ = false;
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
        // All start with '-', 'I' or 'N': most values are passed over at their first byte.
        if (clipped_ || shown_.empty() || (shown_[0] != '-' && shown_[0] != 'I' && shown_[0] != 'N'))
            return false;
        return std::any_of(words.begin(), words.end(), [&](const char* w) { return shown_ == w; });
    }

    void end_field() {
        if (!header_done_) {
            scan_.header.push_back(name_);
        } else if (field_ < scan_.columns.size() && length_ > 0) {  // an empty field is missing
            ColumnValues& column = scan_.columns[field_];
            std::string value = clipped_ ? shown_ + "..." : shown_;
            column.first.note(field_line_, value);
            if (column.some.size() < kSomeValues &&
                std::none_of(column.some.begin(), column.some.end(),
                             [&](const Seen& seen) { return seen.value == value; }))
                column.some.push_back(Seen{field_line_, value});
            column.any = true;
            bool whole = whole_ && digits_ > 0;
            if (whole) {
                if (beyond_64_bits_) column.too_large.note(field_line_, value);
            } else if (column.whole) {
                column.whole = false, column.not_whole.note(field_line_, value);
            }
            bool word_infinite = number_word({"Inf", "-Inf", "Infinity", "-Infinity"});
            bool not_a_number = number_word({"NaN", "-NaN"});
            bool number = number_.complete() || word_infinite || not_a_number;
            if (!number) column.numeric = false;
            if (!not_a_number) column.nan_only = false;
            if (word_infinite || number_.infinite()) column.infinite.note(field_line_, value);
            // Spark reads "TRUE" and "False" as booleans, which come back as "true" and "false".
            bool boolean_in_other_case = false;
            if (!clipped_ && (shown_.size() == 4 || shown_.size() == 5)) {
                std::string lower = shown_;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                boolean_in_other_case = (lower == "true" || lower == "false") && lower != shown_;
            }
            // Java's words for numbers other than Spark's own "NaN" (a missing cell): Spark reads
            // "Infinity" and "-NaN" as numbers too.
            bool java_word = number_word({"-NaN", "Infinity", "-Infinity"});
            if (starts_apart_ || ends_apart_ || non_ascii_ || (number && number_.leading_zero()) ||
                number_.java_spelling() || java_word || boolean_in_other_case)
                column.written_as_text.note(field_line_, value);
            if (only_blanks_) column.blank.note(field_line_, value);
            if (clipped_) column.time_shape.take_other();
            else column.time_shape.take(shown_);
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
        starts_apart_ = false, ends_apart_ = false, non_ascii_ = false, only_blanks_ = true;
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

    // The line "sep=;" that spreadsheet programs write above a table to name its separator,
    // read with commas: one name "sep=;", or for "sep=," the names "sep=" and "".
    bool is_separator_line() const {
        auto lowered = [](std::string text) {
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        };
        const std::vector<std::string>& names = scan_.header;
        if (names.size() == 2) return lowered(names[0]) == "sep=" && names[1].empty();
        return names.size() == 1 && names[0].size() == 5 && lowered(names[0].substr(0, 4)) == "sep=" &&
               !std::isalnum(static_cast<unsigned char>(names[0][4]));
    }

    void end_record() {
        bool quoted_last = quoted_;
        end_field();
        if (!header_done_) {
            header_done_ = true;
            scan_.columns.resize(scan_.header.size());
            std::copy(std::begin(record_separators_), std::end(record_separators_),
                      std::begin(header_separators_));
            if (!quoted_last && is_separator_line()) {
                char separator = scan_.header.size() == 2 ? ',' : scan_.header[0][4];
                std::string line = scan_.header[0].substr(0, 4) +
                                   (separator == '\t' ? std::string("\\t") : std::string(1, separator));
                return fail(record_line_, 0,
                            "\"" + line +
                                "\" is a spreadsheet's note of the separator, not the header row: "
                                "remove that line" +
                                (separator == ',' ? ""
                                                  : " and save the file as comma-separated values "
                                                    "(CSV)"));
            }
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
    bool starts_apart_ = false, ends_apart_ = false, non_ascii_ = false, only_blanks_ = true;
    NumberReader number_;
    // The UTF-8 character being read.
    int utf8_needed_ = 0;
    unsigned char utf8_lead_ = 0, utf8_low_ = 0x80, utf8_high_ = 0xBF;
    long long utf8_line_ = 0;
    std::size_t utf8_column_ = 0;
};

// One pass over `file` in blocks of a fixed size; `between_blocks` runs after each (a signal's
// handler gets its turn there).
inline CsvScan scan_csv(std::FILE* file, const std::function<void()>& between_blocks) {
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

}  // namespace qm::csv
