// Holding generated values within their column's range, shared by the pandas and the Spark
// interface. The model decodes through doubles, which cannot hold every 64-bit integer, every
// nanosecond of a present-day instant or, inside TensorFlow, a subnormal float; so the last step
// of assembly holds every value within the column's own range, in the column's own unit (integers,
// floats, instants counted in the unit of the column's type, days), where no rounding follows.
//
// The range of a column is that of the frame the model was fitted on, kept by the interface as
// exact numbers, within the range its profile's quantiles denote; the profile alone serves where
// the interface kept none.
#pragma once

#include "quillmore3/glue.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace qm::ranges {

constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

// ---------------------------------------------------------------------------------------------
// Loops over buffers

template <typename T>
void clamp_integers(T* values, Py_ssize_t count, T low, T high) {
    for (Py_ssize_t i = 0; i < count; ++i) values[i] = std::min(std::max(values[i], low), high);
}

// A NaN, which stands for no number of the column, takes the low end when that is a number.
// `whole` rounds half to even first (the default rounding mode).
template <typename F>
void clamp_floats(F* values, Py_ssize_t count, F low, F high, bool whole) {
    bool nan_to_low = std::isfinite(low);
    for (Py_ssize_t i = 0; i < count; ++i) {
        F value = whole ? std::nearbyint(values[i]) : values[i];
        if (value < low || (nan_to_low && std::isnan(value))) value = low;
        else if (value > high) value = high;
        values[i] = value;
    }
}

// The instant, counted in 1/`per_second` seconds, of seconds since the epoch. Whole seconds and
// their fraction are taken apart, so the instant keeps every digit the double holds. Beyond what
// int64 counts it is held at its ends (the lowest being NaT's neighbour); `beyond` is set when it
// lies more than a millisecond past them: the seconds of the ends themselves are no exact
// doubles and round a little past.
inline int64_t instant_of(double seconds, int64_t per_second, bool* beyond = nullptr) {
    constexpr int64_t kLast = std::numeric_limits<int64_t>::max(), kFirst = kNaT + 1;
    double whole = std::floor(seconds);
    if (!(std::fabs(whole) < 9.3e18 / static_cast<double>(per_second))) {
        if (beyond) *beyond = true;
        return seconds > 0 ? kLast : kFirst;
    }
    int64_t fraction = std::llround((seconds - whole) * static_cast<double>(per_second));
    __int128 instant = static_cast<__int128>(static_cast<int64_t>(whole)) * per_second + fraction;
    __int128 slack = per_second / 1000;
    if (beyond && (instant > kLast + slack || instant < kFirst - slack)) *beyond = true;
    if (instant > kLast) return kLast;
    if (instant < kFirst) return kFirst;
    return static_cast<int64_t>(instant);
}

// ---------------------------------------------------------------------------------------------
// A column's range

// How a column's values are counted: whole numbers within `low`..`high` of their type, floats,
// or seconds held as instants counted in 1/`per_second` seconds (86400 seconds a unit for days:
// `per_second` 0).
struct Unit {
    enum Kind { integer, floating, instant, day } kind = floating;
    int64_t per_second = 1;
    int64_t type_low = std::numeric_limits<int64_t>::min();
    int64_t type_high = std::numeric_limits<int64_t>::max();
};

struct Range {
    bool known = false;
    int64_t low = 0, high = 0;  // integers, instants, days
    double float_low = 0.0, float_high = 0.0;
};

inline Unit integer_unit(int bits) {
    Unit unit;
    unit.kind = Unit::integer;
    if (bits == 32) {
        unit.type_low = std::numeric_limits<int32_t>::min();
        unit.type_high = std::numeric_limits<int32_t>::max();
    }
    return unit;
}
inline Unit floating_unit() { return Unit{}; }
inline Unit instant_unit(int64_t per_second) { return Unit{Unit::instant, per_second}; }
inline Unit day_unit() { return Unit{Unit::day, 0}; }

