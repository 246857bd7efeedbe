// Column types of the CSV parts of a worksheet file.
//
// The worksheet JSON carries, beside the worksheet's fields, the member
// "data_column_types": for each CSV part ("original_data", "present_data")
// one entry per column, None (the column is read as the CSV reader infers
// it) or an object of these members:
//   "dtype"       the column's type, one of the forms the reader rebuilds:
//                 numpy numbers and flags ("int8" ... "uint64", "float32",
//                 "float64", "bool"), pandas' nullable ones ("Int8" ...
//                 "UInt64", "Float32", "Float64", "boolean"), "object" and
//                 "string" texts, "category", "datetime64[<unit>]" (unit s,
//                 ms, us or ns; a zone in "zone"), and pyarrow types
//                 ("<arrow type>[pyarrow]": integers, float, double, bool,
//                 string, large_string, timestamp[<unit>], date32[day]);
//                 files of an earlier writer also hold
//                 "datetime64[<unit>, <zone name>]"
//   "text"        true for a text column
//   "storage"     "pyarrow" for pandas' text type held by pyarrow
//   "empty"       of a text or category column: "text" when every empty
//                 field is an empty text, else the row positions of the
//                 empty texts (without it every empty field is missing)
//   "categories", "ordered"  of a category column: its categories (texts,
//                 numbers and flags whose text forms differ) and order
//   "zone"        of a zone-aware date-time column: {"kind": "utc"},
//                 {"kind": "pytz" | "zoneinfo", "key": <IANA name>} or
//                 {"kind": "offset", "seconds": <n>, "name": <text or None>}
//   "sparse"      of a sparse column: its fill value
//   "label"       the column's label when it is a number or a flag (the
//                 header holds its text form)
// A stored entry is matched against these forms, within bounds; a column
// whose entry does not match, or whose values its type cannot hold, is read
// as the CSV reader infers it and named to the caller.
#include "sheetdesk.hpp"

#include <string>
#include <utility>

namespace sheetdesk {
namespace {

py::object pandas() { return tc::module("pandas"); }
py::object numpy() { return tc::module("numpy"); }
py::object builtin(const char* name) { return tc::lookup("builtins", name); }

bool is_one_of(const std::string& text, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (text == n) return true;
    }
    return false;
}

// The text of a str, or "" (with `ok` false, when given) for anything else.
std::string text_of(py::handle v, bool* ok = nullptr) {
    const bool text = PyUnicode_Check(v.ptr());
    if (ok) *ok = text;
    return text ? std::string(tc::utf8(v)) : std::string();
}

bool is_json_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// Whether `text` matches the whole regular expression `pattern`.
bool full_match(const std::string& pattern, const std::string& text) {
    return !tc::lookup("re", "fullmatch")(pattern, text).is_none();
}

constexpr const char* kZoneName = R"([A-Za-z][A-Za-z0-9_+\-]{0,31}(/[A-Za-z0-9_+\-]{1,32}){0,2})";
constexpr size_t kMaxNameLength = 64;

// --- what the writer records ----------------------------------------------------------------

[[noreturn]] void refuse_column(py::handle label, const std::string& why) {
    tc::raise(PyExc_ValueError,
              py::str("The worksheet cannot be saved so that it opens again: column {!r} {}").format(label, why));
}

// The zone form of a zone-aware column's time zone (refused when it has no
// form that rebuilds it).
py::dict zone_form(py::handle label, py::handle tz) {
    py::dict out;
    py::object dt = tc::module("datetime");
    std::string module = py::str(tc::attr(py::type::of(tz), "__module__"));
    bool named = false;
    if (module.rfind("pytz", 0) == 0) {
        py::object zone = py::getattr(tz, "zone", py::none());
        if (PyUnicode_Check(zone.ptr())) {
            out["kind"] = "pytz";
            out["key"] = zone;
            named = true;
        }
    } else if (py::isinstance(tz, tc::lookup("zoneinfo", "ZoneInfo"))) {
        py::object key = tc::attr(tz, "key");
        if (PyUnicode_Check(key.ptr())) {
            out["kind"] = "zoneinfo";
            out["key"] = key;
            named = true;
        }
    }
    if (named) {
        std::string key = text_of(out["key"]);
        if (key == "UTC" || full_match(kZoneName, key)) return out;
        out.clear();
    }
    bool from_dateutil = module.rfind("dateutil", 0) == 0;
    bool utc = tz.is(tc::attr(dt.attr("timezone"), "utc")) ||
               (from_dateutil && py::isinstance(tz, tc::lookup("dateutil.tz", "tzutc")));
    if (utc) {
        out["kind"] = "utc";
        return out;
    }
    bool fixed = py::isinstance(tz, dt.attr("timezone")) ||
                 (from_dateutil && py::isinstance(tz, tc::lookup("dateutil.tz", "tzoffset"))) ||
                 (module.rfind("pytz", 0) == 0 && py::isinstance(tz, tc::lookup("pytz", "_FixedOffset")));
    if (fixed) {
        py::object offset = tz.attr("utcoffset")(py::none());
        py::object name = tz.attr("tzname")(py::none());
        double seconds = offset.attr("total_seconds")().cast<double>();
        if (seconds == static_cast<double>(static_cast<long long>(seconds)) && seconds > -86400 && seconds < 86400 &&
            (name.is_none() || (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) <= static_cast<Py_ssize_t>(kMaxNameLength)))) {
            out["kind"] = "offset";
            out["seconds"] = py::int_(static_cast<long long>(seconds));
            out["name"] = name;
            return out;
        }
    }
    refuse_column(label, py::str("has the time zone {!r}, which is not stored; convert it to UTC or a named "
                                 "zone first").format(tz).cast<std::string>());
}

