// quillmore3.transformer.transformers.rankwarp: continuous columns as quantile scores. A value is
// placed on the column's profiled quantiles by piecewise-linear interpolation (a probability)
// and passed through the quantile function of a normal or uniform distribution; the inverse
// runs the same steps backwards. Every step is a whole-batch tensor operation.
#include "quillmore3/glue.hpp"
#include "quillmore3/scopes.hpp"
#include "quillmore3/transformer_parts.hpp"
#include "quillmore3/tensors.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

const qm::Uses uses{
    {"quillmore3.fieldkind", {"fieldkind_to_tf_type_map"}},
    {"quillmore3.meta",
         {"Narrowrealprofile", "Widerealprofile", "Wholeprofile", "Widewholeprofile"}},
    {"quillmore3.transformer.transformer", {"Transformer"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

using qm::tensors::cast;
using qm::tensors::tf;

qm::ClassRef Rankwarp;

py::object float64() { return tf().attr("float64"); }

// ---------------------------------------------------------------------------------------------
// Module functions

// The range of an integer dtype as values of the floating dtype `floating`, each end moved
// inwards to the nearest value that dtype holds: the float64 nearest the int64 maximum is 2^63,
// one past it, and casting that to int64 wraps round to the minimum.
std::pair<py::object, py::object> integer_range_in(py::object integer, py::object floating) {
    py::object np = py::module_::import("numpy");
    py::object kind = floating.attr("as_numpy_dtype");
    auto inside = [&](py::object bound) {
        py::object value = kind(bound);
        if (value.attr("__int__")().not_equal(bound))
            value = np.attr("nextafter")(value, kind(0));
        return value;
    };
    return {inside(integer.attr("min")), inside(integer.attr("max"))};
}

py::object round_and_cast(py::object x, py::object dtype) {
    py::object target = qm::tensors::as_dtype(dtype);
    if (target.attr("is_integer").cast<bool>()) {
        x = tf().attr("convert_to_tensor")(x);
        py::object source = x.attr("dtype");
        if (source.attr("is_floating").cast<bool>()) {
            x = tf().attr("math").attr("round")(x);  // half to even
            // Saturate rather than wrap: a value past the integer range keeps its sign, and NaN,
            // which no integer stands for, becomes 0 instead of the lowest integer.
            auto [low, high] = integer_range_in(target, source);
            x = tf().attr("clip_by_value")(x, low, high);
            x = tf().attr("where")(tf().attr("math").attr("is_nan")(x), tf().attr("zeros_like")(x), x);
        }
    }
    return cast(x, target);
}

// Piecewise-linear interpolation of (xp, yp) at x, in float64: yp[0] at or below xp[0], the
// last segment continued above xp[n-1], the upper value across repeated positions. Positions and
// values are halved before they are subtracted: halving is exact, and the difference of two
// halves never overflows, so columns near the ends of the double range interpolate too. The
// step is added in two halves for the same reason. Leading axes of xp and yp, if any, are
// batch axes that x shares: row i of x is interpolated on row i of xp and yp.
py::object interp_1d_tf(py::object x, py::object xp, py::object yp) {
    py::module_ t = tf();
    yp = cast(yp, float64());
    py::object batch_dims = py::int_(py::len(xp.attr("shape")) - 1);
    py::object n = t.attr("shape")(xp)[py::int_(-1)];
    py::object upper_idx = t.attr("searchsorted")(xp, cast(x, xp.attr("dtype")), "side"_a = "left");
    upper_idx = t.attr("minimum")(upper_idx, n - py::int_(1));
    py::object lower_idx = t.attr("maximum")(upper_idx - py::int_(1), py::int_(0));
    auto at = [&](py::object values, py::object indices) {
        return t.attr("gather")(values, indices, "batch_dims"_a = batch_dims);
    };
    py::object half = py::float_(0.5);
    py::object lower_xs = half * cast(at(xp, lower_idx), float64());
    py::object upper_xs = half * cast(at(xp, upper_idx), float64());
    py::object lower_ys = at(yp, lower_idx);
    py::object upper_ys = at(yp, upper_idx);
    py::object width = upper_xs - lower_xs;
    py::object share =
        t.attr("math").attr("divide_no_nan")(half * cast(x, float64()) - lower_xs, width);
    py::object step = share * (half * upper_ys - half * lower_ys);
    py::object inside = (lower_ys + step) + step;
    return t.attr("where")(t.attr("equal")(width, py::float_(0.0)), upper_ys, inside);
}

// An end of a 1-D tensor. The constructor runs eagerly as a rule, and reading the value is then
// far cheaper than slicing: a wide table builds hundreds of these transformers.
py::object element(py::object tensor, long at) {
    if (!py::bool_(tf().attr("executing_eagerly")())) return tensor[py::int_(at)];
    py::object values = tensor.attr("numpy")();
    return tf().attr("constant")(values[py::int_(at)], "dtype"_a = tensor.attr("dtype"));
}
py::object last(py::object tensor) { return element(tensor, -1); }
py::object first(py::object tensor) { return element(tensor, 0); }

// ---------------------------------------------------------------------------------------------
// The steps of a call, on the columns of k quantile transformers at once: every table is a
// (k, n) tensor and every bound a (k, 1) one, one row per transformer, and the values are (k,
// rows). One transformer is the case k = 1. Every step is elementwise along a row, so a column
// gets the same values alone as beside others.

struct Tables {
    bool inverse = false;
    bool normal = true;
    py::object dtype;                 // the layer dtype
    py::object engine;                // the dtype of the scores
    py::object q, r;                  // quantiles and references, (k, n)
    py::object q_mirrored, r_mirrored;  // -reversed(q), -reversed(r): the right-sided lookup
    py::object q_first, q_last, r_first, r_last;  // (k, 1)
    py::object low, high;             // domain_min/max forward, image_min/max inverse, (k, 1)
    py::object clip_min, clip_max;    // the score's bounds under "normal"
    py::object whole_low, whole_high; // an integer column's range in its own dtype, (k, 1)
};

// The whole numbers of an integer dtype that a column's first and last quantile denote: the
// nearest inwards, held within the dtype. A quantile is a double, which an integer near the
// ends of int64 may have rounded past them; the bounds themselves are exact integers.
std::pair<py::object, py::object> whole_range(py::object quantiles, py::object dtype) {
    py::object math = py::module_::import("math");
    py::object values = quantiles.attr("numpy")();
    py::object type_low = dtype.attr("min"), type_high = dtype.attr("max");
    auto held = [&](py::object value, bool upwards) {
        double number = value.cast<double>();
        if (std::isnan(number)) return upwards ? type_low : type_high;
        if (std::isinf(number)) return number < 0 ? type_low : type_high;
        py::object whole = math.attr(upwards ? "ceil" : "floor")(value);
        if (whole < type_low) return type_low;
        if (whole > type_high) return type_high;
        return whole;
    };
    py::int_ size(py::len(values));
    return {held(values[py::int_(0)], true), held(values[size - py::int_(1)], false)};
}

// The tables of transformers that share their direction, dtypes, distribution and number of
// quantiles, stacked row by row in the given order.
Tables stack_tables(py::list members) {
    py::module_ t = tf();
    py::object one = members[0];
    Tables tables;
    tables.inverse = py::bool_(one.attr("inverse"));
    tables.normal = one.attr("_output_distribution").cast<std::string>() == "normal";
    tables.dtype = one.attr("dtype");
    tables.engine = one.attr("_engine_dtype");
    auto stacked = [&](const char* name) {
        py::list rows;
        for (py::handle member : members) rows.append(member.attr(name));
        return t.attr("stack")(rows);
    };
    auto column = [&](py::object values) { return t.attr("reshape")(values, py::make_tuple(-1, 1)); };
    tables.q = stacked("quantiles");
    tables.r = stacked("references");
    py::object last_axis = py::make_tuple(-1);
    tables.q_mirrored = -t.attr("reverse")(tables.q, last_axis);
    tables.r_mirrored = -t.attr("reverse")(tables.r, last_axis);
    // table[:, :1] and table[:, -1:]
    py::object slice = py::module_::import("builtins").attr("slice");
    py::object all = slice(py::none());
    py::object head = slice(py::none(), 1), tail = slice(-1, py::none());
    tables.q_first = tables.q[py::make_tuple(all, head)];
    tables.q_last = tables.q[py::make_tuple(all, tail)];
    tables.r_first = tables.r[py::make_tuple(all, head)];
    tables.r_last = tables.r[py::make_tuple(all, tail)];
    tables.low = column(stacked(tables.inverse ? "image_min" : "domain_min"));
    tables.high = column(stacked(tables.inverse ? "image_max" : "domain_max"));
    tables.clip_min = one.attr("output_clip_min");
    tables.clip_max = one.attr("output_clip_max");
    py::object layer = qm::tensors::as_dtype(tables.dtype);
    if (tables.inverse && layer.attr("is_integer").cast<bool>()) {
        py::list lows, highs;
        for (py::handle member : members) {
            auto [low, high] = whole_range(member.attr("quantiles"), layer);
            lows.append(py::make_tuple(low));
            highs.append(py::make_tuple(high));
        }
        tables.whole_low = t.attr("constant")(lows, "dtype"_a = layer);
        tables.whole_high = t.attr("constant")(highs, "dtype"_a = layer);
    }
    return tables;
}

py::object interpolate(const Tables& tables, py::object x) {
    if (tables.inverse)
        return round_and_cast(interp_1d_tf(x, tables.r, tables.q), tables.q.attr("dtype"));
    // The mean of a left- and a right-sided interpolation: a value equal to a repeated quantile
    // lands in the middle of the references that the run spans.
    py::object left = interp_1d_tf(x, tables.q, tables.r);
    py::object right = interp_1d_tf(-x, tables.q_mirrored, tables.r_mirrored);
    return cast(py::float_(0.5) * (left - right), tables.r.attr("dtype"));
}

py::object unclip(const Tables& tables, py::object x, py::object lower_mask, py::object upper_mask) {
    py::module_ t = tf();
    py::object low = cast(tables.inverse ? tables.q_first : tables.r_first, x.attr("dtype"));
    py::object high = cast(tables.inverse ? tables.q_last : tables.r_last, x.attr("dtype"));
    x = t.attr("where")(lower_mask, low, x);
    return t.attr("where")(upper_mask, high, x);
}

// The standard normal's quantile function and distribution function, evaluated in float64.
// The scores themselves are float32, but evaluating these in float32 would add its own error
// on top of the score's rounding: for present-day timestamps that is several seconds.
// A probability that rounding carried a hair past 0 or 1 is held at the end: NaN otherwise.
py::object normal_quantile(py::object p) {
    py::object bounded = tf().attr("clip_by_value")(cast(p, float64()), py::float_(0.0), py::float_(1.0));
    return tf().attr("math").attr("ndtri")(bounded);
}

py::object normal_cdf(py::object x) {
    py::module_ t = tf();
    py::object z = cast(x, float64()) * py::float_(-0.7071067811865476);  // -x / sqrt(2)
    return py::float_(0.5) * t.attr("math").attr("erfc")(z);
}

py::object map_distribution(const Tables& tables, py::object x) {
    py::module_ t = tf();
    if (!tables.inverse) {
        if (!tables.normal) return cast(x, tables.engine);
        return t.attr("clip_by_value")(cast(normal_quantile(x), tables.engine), tables.clip_min,
                                       tables.clip_max);
    }
    py::object ref_dtype = tables.r.attr("dtype");
    // The score is read as the float32 feature it is, whatever dtype it arrives in.
    py::object p = tables.normal ? cast(normal_cdf(cast(x, tables.engine)), ref_dtype) : cast(x, ref_dtype);
    return t.attr("clip_by_value")(p, tables.low, tables.high);
}

// A value that decodes to NaN (a NaN score) takes the lowest quantile: NaN is no number of the
// column, and in a column with missing values it would read as one. Every value stays within the
// profiled range.
py::object within_profiled_range(const Tables& tables, py::object x) {
    py::module_ t = tf();
    py::object low = cast(tables.q_first, x.attr("dtype")), high = cast(tables.q_last, x.attr("dtype"));
    x = t.attr("where")(t.attr("math").attr("is_nan")(x), low, x);
    return t.attr("clip_by_value")(x, low, high);
}

// The scores of raw values (forward) or the raw values of scores (inverse), (k, rows).
py::object transform(const Tables& tables, py::object value) {
    py::module_ t = tf();
    if (!tables.inverse) {
        py::object x = round_and_cast(value, tables.q.attr("dtype"));
        py::object v = t.attr("clip_by_value")(x, tables.low, tables.high);
        py::object p = interpolate(tables, v);
        p = unclip(tables, p, t.attr("less_equal")(x, tables.low), t.attr("greater_equal")(x, tables.high));
        return map_distribution(tables, p);
    }
    py::object p = map_distribution(tables, value);
    py::object x = interpolate(tables, p);
    x = unclip(tables, x, t.attr("less_equal")(p, tables.low), t.attr("greater_equal")(p, tables.high));
    if (!qm::tensors::is_integer_dtype(tables.dtype)) {
        // Interpolation may round a hair past the last quantile.
        return within_profiled_range(tables, round_and_cast(x, tables.dtype));
    }
    // Held again once exact: near the ends of int64 the double range rounds past the integers'.
    x = round_and_cast(within_profiled_range(tables, x), tables.dtype);
    return t.attr("clip_by_value")(x, tables.whole_low, tables.whole_high);
}

// ---------------------------------------------------------------------------------------------
// Rankwarp

// The standard normal of the engine dtype with the scores' bounds, its quantiles at 1e-6 and
// 0.999999: made once for every transformer, which all share the same immutable distribution.
py::tuple standard_normal(py::object engine) {
    static py::dict* made = new py::dict();  // leaked: Python may be gone when statics die
    py::object key = engine.attr("name");
    if (!made->contains(key)) {
        py::module_ t = tf();
        py::object tfd = py::module_::import("tensorflow_probability").attr("distributions");
        qm::within(t.attr("init_scope")(), [&] {
            py::object normal = tfd.attr("Normal")("loc"_a = t.attr("constant")(0.0, "dtype"_a = engine),
                                                   "scale"_a = t.attr("constant")(1.0, "dtype"_a = engine));
            auto quantile = [&](double p) {
                return cast(normal.attr("quantile")(t.attr("constant")(p, "dtype"_a = engine)), engine);
            };
            (*made)[key] = py::make_tuple(normal, quantile(1e-6), quantile(0.999999));
        });
    }
    return (*made)[key];
}

// Tables are made eagerly, whatever context asks for them first, so that they serve every later
// trace and eager call alike.
Tables eager_tables(py::list members) {
    Tables tables;
    qm::within(tf().attr("init_scope")(), [&] { tables = stack_tables(members); });
    return tables;
}

// The transformer's own tables, made once and kept outside Keras' attribute tracking.
const Tables& own_tables(py::object self) {
    py::dict own = self.attr("__dict__");
    if (!own.contains("_tables")) {
        py::list members;
        members.append(self);
        own["_tables"] = py::capsule(new Tables(eager_tables(members)),
                                     [](void* tables) { delete static_cast<Tables*>(tables); });
    }
    return *py::capsule(own["_tables"]).get_pointer<Tables>();
}

// A step on one column's values of any shape: they become the single row of a (1, rows) table.
template <typename Step>
py::object on_own_row(py::object self, py::object x, Step step) {
    py::module_ t = tf();
    x = t.attr("convert_to_tensor")(x);
    py::object result = step(own_tables(self), t.attr("reshape")(x, py::make_tuple(1, -1)));
    result = t.attr("reshape")(result, t.attr("shape")(x));
    result.attr("set_shape")(x.attr("shape"));
    return result;
}

void rankwarp_init(py::object self, py::object col, py::object inverse, py::object quantiles,
                   py::object references, py::object dtype, py::object output_distribution,
                   py::object sub_transformers) {
    qm::require_str(output_distribution, "output_distribution");
    Rankwarp.super(self).attr("__init__")("col"_a = col, "dtype"_a = dtype, "inverse"_a = inverse,
                                          "sub_transformers"_a = sub_transformers);
    py::module_ t = tf();
    py::object np = py::module_::import("numpy");
    py::object q = t.attr("constant")(np.attr("squeeze")(quantiles.attr("T")));
    py::object r = t.attr("constant")(np.attr("squeeze")(references.attr("T")));
    py::object layer_dtype = qm::tensors::as_dtype(self.attr("dtype"));
    if (!layer_dtype.attr("is_integer").cast<bool>()) {
        q = round_and_cast(q, layer_dtype);
        r = round_and_cast(r, layer_dtype);
    }
    self.attr("quantiles") = q;
    self.attr("references") = r;
    std::string name = output_distribution.cast<std::string>();
    if (name != "normal" && name != "uniform")
        qm::raise(PyExc_NotImplementedError,
                  name + " not recognised. Only uniform and normal distributions are currently "
                         "implemented.");
    self.attr("_output_distribution") = output_distribution;

    bool is_inverse = py::bool_(self.attr("inverse"));
    py::object bounds = is_inverse ? r : q;
    py::object bounds_dtype = bounds.attr("dtype");
    // A millionth of the span of the bounds: a fixed threshold would swallow a column whose
    // whole range is below it (values of 1e-7) and blur one whose range is a few times it.
    // Scaled before subtracting, so that a span across the double range does not overflow.
    py::object threshold =
        bounds_dtype.attr("is_integer").cast<bool>()
            ? t.attr("constant")(0, "dtype"_a = bounds_dtype)
            : cast(py::float_(1e-6) * last(bounds) - py::float_(1e-6) * first(bounds), bounds_dtype);
    self.attr("bounds_threshold") = threshold;

    py::object tfd = py::module_::import("tensorflow_probability").attr("distributions");
    py::object engine = self.attr("_engine_dtype");
    if (name == "normal") {
        py::tuple normal = standard_normal(engine);
        self.attr("distribution") = normal[0];
        self.attr("output_clip_min") = normal[1];
        self.attr("output_clip_max") = normal[2];
    } else {
        self.attr("distribution") = tfd.attr("Uniform")("low"_a = 0.0, "high"_a = 1.0);
        self.attr("output_clip_min") = py::none();
        self.attr("output_clip_max") = py::none();
    }
    if (is_inverse) {
        self.attr("image_min") = first(r) + threshold;
        self.attr("image_max") = last(r) - threshold;
    } else {
        self.attr("domain_min") = first(q) + threshold;
        self.attr("domain_max") = last(q) - threshold;
    }
}

py::object rankwarp_interpolate(py::object self, py::object x) {
    return on_own_row(self, x, [](const Tables& tables, py::object row) { return interpolate(tables, row); });
}

py::object rankwarp_unclip(py::object self, py::object x, py::object lower_mask,
                           py::object upper_mask) {
    py::module_ t = tf();
    py::object row = py::make_tuple(1, -1);
    return on_own_row(self, x, [&](const Tables& tables, py::object values) {
        return unclip(tables, values, t.attr("reshape")(lower_mask, row), t.attr("reshape")(upper_mask, row));
    });
}

py::object rankwarp_map_distribution(py::object self, py::object x) {
    return on_own_row(self, x, [](const Tables& tables, py::object row) { return map_distribution(tables, row); });
}

py::dict rankwarp_call(py::object self, py::object xs, py::args, py::kwargs) {
    qm::require_dict(xs, "xs");
    py::object col = self.attr("_col");
    py::dict out;
    out[col] = on_own_row(self, xs[col], [](const Tables& tables, py::object row) { return transform(tables, row); });
    return out;
}

// The columns of several transformers in few operations: those that share their direction,
// dtypes, distribution and number of quantiles are stacked into one table and transformed
// together, each with its own quantiles. `xs` must hold every column they read, of one row
// count; the result holds each transformer's output under its column.
py::dict call_together(py::list transformers, py::dict xs) {
    py::module_ t = tf();
    py::dict out;
    std::vector<std::string> keys;
    std::vector<py::list> groups;
    for (py::handle transformer : transformers) {
        py::object q = transformer.attr("quantiles"), r = transformer.attr("references");
        py::object value = t.attr("convert_to_tensor")(xs[transformer.attr("_col")]);
        std::string key = py::str(py::make_tuple(
            py::bool_(transformer.attr("inverse")), transformer.attr("_output_distribution"),
            qm::tensors::as_dtype(transformer.attr("dtype")).attr("name"), q.attr("dtype").attr("name"),
            r.attr("dtype").attr("name"), q.attr("shape"), r.attr("shape"),
            value.attr("dtype").attr("name"), value.attr("shape").attr("rank")));
        auto found = std::find(keys.begin(), keys.end(), key);
        if (found == keys.end()) {
            keys.push_back(key);
            groups.emplace_back();
            found = keys.end() - 1;
        }
        groups[found - keys.begin()].append(transformer);
    }
    for (py::list& members : groups) {
        py::object rank = t.attr("convert_to_tensor")(xs[members[0].attr("_col")]).attr("shape").attr("rank");
        // One column, or columns that are not vectors of rows: each transformer on its own column.
        if (py::len(members) == 1 || !rank.equal(py::int_(1))) {
            for (py::handle member : members) {
                py::dict own;
                own[member.attr("_col")] = xs[member.attr("_col")];
                qm::tensors::update(out, member(own));
            }
            continue;
        }
        py::list columns;
        for (py::handle member : members) columns.append(xs[member.attr("_col")]);
        py::object rows = t.attr("stack")(columns);
        py::object result = t.attr("unstack")(transform(eager_tables(members), rows),
                                              "num"_a = py::len(members));
        long i = 0;
        for (py::handle member : members) out[member.attr("_col")] = result[py::int_(i++)];
    }
    return out;
}

py::dict rankwarp_get_config(py::object self) {
    py::dict config = Rankwarp.super(self).attr("get_config")();
    config["quantiles"] = self.attr("quantiles").attr("numpy")();
    config["references"] = self.attr("references").attr("numpy")();
    config["output_distribution"] = self.attr("_output_distribution");
    return config;
}

py::object rankwarp_from_dict(py::object cls, py::object d, py::object inverse) {
    py::object subs = qm::transformer_parts::checked_sub_transformers(cls, d, inverse);
    return cls("col"_a = d["col"], "dtype"_a = d["dtype"], "quantiles"_a = d["quantiles"],
               "references"_a = d["references"], "output_distribution"_a = d["output_distribution"],
               "inverse"_a = inverse, "sub_transformers"_a = subs);
}

py::object rankwarp_from_meta(py::object cls, py::object meta, py::object inverse,
                              py::object output_distribution) {
    qm::require_str(output_distribution, "output_distribution");
    py::object np = py::module_::import("numpy");
    py::object dtype = qm::transformer_parts::column_dtype(meta);
    py::list values = qm::tensors::new_list(meta.attr("quantiles"));
    // A meta of a column profiled with one quantile (stored configurations may hold one) is
    // read as a constant column: both ends of the range are that quantile.
    if (py::len(values) == 1) values.append(values[py::int_(0)]);
    py::object quantiles = np.attr("array")(values, "dtype"_a = "float64");
    py::object references = np.attr("linspace")(0.0, 1.0, py::len(quantiles), "dtype"_a = "float64");
    return cls("col"_a = meta.attr("name"), "inverse"_a = inverse, "quantiles"_a = quantiles,
               "references"_a = references, "dtype"_a = dtype,
               "output_distribution"_a = output_distribution);
}

}  // namespace

PYBIND11_MODULE(rankwarp, m) {
    uses.fill(m);
    m.doc() = "Quantile transformer of continuous columns.";
    py::object Transformer = qm::used("Transformer");
    qm::def_function(m, "interp_1d_tf", "x, xp, yp", py::cpp_function(&interp_1d_tf));
    qm::def_function(m, "round_and_cast", "x, dtype", py::cpp_function(&round_and_cast));
    qm::def_function(m, "call_together", "transformers, xs", py::cpp_function(&call_together));

    // The meta type parameter documents which metas the class accepts: the continuous ones.
    py::tuple continuous =
        py::make_tuple(qm::used("Narrowrealprofile"), qm::used("Widerealprofile"),
                       qm::used("Wholeprofile"), qm::used("Widewholeprofile"));
    py::object accepted = py::module_::import("typing").attr("Union")[continuous];
    qm::ClassDef rankwarp(m, "Rankwarp", py::make_tuple(Transformer[accepted]));
    rankwarp
        .doc("Maps a continuous column onto a normal or uniform score through its quantiles "
             "(forward) and scores back onto the column (inverse).\n\n"
             "Args:\n    col: the column name.\n    inverse: False encodes, True decodes.\n"
             "    quantiles: the column's quantiles, ascending.\n"
             "    references: the probabilities paired with the quantiles.\n"
             "    dtype: the column's TensorFlow dtype.\n"
             "    output_distribution: \"normal\" or \"uniform\".")
        .def("__init__",
             "self, col, inverse, quantiles, references, dtype, output_distribution='normal', "
             "sub_transformers=None",
             py::cpp_function(&rankwarp_init))
        .def("columns", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("features", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("call", "self, xs, *args, **kwargs", py::cpp_function(&rankwarp_call))
        .def("get_config", "self", py::cpp_function(&rankwarp_get_config))
        .def("from_dict", "cls, d, inverse", py::cpp_function(&rankwarp_from_dict),
             qm::Kind::classmethod)
        .def("from_meta", "cls, meta, inverse, output_distribution='normal'",
             py::cpp_function(&rankwarp_from_meta), qm::Kind::classmethod)
        .def("_interpolate", "self, x", py::cpp_function(&rankwarp_interpolate))
        .def("_unclip", "self, x, lower_mask, upper_mask", py::cpp_function(&rankwarp_unclip))
        .def("_map_distribution", "self, x", py::cpp_function(&rankwarp_map_distribution));
    rankwarp.create(Rankwarp);
}