// The whole number nearest a double on the given side, held within the type's range.
inline int64_t whole_within(double value, bool upwards, const Unit& unit) {
    double whole = upwards ? std::ceil(value) : std::floor(value);
    if (!(whole > static_cast<double>(unit.type_low))) return unit.type_low;
    if (!(whole < static_cast<double>(unit.type_high))) return unit.type_high;
    return std::clamp(static_cast<int64_t>(whole), unit.type_low, unit.type_high);
}

// The range the profile's first and last quantile denote, in the unit. A quantile is a double:
// an integer or an instant rounded into it may lie a few of its units away, so such ends are
// widened by as much; floats are their own quantiles.
inline Range profiled_range(double first, double last, const Unit& unit) {
    Range range;
    if (!std::isfinite(first) || !std::isfinite(last) || first > last) return range;
    range.known = true;
    if (unit.kind == Unit::floating) {
        range.float_low = first;
        range.float_high = last;
        return range;
    }
    auto widened = [](double value, double direction) {
        double step = std::nextafter(std::fabs(value), INFINITY) - std::fabs(value);
        return value + direction * 4 * step;
    };
    double low = widened(first, -1), high = widened(last, 1);
    switch (unit.kind) {
        case Unit::integer:
            range.low = whole_within(low, true, unit);
            range.high = whole_within(high, false, unit);
            break;
        case Unit::instant:
            range.low = instant_of(low, unit.per_second);
            range.high = instant_of(high, unit.per_second);
            break;
        default:  // days
            range.low = whole_within(low / 86400.0, true, unit);
            range.high = whole_within(high / 86400.0, false, unit);
    }
    return range;
}

// The range of a fitted frame's column, as the interface kept it: (low, high) in the unit.
inline Range fitted_range(py::handle bounds, const Unit& unit) {
    Range range;
    if (bounds.is_none()) return range;
    py::tuple pair = py::reinterpret_borrow<py::tuple>(bounds);
    range.known = true;
    if (unit.kind == Unit::floating) {
        range.float_low = pair[0].cast<double>();
        range.float_high = pair[1].cast<double>();
    } else {
        range.low = pair[0].cast<int64_t>();
        range.high = pair[1].cast<int64_t>();
    }
    return range;
}

// The fitted range within the profiled one; either alone where the other is unknown, and the
// profiled one where they do not meet (a frame fitted that was not the one profiled).
inline Range combined(const Range& profiled, const Range& fitted, const Unit& unit) {
    if (!fitted.known) return profiled;
    if (!profiled.known) return fitted;
    Range range = profiled;
    if (unit.kind == Unit::floating) {
        range.float_low = std::max(profiled.float_low, fitted.float_low);
        range.float_high = std::min(profiled.float_high, fitted.float_high);
        return range.float_low <= range.float_high ? range : profiled;
    }
    range.low = std::max(profiled.low, fitted.low);
    range.high = std::min(profiled.high, fitted.high);
    return range.low <= range.high ? range : profiled;
}

// The quantiles a meta holds for its column: its own, or a datetime meta's timestamps'; None for
// metas without.
inline py::object quantiles_of(py::handle meta) {
    if (py::hasattr(meta, "quantiles")) return meta.attr("quantiles");
    if (py::hasattr(meta, "unix_meta")) return meta.attr("unix_meta").attr("quantiles");
    return py::none();
}

// Whether the meta asks for whole numbers whatever the column's type.
inline bool wants_whole_numbers(py::handle meta) {
    for (py::handle cls : meta.get_type().attr("__mro__")) {
        std::string name = py::str(cls.attr("__name__"));
        if (name == "Wholeprofile" || name == "Widewholeprofile") return true;
    }
    return false;
}

// The range of one column: the interface's bounds for it (or None) within its profile's.
inline Range column_range(py::handle meta, py::handle bounds, const Unit& unit) {
    py::object quantiles = quantiles_of(meta);
    Range profiled;
    if (!quantiles.is_none() && py::len(quantiles) > 0) {
        py::list values(quantiles);
        profiled = profiled_range(values[0].cast<double>(), values[py::len(values) - 1].cast<double>(),
                                  unit);
    }
    return combined(profiled, fitted_range(bounds, unit), unit);
}