// "empty" of a text or category column: None (every empty field is missing),
// "text", or the positions of the empty texts.
py::object empty_texts(py::handle column) {
    py::object is_empty = column.attr("isin")(py::make_tuple(py::str("")));
    if (!tc::truthy(is_empty.attr("any")())) return py::none();
    if (!tc::truthy(column.attr("isna")().attr("any")())) return py::str("text");
    return numpy().attr("flatnonzero")(is_empty.attr("to_numpy")(py::arg("dtype") = "bool")).attr("tolist")();
}

const std::initializer_list<const char*> kNumpyNumbers = {"int8",   "int16",  "int32",  "int64",   "uint8", "uint16",
                                                          "uint32", "uint64", "float32", "float64", "bool"};
const std::initializer_list<const char*> kNullable = {"Int8",   "Int16",  "Int32",   "Int64",   "UInt8",
                                                      "UInt16", "UInt32", "UInt64",  "Float32", "Float64", "boolean"};
const std::initializer_list<const char*> kArrowPlain = {"int8",   "int16",  "int32",  "int64", "uint8",
                                                        "uint16", "uint32", "uint64", "float", "double",
                                                        "bool",   "string", "large_string", "date32[day]"};

bool is_arrow_type(const std::string& t) {
    return is_one_of(t, kArrowPlain) || is_one_of(t, {"timestamp[s]", "timestamp[ms]", "timestamp[us]", "timestamp[ns]"});
}