// ---------------------------------------------------------------------------------------------
// Arrays

template <typename T>
py::array_t<T> copy_of(py::array values) {
    py::array_t<T, py::array::c_style | py::array::forcecast> in(values);
    py::array_t<T> out(in.size());
    std::copy(in.data(), in.data() + in.size(), out.mutable_data());
    return out;
}

template <typename T>
py::array clamped_integer_copy(py::array values, const Range& range) {
    py::array_t<T> out = copy_of<T>(values);
    T low = static_cast<T>(std::max<int64_t>(range.low, std::numeric_limits<T>::min()));
    T high = static_cast<T>(std::min<int64_t>(range.high, std::numeric_limits<T>::max()));
    clamp_integers(out.mutable_data(), out.size(), low, high);
    return out;
}

template <typename F>
py::array clamped_float_copy(py::array values, const Range& range, bool whole) {
    py::array_t<F> out = copy_of<F>(values);
    double low = range.float_low, high = range.float_high;
    if (whole && std::ceil(low) <= std::floor(high)) {
        low = std::ceil(low);
        high = std::floor(high);
    }
    clamp_floats(out.mutable_data(), out.size(), static_cast<F>(low), static_cast<F>(high), whole);
    return out;
}

// Generated numbers (int32, int64, float32 or float64, one-dimensional) held within the range,
// as a new array of their dtype; `whole` rounds floats to whole numbers first. Other arrays come
// back as they are.
inline py::object clamped(py::object values, const Range& range, bool whole) {
    if (!py::isinstance<py::array>(values)) return values;
    py::array array(values);
    if (array.ndim() != 1) return values;
    py::dtype dtype = array.dtype();
    char kind = dtype.kind();
    if (!range.known) {
        if (!(whole && kind == 'f')) return values;
        Range open;
        open.float_low = -INFINITY;
        open.float_high = INFINITY;
        return kind == 'f' && dtype.itemsize() == 4 ? clamped_float_copy<float>(array, open, true)
                                                    : clamped_float_copy<double>(array, open, true);
    }
    if (kind == 'i' && dtype.itemsize() == 4) return clamped_integer_copy<int32_t>(array, range);
    if (kind == 'i' && dtype.itemsize() == 8) return clamped_integer_copy<int64_t>(array, range);
    if (kind == 'f' && dtype.itemsize() == 4) return clamped_float_copy<float>(array, range, whole);
    if (kind == 'f' && dtype.itemsize() == 8) return clamped_float_copy<double>(array, range, whole);
    return values;
}

// Seconds since the epoch as instants counted in 1/`per_second` seconds (days for a day unit),
// held within the range; NaN gives NaT. Seconds beyond what int64 counts are no instant at all
// and are refused naming the column.
inline py::array_t<int64_t> instants_from_seconds(py::handle column, py::object seconds_values,
                                                  const Unit& unit, const Range& range) {
    py::array_t<double, py::array::c_style | py::array::forcecast> seconds(
        py::module_::import("numpy").attr("asarray")(seconds_values, "dtype"_a = "float64"));
    py::array_t<int64_t> instants(seconds.size());
    const double* in = seconds.data();
    int64_t* out = instants.mutable_data();
    for (Py_ssize_t i = 0; i < seconds.size(); ++i) {
        if (std::isnan(in[i])) {
            out[i] = kNaT;
            continue;
        }
        bool beyond = false;
        int64_t instant = unit.kind == Unit::day
                              ? whole_within(std::floor(in[i] / 86400.0), false, unit)
                              : instant_of(in[i], unit.per_second, &beyond);
        if (beyond || (unit.kind == Unit::day && !(std::fabs(in[i]) < 1e17)))
            raise_value_error(format(
                "Column {!r} got {!r} seconds, which is no instant a datetime column can hold",
                column, in[i]));
        if (range.known) instant = std::min(std::max(instant, range.low), range.high);
        out[i] = instant;
    }
    return instants;
}

}  // namespace qm::ranges