// A plain value of a category or a fill value: a text, a number or a flag.
bool plain_value(py::handle v) { return PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// A sparse column of numbers `dtype` whose fill value the entry can hold.
bool sparse_kept(const std::string& dtype, py::handle fill) {
    return is_one_of(dtype, kNumpyNumbers) && plain_value(fill) && !PyUnicode_Check(fill.ptr());
}

// Categories the entry can hold: false when one is no plain value; `clash`
// gets the first two written alike (empty when none are).
bool categories_kept(py::handle values, std::pair<py::object, py::object>& clash) {
    py::dict seen;
    for (py::handle v : values) {
        if (!plain_value(v)) return false;
        py::str form(v);
        if (seen.contains(form)) {
            clash = {seen[form], py::reinterpret_borrow<py::object>(v)};
            return true;
        }
        seen[form] = v;
    }
    return true;
}

// The entry of one column (None: the reader infers it).
py::object column_entry(py::handle label, py::handle column) {
    py::object pd = pandas();
    py::object dtype = tc::attr(column, "dtype");
    std::string text = py::str(dtype);
    py::dict out;
    if (py::isinstance(dtype, pd.attr("SparseDtype"))) {
        py::object sub = tc::attr(dtype, "subtype");
        py::object fill = tc::attr(dtype, "fill_value");
        std::string sub_text = py::str(sub);
        if (py::isinstance(fill, numpy().attr("generic"))) fill = fill.attr("item")();
        if (!sparse_kept(sub_text, fill)) return py::none();
        out["dtype"] = sub_text;
        out["sparse"] = fill;
        return out;
    }
    out["dtype"] = text;
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) {
        py::list values = tc::attr(dtype, "categories").attr("tolist")();
        std::pair<py::object, py::object> clash;
        if (!categories_kept(values, clash)) return py::none();
        if (clash.first) {
            refuse_column(label, py::str("has the categories {!r} and {!r}, which are written alike")
                                     .format(clash.first, clash.second)
                                     .cast<std::string>());
        }
        out["categories"] = values;
        out["ordered"] = py::bool_(tc::truthy(tc::attr(dtype, "ordered")));
        py::object empty = empty_texts(column);
        if (!empty.is_none()) out["empty"] = empty;
        return out;
    }
    if (py::isinstance(dtype, pd.attr("DatetimeTZDtype"))) {
        out["dtype"] = py::str("datetime64[{}]").format(tc::attr(dtype, "unit"));
        out["zone"] = zone_form(label, tc::attr(dtype, "tz"));
        return out;
    }
    bool is_text = false;
    if (py::isinstance(dtype, pd.attr("ArrowDtype"))) {
        std::string arrow = py::str(tc::attr(dtype, "pyarrow_dtype"));
        if (!is_arrow_type(arrow)) return py::none();
        out["dtype"] = arrow + "[pyarrow]";
        if (arrow != "string" && arrow != "large_string") return out;
        is_text = true;
    } else if (py::isinstance(dtype, pd.attr("StringDtype"))) {
        if (!tc::attr(dtype, "na_value").is(pd.attr("NA"))) return py::none();
        std::string storage = py::str(tc::attr(dtype, "storage"));
        if (storage != "python" && storage != "pyarrow") return py::none();
        if (storage == "pyarrow") out["storage"] = "pyarrow";
        is_text = true;
    } else if (text == "object") {
        py::object inferred = tc::lookup("pandas.api.types", "infer_dtype")(column, py::arg("skipna") = true);
        if (!tc::text_equal(inferred, py::str("string"))) return py::none();
        is_text = true;
    } else if (!is_one_of(text, kNumpyNumbers) && !is_one_of(text, kNullable) &&
               !is_one_of(text, {"datetime64[s]", "datetime64[ms]", "datetime64[us]", "datetime64[ns]"})) {
        return py::none();
    }
    if (!is_text) return out;
    out["text"] = true;
    py::object empty = empty_texts(column);
    if (!empty.is_none()) out["empty"] = empty;
    return out;
}

// --- what the reader rebuilds ---------------------------------------------------------------

enum class Base { Int, Float, Bool, Text, Category, Moment };

// How one column is rebuilt from its field texts.
struct Plan {
    Base base = Base::Text;
    py::object target;      // Int, Float, Bool: the numpy or pandas dtype of the values
    bool nullable = false;  // Int, Float, Bool: missing values are allowed
    bool by_text = false;   // Int, Float, Bool: read as text (a type whose range a read does not check)
    py::object empty;       // Text, Category: "empty"
    py::object categories;  // Category
    bool ordered = false;
    std::string unit;       // Moment: s, ms, us or ns
    py::object zone;        // Moment: the time zone (None: naive)
    bool date = false;      // Moment: a date without a time (arrow date32)
    py::object last;        // a last astype: text storage, arrow or sparse type (or null)
};

// The zone of a stored zone form, or null when it is not one the writer writes.
py::object zone_of(py::handle form) {
    if (!PyDict_Check(form.ptr())) return py::object();
    py::dict z = py::reinterpret_borrow<py::dict>(form);
    std::string kind = z.contains("kind") ? text_of(z["kind"]) : "";
    py::object dt = tc::module("datetime");
    if (kind == "utc" && py::len(z) == 1) return tc::attr(dt.attr("timezone"), "utc");
    if ((kind == "pytz" || kind == "zoneinfo") && py::len(z) == 2 && z.contains("key")) {
        bool ok;
        std::string key = text_of(z["key"], &ok);
        if (!ok || (key != "UTC" && !full_match(kZoneName, key))) return py::object();
        return kind == "pytz" ? tc::lookup("pytz", "timezone")(key) : tc::lookup("zoneinfo", "ZoneInfo")(key);
    }
    if (kind == "offset" && py::len(z) == 3 && z.contains("seconds") && z.contains("name")) {
        py::object seconds = z["seconds"], name = z["name"];
        if (!is_json_int(seconds) || seconds.attr("__abs__")() >= py::int_(86400)) return py::object();
        py::object offset = dt.attr("timedelta")(py::arg("seconds") = seconds);
        if (name.is_none()) return dt.attr("timezone")(offset);
        if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) > static_cast<Py_ssize_t>(kMaxNameLength))
            return py::object();
        return dt.attr("timezone")(offset, name);
    }
    return py::object();
}

// "empty" of a stored entry: None, "text", or positions (each a whole number
// from 0 on); false when it is none of these.
bool empty_of(py::dict entry, Plan& plan) {
    plan.empty = py::none();
    if (!entry.contains("empty")) return true;
    py::object e = entry["empty"];
    if (PyUnicode_Check(e.ptr())) {
        plan.empty = e;
        return tc::text_equal(e, py::str("text"));
    }
    if (!PyList_Check(e.ptr())) return false;
    for (py::handle p : e) {
        if (!is_json_int(p) || p < py::int_(0) || p > py::int_(1LL << 62)) return false;
    }
    plan.empty = e;
    return true;
}

bool plan_moment(const std::string& dtype, py::dict entry, Plan& plan) {
    auto m = tc::lookup("re", "fullmatch")(R"(datetime64\[(s|ms|us|ns)(?:, (.+))?\])", dtype);
    if (m.is_none()) return false;
    plan.base = Base::Moment;
    plan.unit = py::str(m.attr("group")(1));
    plan.zone = py::none();
    py::object old_zone = m.attr("group")(2);
    if (!old_zone.is_none()) {
        // an earlier writer's form: the zone's name in the type
        std::string name = text_of(old_zone);
        if (entry.contains("zone") || (name != "UTC" && !full_match(kZoneName, name))) return false;
        plan.zone = name == "UTC" ? tc::attr(tc::module("datetime").attr("timezone"), "utc")
                                  : tc::lookup("pytz", "timezone")(name);
    } else if (entry.contains("zone")) {
        plan.zone = zone_of(entry["zone"]);
        if (!plan.zone) return false;
    }
    return true;
}

bool plan_number(const std::string& dtype, Plan& plan) {
    bool numpy_kind = is_one_of(dtype, kNumpyNumbers);
    if (!numpy_kind && !is_one_of(dtype, kNullable)) return false;
    plan.target = tc::lookup("pandas.api.types", "pandas_dtype")(dtype);
    plan.nullable = !numpy_kind || dtype.rfind("float", 0) == 0;
    if (dtype == "bool" || dtype == "boolean") {
        plan.base = Base::Bool;
    } else if (dtype.find("loat") != std::string::npos) {
        plan.base = Base::Float;
        // a float32 value is checked against its text: a read rounds any text
        plan.by_text = dtype.find("32") != std::string::npos;
    } else {
        plan.base = Base::Int;
    }
    return true;
}

// The plan of a stored entry, or false when it is not a form the writer writes.
bool plan_of(py::dict entry, Plan& plan) {
    static const std::initializer_list<const char*> keys = {"dtype", "text",  "storage", "empty", "categories",
                                                            "ordered", "zone", "sparse", "label"};
    for (auto item : entry) {
        if (!is_one_of(text_of(item.first), keys)) return false;
    }
    bool ok;
    std::string dtype = text_of(entry["dtype"], &ok);
    if (!ok || dtype.size() > kMaxNameLength + 32) return false;
    py::object pd = pandas();
    auto has = [&](const char* k) { return entry.contains(k); };
    bool text_flag = has("text") && py::object(entry["text"]).ptr() == Py_True;
    if (has("text") && !text_flag) return false;
    if (has("sparse")) {
        py::object fill = entry["sparse"];
        if (!sparse_kept(dtype, fill)) return false;
        if (py::len(entry) != (has("label") ? 3u : 2u) || !plan_number(dtype, plan)) return false;
        plan.last = pd.attr("SparseDtype")(plan.target, fill);
        return true;
    }
    if (dtype == "category") {
        if (!has("categories") || !has("ordered") || !PyBool_Check(entry["ordered"].ptr())) return false;
        py::object values = entry["categories"];
        if (!PyList_Check(values.ptr()) || has("text") || has("zone") || has("storage")) return false;
        std::pair<py::object, py::object> clash;
        if (!categories_kept(values, clash) || clash.first) return false;
        plan.base = Base::Category;
        plan.categories = values;
        plan.ordered = py::object(entry["ordered"]).ptr() == Py_True;
        return empty_of(entry, plan);
    }
    if (has("categories") || has("ordered")) return false;
    if (dtype == "object" || dtype == "string") {
        if (!text_flag || has("zone")) return false;
        plan.base = Base::Text;
        if (dtype == "string") {
            std::string storage = has("storage") ? text_of(entry["storage"]) : "python";
            if (storage != "python" && storage != "pyarrow") return false;
            plan.last = pd.attr("StringDtype")(storage);
        } else if (has("storage")) {
            return false;
        }
        return empty_of(entry, plan);
    }
    if (has("storage")) return false;
    const std::string arrow_suffix = "[pyarrow]";
    if (dtype.size() > arrow_suffix.size() &&
        dtype.compare(dtype.size() - arrow_suffix.size(), arrow_suffix.size(), arrow_suffix) == 0) {
        std::string arrow = dtype.substr(0, dtype.size() - arrow_suffix.size());
        if (!is_arrow_type(arrow) || has("zone")) return false;
        py::object pa_type = tc::lookup("pyarrow", "type_for_alias")(arrow);
        plan.last = pd.attr("ArrowDtype")(pa_type);
        if (arrow == "string" || arrow == "large_string") {
            if (!text_flag) return false;
            plan.base = Base::Text;
            return empty_of(entry, plan);
        }
        if (text_flag || has("empty")) return false;
        if (arrow == "date32[day]") {
            plan.base = Base::Moment;
            plan.unit = std::string(1, 's');  // not = "s": a false stringop warning of GCC 12 at -O3
            plan.zone = py::none();
            plan.date = true;
            return true;
        }
        if (arrow.rfind("timestamp", 0) == 0) return plan_moment("datetime64[" + arrow.substr(10), entry, plan);
        static const std::pair<const char*, const char*> masked[] = {
            {"int8", "Int8"},     {"int16", "Int16"},   {"int32", "Int32"},   {"int64", "Int64"},
            {"uint8", "UInt8"},   {"uint16", "UInt16"}, {"uint32", "UInt32"}, {"uint64", "UInt64"},
            {"float", "Float32"}, {"double", "Float64"}, {"bool", "boolean"}};
        for (auto& [a, p] : masked) {
            if (arrow == a) return plan_number(p, plan);
        }
        return false;
    }
    if (text_flag || has("empty")) return false;
    if (plan_moment(dtype, entry, plan)) return true;
    if (has("zone")) return false;
    return plan_number(dtype, plan);
}

// --- rebuilding a column from its texts ----------------------------------------------------------

// A failed conversion: the column falls back to the CSV reader's own reading.
struct Unfit {};

void require(bool ok) {
    if (!ok) throw Unfit{};
}

bool any(py::handle mask) { return tc::truthy(mask.attr("any")()); }

// Whether every text that is not empty matches `pattern` whole.
bool texts_match(py::handle texts, py::handle present, const char* pattern) {
    py::object ok = texts.attr("str").attr("fullmatch")(pattern);
    return !any(present.attr("__and__")(ok.attr("__invert__")()));
}

constexpr const char* kIntText = R"([+-]?\d+)";
constexpr const char* kFloatText = R"([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|[+-]?inf)";

// Numbers or flags of a column read as text: their wide type (Int64, UInt64,
// float64 or boolean), missing where the field is empty.
py::object wide_of_texts(py::handle texts, const Plan& plan) {
    py::object pd = pandas();
    py::object empty = texts.attr("__eq__")(py::str(""));
    py::object present = empty.attr("__invert__")();
    py::object filled;
    const char* wide;
    if (plan.base == Base::Bool) {
        require(tc::truthy(texts.attr("isin")(py::make_tuple("True", "False", "")).attr("all")()));
        filled = texts.attr("__eq__")(py::str("True")).attr("to_numpy")();
        wide = "boolean";
    } else if (plan.base == Base::Int) {
        require(texts_match(texts, present, kIntText));
        bool is_unsigned = py::str(tc::attr(plan.target, "kind")).cast<std::string>() == "u";
        py::object values = texts.attr("mask")(empty, py::str("0")).attr("to_numpy")(py::arg("dtype") = builtin("object"));
        filled = values.attr("astype")(is_unsigned ? "uint64" : "int64");  // OverflowError beyond the wide range
        wide = is_unsigned ? "UInt64" : "Int64";
    } else {
        require(texts_match(texts, present, kFloatText));
        py::object values = texts.attr("mask")(empty, py::str("nan")).attr("to_numpy")(py::arg("dtype") = builtin("object"));
        return pd.attr("Series")(values.attr("astype")("float64"));
    }
    py::object column = pd.attr("Series")(filled).attr("astype")(wide);
    return column.attr("mask")(empty.attr("to_numpy")(py::arg("dtype") = "bool"));
}

// Numbers or flags in their wide type brought to the plan's type, refused
// when a value does not fit it or is missing where it may not be.
py::object narrow(py::object wide, py::handle texts, const Plan& plan) {
    py::object np = numpy();
    py::object missing = wide.attr("isna")();
    if (!plan.nullable) require(!any(missing));
    if (plan.base == Base::Int) {
        py::object info = np.attr("iinfo")(py::getattr(plan.target, "numpy_dtype", plan.target));
        py::object present = wide.attr("dropna")();
        if (py::len(present) > 0) {
            require(!(present.attr("min")() < tc::attr(info, "min")) && !(present.attr("max")() > tc::attr(info, "max")));
        }
    }
    py::object column = wide.attr("astype")(plan.target);
    if (plan.by_text) {
        // the value must be the one the text names, as the type writes it
        py::object values = column.attr("to_numpy")(py::arg("dtype") = py::getattr(plan.target, "numpy_dtype", plan.target),
                                                    py::arg("na_value") = np.attr("nan"));
        py::object written = values.attr("astype")("str");
        py::object same = np.attr("equal")(written, texts.attr("to_numpy")(py::arg("dtype") = "str"));
        require(tc::truthy(same.attr("__or__")(missing.attr("to_numpy")()).attr("all")()));
    }
    return column;
}

// The texts of the empty fields that the entry keeps as texts (the others are missing).
py::object missing_of_empty(py::handle texts, const Plan& plan) {
    py::object np = numpy();
    py::object empty = texts.attr("__eq__")(py::str(""));
    if (plan.empty.is_none()) return empty;
    if (PyUnicode_Check(plan.empty.ptr())) return empty.attr("__and__")(false);  // "text"
    Py_ssize_t n = py::len(texts);
    py::object listed = np.attr("zeros")(n, py::arg("dtype") = "bool");
    py::object at = np.attr("asarray")(plan.empty, py::arg("dtype") = "int64");
    at = at.attr("__getitem__")(at.attr("__lt__")(n));
    listed.attr("__setitem__")(at, true);
    return empty.attr("__and__")(listed.attr("__invert__")());
}

std::string fraction_digits(const std::string& unit) {
    if (unit == "s") return "";
    return unit == "ms" ? R"((?:\.\d{1,3})?)" : unit == "us" ? R"((?:\.\d{1,6})?)" : R"((?:\.\d{1,9})?)";
}

py::object moments_of_texts(py::handle texts, const Plan& plan) {
    py::object pd = pandas(), np = numpy();
    py::object empty = texts.attr("__eq__")(py::str(""));
    py::object present = empty.attr("__invert__")();
    std::string stamp = R"(-?\d{4,}-\d\d-\d\d)";
    if (!plan.date) stamp += R"((?:[ T]\d\d:\d\d(?::\d\d)" + fraction_digits(plan.unit) + ")?)?";
    std::string dtype = "datetime64[" + plan.unit + "]";
    py::object object_type = builtin("object");
    if (plan.unit == "ns" && !plan.date) {
        // pandas' own strict parser, in the range of nanoseconds
        py::object values = texts.attr("mask")(empty, py::none());
        if (plan.zone.is_none()) return pd.attr("to_datetime")(values, py::arg("format") = "ISO8601").attr("astype")(dtype);
        py::object utc = pd.attr("to_datetime")(values, py::arg("format") = "ISO8601", py::arg("utc") = true);
        return utc.attr("dt").attr("tz_convert")(plan.zone).attr("astype")(pd.attr("DatetimeTZDtype")("ns", plan.zone));
    }
    if (plan.zone.is_none()) {
        require(texts_match(texts, present, stamp.c_str()));
        py::object values = texts.attr("mask")(empty, py::str("NaT")).attr("to_numpy")(py::arg("dtype") = object_type);
        return pd.attr("Series")(np.attr("asarray")(values, py::arg("dtype") = dtype));
    }
    // "<local time><sign><hh>:<mm>[:<ss>]": the local time less its offset is the time in UTC
    std::string pattern = "^(" + stamp + R"()([+-])(\d\d):(\d\d)(?::(\d\d))?$)";
    py::object parts = texts.attr("str").attr("extract")(pattern);
    py::object matched = parts[py::int_(0)].attr("notna")();
    require(!any(present.attr("__and__")(matched.attr("__invert__")())));
    py::object local = parts[py::int_(0)].attr("where")(present, py::str("NaT")).attr("to_numpy")(py::arg("dtype") = object_type);
    py::object sign = np.attr("where")(parts[py::int_(1)].attr("__eq__")(py::str("-")).attr("to_numpy")(), -1, 1);
    auto field = [&](int i) {
        return parts[py::int_(i)].attr("fillna")("0").attr("astype")("int64").attr("to_numpy")();
    };
    py::object seconds = sign * (field(2) * py::int_(3600) + field(3) * py::int_(60) + field(4));
    py::object utc = np.attr("asarray")(local, py::arg("dtype") = dtype) -
                     seconds.attr("astype")("timedelta64[s]").attr("astype")("timedelta64[" + plan.unit + "]");
    py::object column = pd.attr("Series")(utc).attr("dt").attr("tz_localize")("UTC").attr("dt").attr("tz_convert")(plan.zone);
    return column;
}

py::object category_of_texts(py::handle texts, const Plan& plan) {
    py::object pd = pandas();
    py::dict by_text;
    for (py::handle c : plan.categories) by_text[py::str(c)] = c;
    py::object values = texts.attr("map")(by_text);
    py::object unknown = values.attr("isna")().attr("__and__")(texts.attr("__ne__")(py::str("")));
    require(!any(unknown));
    values = values.attr("mask")(missing_of_empty(texts, plan), py::none());
    return pd.attr("Series")(pd.attr("Categorical")(values, py::arg("categories") = plan.categories,
                                                    py::arg("ordered") = plan.ordered));
}

py::object text_of_texts(py::handle texts, const Plan& plan) {
    return texts.attr("mask")(missing_of_empty(texts, plan), numpy().attr("nan"));
}

// The column of a plan from what the first read gave (texts, or the wide
// type of a number read typed).
py::object rebuild(py::handle read, const Plan& plan, bool typed) {
    py::object column;
    switch (plan.base) {
        case Base::Int:
        case Base::Float:
        case Base::Bool:
            column = narrow(typed ? py::reinterpret_borrow<py::object>(read) : wide_of_texts(read, plan), read, plan);
            break;
        case Base::Text:
            column = text_of_texts(read, plan);
            break;
        case Base::Category:
            column = category_of_texts(read, plan);
            break;
        case Base::Moment:
            column = moments_of_texts(read, plan);
            break;
    }
    if (plan.last) column = column.attr("astype")(plan.last);
    return column;
}

// The wide type a number column of the plan is read in, or null for a text read.
py::object typed_read(const Plan& plan) {
    if (plan.by_text || (plan.base != Base::Int && plan.base != Base::Float && plan.base != Base::Bool)) return py::object();
    if (plan.base == Base::Float) return py::str("float64");  // the masked type is parsed without round trip
    // a missing value where the type has none fails the read (then each column is read as text)
    if (plan.base == Base::Bool) return py::str(plan.nullable ? "boolean" : "bool");
    bool is_unsigned = py::str(tc::attr(plan.target, "kind")).cast<std::string>() == "u";
    if (plan.nullable) return py::str(is_unsigned ? "UInt64" : "Int64");
    return py::str(is_unsigned ? "uint64" : "int64");
}

// Whether a column label other than a text comes back from the file: a flag,
// a float or a whole number of 64 bits.
bool label_kind(py::handle label) {
    if (PyFloat_Check(label.ptr())) return true;
    if (!PyLong_Check(label.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(label.ptr(), &overflow);
    return overflow == 0;
}

// The label of a column: the header's text, or the stored number or flag
// whose text form it is (false when the entry's label is none of these).
bool label_of(py::handle entry, py::handle header, py::object& label) {
    label = py::reinterpret_borrow<py::object>(header);
    if (!PyDict_Check(entry.ptr()) || !py::reinterpret_borrow<py::dict>(entry).contains("label")) return true;
    py::object stored = py::reinterpret_borrow<py::dict>(entry)["label"];
    if (!label_kind(stored)) return false;
    if (!PyUnicode_Check(header.ptr()) || !tc::text_equal(py::str(stored), header)) return false;
    label = stored;
    return true;
}

}  // namespace

py::list part_column_types(py::handle frame) {
    py::object columns = tc::attr(frame, "columns");
    if (py::isinstance(columns, pandas().attr("MultiIndex"))) {
        refuse_column(columns[py::int_(0)], "has a label of several levels; the file holds one header line");
    }
    py::list types;
    py::object iloc = tc::attr(frame, "iloc");
    Py_ssize_t n = py::len(columns);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object label = columns[py::int_(i)];
        if (PyObject_HasAttrString(label.ptr(), "item") && py::isinstance(label, numpy().attr("generic"))) {
            label = label.attr("item")();
        }
        py::object stored;
        if (!PyUnicode_Check(label.ptr())) {
            if (!label_kind(label)) {
                refuse_column(label, "has a label that is neither a text, a number of 64 bits nor a flag");
            }
            stored = label;
        }
        py::object entry = column_entry(label, iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))]);
        if (stored) {
            if (entry.is_none()) entry = py::dict();
            entry["label"] = stored;
        }
        types.append(entry);
    }
    return types;
}

py::object read_typed_part(py::handle buffer, py::handle limit, py::handle types, py::list& fallen) {
    py::object pd = pandas();
    py::object read_csv = pd.attr("read_csv");
    // the header as written: names that repeat, are empty or hold line ends stay as they are
    py::list header = read_csv(buffer, py::arg("encoding") = "utf-8", py::arg("header") = py::none(),
                               py::arg("nrows") = 1, py::arg("dtype") = builtin("str"),
                               py::arg("keep_default_na") = false, py::arg("na_filter") = false)
                          .attr("iloc")[py::int_(0)]
                          .attr("tolist")();
    buffer.attr("seek")(0);
    auto n = static_cast<Py_ssize_t>(py::len(header));
    bool shaped = PyList_Check(types.ptr()) && PyList_GET_SIZE(types.ptr()) == n;
    if (!shaped) fallen.append(py::str("every column"));
    std::vector<Plan> plans(static_cast<size_t>(n));
    std::vector<int> state(static_cast<size_t>(n), 0);  // 0 inferred, 1 planned, 2 fallen back
    py::list labels;
    py::list names;
    for (Py_ssize_t i = 0; i < n; ++i) {
        names.append(py::str("{}").format(i));
        py::object entry = shaped ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(types.ptr(), i)) : py::object(py::none());
        py::object label;
        if (!label_of(entry, header[py::int_(i)], label)) fallen.append(py::repr(header[py::int_(i)]));
        labels.append(label);
        if (entry.is_none()) continue;
        py::dict d;
        bool ok = PyDict_Check(entry.ptr());
        if (ok) d = py::reinterpret_borrow<py::dict>(entry);
        if (ok && d.contains("dtype")) {
            try {
                ok = plan_of(d, plans[static_cast<size_t>(i)]);
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
                ok = false;  // a zone that this machine does not know
            }
            state[static_cast<size_t>(i)] = ok ? 1 : 2;
        } else if (!ok || py::len(d) != (d.contains("label") ? 1 : 0)) {
            state[static_cast<size_t>(i)] = 2;
        }
    }
    py::object builtins_str = builtin("str");
    py::object default_na = tc::lookup("pandas._libs.parsers", "STR_NA_VALUES");
    auto read = [&](bool typed_numbers) {
        py::dict dtypes, na_values;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object name = names[py::int_(i)];
            auto& plan = plans[static_cast<size_t>(i)];
            if (state[static_cast<size_t>(i)] != 1) {
                na_values[name] = default_na;
                continue;
            }
            py::object wide = typed_numbers ? typed_read(plan) : py::object();
            dtypes[name] = wide ? wide : builtins_str;
            na_values[name] = wide ? py::object(py::make_tuple("")) : py::object(py::list());
        }
        return read_csv(buffer, py::arg("encoding") = "utf-8", py::arg("nrows") = limit, py::arg("header") = 0,
                        py::arg("names") = names, py::arg("dtype") = dtypes, py::arg("keep_default_na") = false,
                        py::arg("na_values") = na_values, py::arg("float_precision") = "round_trip");
    };
    py::object frame;
    bool typed = true;
    try {
        frame = read(true);
    } catch (py::error_already_set& e) {
        // a number column disagrees with its type: each is then rebuilt from its texts
        if (tc::must_propagate(e) || !(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
                                       e.matches(PyExc_OverflowError))) {
            throw;
        }
        buffer.attr("seek")(0);
        typed = false;
        frame = read(false);
    }
    py::list failed;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (state[static_cast<size_t>(i)] == 2) {
            fallen.append(py::repr(header[py::int_(i)]));  // read as inferred already
        } else if (state[static_cast<size_t>(i)] == 1) {
            auto& plan = plans[static_cast<size_t>(i)];
            try {
                frame.attr("isetitem")(i, rebuild(frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))],
                                                   plan, typed && typed_read(plan)));
                continue;
            } catch (Unfit&) {
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
            }
            failed.append(names[py::int_(i)]);
            fallen.append(py::repr(header[py::int_(i)]));
        }
    }
    if (py::len(failed) > 0) {
        // read as the CSV reader infers them
        buffer.attr("seek")(0);
        py::object inferred = read_csv(buffer, py::arg("encoding") = "utf-8", py::arg("nrows") = limit,
                                       py::arg("header") = 0, py::arg("names") = names, py::arg("usecols") = failed,
                                       py::arg("float_precision") = "round_trip");
        for (py::handle name : failed) {
            frame.attr("isetitem")(py::int_(py::str(name)), inferred[name]);
        }
    }
    frame.attr("columns") = pandas().attr("Index")(labels);
    return frame;
}

}  // namespace sheetdesk
