// Column types of the CSV parts of a worksheet file.
//
// The worksheet JSON carries, beside the worksheet's fields, the member
// "data_column_types": for each CSV part ("original_data", "present_data")
// one entry per column, and ("original_data_labels", "present_data_labels")
// the type of the part's column labels ("object", "string", "str", "bool"
// or a numpy number). Files of an earlier writer may hold
// None for a column (read as the CSV reader infers it) and no label type.
// An entry is an object of these members:
//   "dtype"       the column's type, one of the forms the reader rebuilds:
//                 numpy numbers and flags ("int8" ... "uint64", "float16",
//                 "float32", "float64", "bool"), pandas' nullable ones
//                 ("Int8" ... "UInt64", "Float32", "Float64", "boolean"),
//                 "object", "string" and "str" texts, "category",
//                 "datetime64[<unit>]" (unit s, ms, us or ns; a zone in
//                 "zone"), and pyarrow types ("<arrow type>[pyarrow]":
//                 integers, float, double, bool, string, large_string,
//                 date32[day], timestamp[<unit>] (a zone in "zone"),
//                 decimal128(<precision>, <scale>) and decimal256(...));
//                 files of an earlier writer also hold
//                 "datetime64[<unit>, <zone name>]"
//   "text"        true for a text column
//   "values"      of an "object" column that holds no texts: the one kind
//                 of its values ("int", "float", "bool", "decimal", "bytes",
//                 "date", "time"), each written as its str()
//   "storage"     of pandas' text types: "pyarrow" ("string" held by
//                 pyarrow), or "python" / "pyarrow" for "str"
//   "empty"       of a text or category column: "text" when every empty
//                 field is an empty text, else the row positions of the
//                 empty texts (without it every empty field is missing)
//   "missing"     of an "object" column: the row positions of each missing
//                 value that an empty field does not read back as, by its
//                 name ("NA", "NaT", "Decimal('NaN')", ...; "None" in a
//                 column of texts, floats or flags, "NaN" in one of other
//                 values); files of an earlier writer list no None of a
//                 column of texts, whose None and NaN they do not tell
//                 apart: there every empty field reads back as NaN
//   "categories", "ordered"  of a category column: its categories and
//                 order; the categories are plain values (texts, numbers
//                 and flags whose text forms differ), or, with
//                 "categories_type" (the entry of the categories as a
//                 column), the categories' fields as they are written
//   "zone"        of a zone-aware date-time column: {"kind": "utc"},
//                 {"kind": "dateutil-utc"}, {"kind": "pytz" | "zoneinfo" |
//                 "dateutil", "key": <IANA name>}, {"kind": "pytz-offset",
//                 "minutes": <n>}, {"kind": "offset" | "dateutil-offset",
//                 "seconds": <n>, "name": <text or None>}; of a pyarrow
//                 timestamp {"kind": "arrow", "key": <its zone text>}
//   "sparse"      of a sparse column: its fill value; "fill_type": "numpy"
//                 when that is a numpy scalar of the subtype
//   "label"       the column's label: a text (the header holds it as it
//                 is), a number or a flag (the header holds its text form);
//                 a header field that is not its label's form refuses the
//                 part (an earlier writer's file lists numbers and flags only)
// A stored entry is matched against these forms, within bounds; a column
// whose entry does not match, or whose values its type cannot hold, is read
// as the CSV reader infers it and named to the caller.
//
// The writer gives an entry only for what the reader rebuilds exactly (zones
// and categories are rebuilt at save and compared); any other column is
// refused, naming it.
#include "csvrow.hpp"
#include "jsonscan.hpp"
#include "sheetdesk.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <climits>
#include <limits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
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

// The UTF-8 text of a str, or "" (with `ok` false, when given) for anything
// else, a str of no UTF-8 form included (a lone surrogate, which the JSON
// decoder reads from its escape: no form the writer writes).
std::string text_of(py::handle v, bool* ok = nullptr) {
    if (ok) *ok = false;
    if (!PyUnicode_Check(v.ptr())) return std::string();
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (!bytes) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::string();
    }
    if (ok) *ok = true;
    return std::string(bytes, static_cast<size_t>(size));
}

bool is_json_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// Whether `text` matches the whole regular expression `pattern`.
bool full_match(const std::string& pattern, const std::string& text) {
    return !tc::lookup("re", "fullmatch")(pattern, text).is_none();
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool module_is(py::handle obj, const char* prefix) {
    std::string module = py::str(tc::attr(py::type::of(obj), "__module__"));
    return module.rfind(prefix, 0) == 0;
}

constexpr const char* kZoneName = R"([A-Za-z][A-Za-z0-9_+\-]{0,31}(/[A-Za-z0-9_+\-]{1,32}){0,2})";
constexpr const char* kArrowOffset = R"([+-]\d\d:\d\d)";
constexpr size_t kMaxNameLength = 64;

bool zone_key_ok(const std::string& key) { return key == "UTC" || full_match(kZoneName, key); }

const std::initializer_list<const char*> kNumpyNumbers = {"int8",   "int16",  "int32",   "int64",   "uint8", "uint16",
                                                          "uint32", "uint64", "float16", "float32", "float64", "bool"};
const std::initializer_list<const char*> kNullable = {"Int8",   "Int16",  "Int32",   "Int64",   "UInt8",
                                                      "UInt16", "UInt32", "UInt64",  "Float32", "Float64", "boolean"};
const std::initializer_list<const char*> kArrowPlain = {"int8",   "int16",  "int32",  "int64", "uint8",
                                                        "uint16", "uint32", "uint64", "float", "double",
                                                        "bool",   "string", "large_string", "date32[day]"};
const std::initializer_list<const char*> kObjectValues = {"int", "float", "bool", "decimal", "bytes", "date", "time"};
const std::initializer_list<const char*> kLabelTypes = {"object", "string", "str",    "bool",   "int8",   "int16",
                                                        "int32",  "int64",  "uint8",  "uint16", "uint32", "uint64",
                                                        "float32", "float64"};

constexpr const char* kArrowTimestamp = R"(timestamp\[(s|ms|us|ns)\])";
constexpr const char* kArrowDecimal = R"(decimal(128|256)\((\d{1,2}), (-?\d{1,2})\))";

// A plain value of a category or a fill value: a text, a number or a flag.
bool plain_value(py::handle v) { return PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// A sparse column of numbers `dtype` whose fill value the entry can hold.
bool sparse_kept(const std::string& dtype, py::handle fill) {
    return is_one_of(dtype, kNumpyNumbers) && plain_value(fill) && !PyUnicode_Check(fill.ptr());
}

// Categories the entry can hold as plain values: false when one is no plain
// value; `clash` gets the first two written alike (empty when none are).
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

// --- time zones -------------------------------------------------------------------------------

// The zone of a stored zone form, or null when it is not one the writer
// writes. The form of a pyarrow timestamp gives its zone text.
py::object zone_of(py::handle form) {
    if (!PyDict_Check(form.ptr())) return py::object();
    py::dict z = py::reinterpret_borrow<py::dict>(form);
    std::string kind = z.contains("kind") ? text_of(z["kind"]) : "";
    py::object dt = tc::module("datetime");
    if (kind == "utc" && py::len(z) == 1) return tc::attr(dt.attr("timezone"), "utc");
    if (kind == "dateutil-utc" && py::len(z) == 1) return tc::lookup("dateutil.tz", "tzutc")();
    if (is_one_of(kind, {"pytz", "zoneinfo", "dateutil", "arrow"}) && py::len(z) == 2 && z.contains("key")) {
        bool ok;
        std::string key = text_of(z["key"], &ok);
        if (!ok) return py::object();
        if (kind == "arrow") {
            if (!zone_key_ok(key) && !full_match(kArrowOffset, key)) return py::object();
            return py::str(key);
        }
        if (!zone_key_ok(key)) return py::object();
        if (kind == "pytz") return tc::lookup("pytz", "timezone")(key);
        if (kind == "zoneinfo") return tc::lookup("zoneinfo", "ZoneInfo")(key);
        py::object zone = tc::lookup("dateutil.tz", "gettz")(key);
        return zone.is_none() ? py::object() : zone;
    }
    if (kind == "pytz-offset" && py::len(z) == 2 && z.contains("minutes")) {
        py::object minutes = z["minutes"];
        if (!is_json_int(minutes) || minutes.attr("__abs__")() >= py::int_(1440)) return py::object();
        return tc::lookup("pytz", "FixedOffset")(minutes);
    }
    if ((kind == "offset" || kind == "dateutil-offset") && py::len(z) == 3 && z.contains("seconds") && z.contains("name")) {
        py::object seconds = z["seconds"], name = z["name"];
        if (!is_json_int(seconds) || seconds.attr("__abs__")() >= py::int_(86400)) return py::object();
        if (!name.is_none() &&
            (!PyUnicode_Check(name.ptr()) || tc::chars(name).length > static_cast<Py_ssize_t>(kMaxNameLength))) {
            return py::object();
        }
        if (kind == "dateutil-offset") return tc::lookup("dateutil.tz", "tzoffset")(name, seconds);
        py::object offset = dt.attr("timedelta")(py::arg("seconds") = seconds);
        return name.is_none() ? dt.attr("timezone")(offset) : dt.attr("timezone")(offset, name);
    }
    return py::object();
}

// The form of a key-named zone (None when the key is no zone name).
py::object key_form(const char* kind, py::handle key) {
    bool ok;
    std::string text = text_of(key, &ok);
    if (!ok || !zone_key_ok(text)) return py::none();
    py::dict out;
    out["kind"] = kind;
    out["key"] = key;
    return out;
}

// The form of a fixed offset of whole seconds (None when it has none): its
// name is kept when it was given.
py::object offset_form(const char* kind, py::handle tz, py::handle plain) {
    py::object offset = tz.attr("utcoffset")(py::none());
    double seconds = offset.attr("total_seconds")().cast<double>();
    if (seconds != static_cast<double>(static_cast<long long>(seconds)) || seconds <= -86400 || seconds >= 86400) {
        return py::none();
    }
    py::object name = tz.attr("tzname")(py::none());
    if (plain && tc::text_equal(py::repr(tz), py::repr(plain))) name = py::none();
    if (!name.is_none() &&
        (!PyUnicode_Check(name.ptr()) || tc::chars(name).length > static_cast<Py_ssize_t>(kMaxNameLength))) {
        return py::none();
    }
    py::dict out;
    out["kind"] = kind;
    out["seconds"] = py::int_(static_cast<long long>(seconds));
    out["name"] = name;
    return out;
}

// The form of a zone of pandas' zone-aware date-times, or None when it has none.
py::object zone_form_of(py::handle tz) {
    py::object dt = tc::module("datetime");
    if (module_is(tz, "pytz")) {
        if (py::isinstance(tz, tc::lookup("pytz", "_FixedOffset"))) {
            py::dict out;
            out["kind"] = "pytz-offset";
            out["minutes"] = tc::attr(tz, "_minutes");
            return out;
        }
        return key_form("pytz", py::getattr(tz, "zone", py::none()));
    }
    if (py::isinstance(tz, tc::lookup("zoneinfo", "ZoneInfo"))) return key_form("zoneinfo", tc::attr(tz, "key"));
    if (tz.is(tc::attr(dt.attr("timezone"), "utc"))) {
        py::dict out;
        out["kind"] = "utc";
        return out;
    }
    if (module_is(tz, "dateutil")) {
        py::object dtz = tc::module("dateutil.tz");
        if (py::isinstance(tz, dtz.attr("tzutc"))) {
            py::dict out;
            out["kind"] = "dateutil-utc";
            return out;
        }
        if (py::isinstance(tz, dtz.attr("tzoffset"))) return offset_form("dateutil-offset", tz, py::handle());
        if (!py::isinstance(tz, dtz.attr("tzfile"))) return py::none();
        // a zone file: its name below one of the zone folders
        py::object file = py::getattr(tz, "_filename", py::none());
        if (!PyUnicode_Check(file.ptr())) return py::none();
        for (py::handle folder : tc::attr(dtz, "TZPATHS")) {
            py::str prefix = tc::to_text(folder) + py::str("/");
            if (tc::truthy(file.attr("startswith")(prefix))) {
                return key_form("dateutil", file[py::slice(py::len(prefix), py::len(file), 1)]);
            }
        }
        return key_form("dateutil", file);
    }
    if (py::isinstance(tz, dt.attr("timezone"))) {
        py::object plain = dt.attr("timezone")(tz.attr("utcoffset")(py::none()));
        return offset_form("offset", tz, plain);
    }
    return py::none();
}

// --- what the reader rebuilds ---------------------------------------------------------------

enum class Base { Int, Float, Bool, Text, Category, Moment, Objects };

// How one column is rebuilt from its field texts.
struct Plan {
    Base base = Base::Text;
    py::object target;      // Int, Float, Bool: the numpy or pandas dtype of the values
    std::string target_name;  // Int, Float, Bool: its name
    bool nullable = false;  // Int, Float, Bool: missing values are allowed
    bool by_text = false;   // Int, Float, Bool: read as text (a type a typed read does not give exactly)
    py::object empty;       // Text, Category: "empty"
    py::object categories;  // Category: the plain values, or the rebuilt categories (an Index)
    std::shared_ptr<Plan> values;  // Category: how the fields are read (null: plain values)
    bool ordered = false;
    std::string unit;       // Moment: s, ms, us or ns
    py::object zone;        // Moment: the time zone (None: naive)
    bool date = false;      // Moment: a date without a time (arrow date32)
    std::string kind;       // Objects: the kind of the values
    py::object missing;     // Text, Objects of an object column: "missing" (or null)
    py::object last;        // a last astype: text storage, arrow, sparse or category type (or null)
};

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
    if (dtype.rfind("datetime64[", 0) != 0) return false;
    auto m = tc::lookup("re", "fullmatch")(R"(datetime64\[(s|ms|us|ns)(?:, (.+))?\])", dtype);
    if (m.is_none()) return false;
    plan.base = Base::Moment;
    plan.unit = py::str(m.attr("group")(1));
    plan.zone = py::none();
    py::object old_zone = m.attr("group")(2);
    if (!old_zone.is_none()) {
        // an earlier writer's form: the zone's name in the type
        std::string name = text_of(old_zone);
        if (entry.contains("zone") || !zone_key_ok(name)) return false;
        plan.zone = name == "UTC" ? tc::attr(tc::module("datetime").attr("timezone"), "utc")
                                  : tc::lookup("pytz", "timezone")(name);
    } else if (entry.contains("zone")) {
        plan.zone = zone_of(entry["zone"]);
        if (!plan.zone || PyUnicode_Check(plan.zone.ptr())) return false;
    }
    return true;
}

// The pandas type of one of the names above, looked up once for each name (a
// wide part names the same few thousands of times). Never freed: the types
// live as long as pandas.
py::object number_type(const std::string& dtype) {
    static auto* known = new std::unordered_map<std::string, py::object>();
    auto found = known->find(dtype);
    if (found != known->end()) return found->second;
    py::object type = tc::lookup("pandas.api.types", "pandas_dtype")(dtype);
    known->emplace(dtype, type);
    return type;
}

bool plan_number(const std::string& dtype, Plan& plan) {
    bool numpy_kind = is_one_of(dtype, kNumpyNumbers);
    if (!numpy_kind && !is_one_of(dtype, kNullable)) return false;
    plan.target = number_type(dtype);
    plan.target_name = dtype;
    plan.nullable = !numpy_kind || dtype.rfind("float", 0) == 0;
    if (dtype == "bool" || dtype == "boolean") {
        plan.base = Base::Bool;
    } else if (dtype.find("loat") != std::string::npos) {
        plan.base = Base::Float;
        // only float64 is read exactly by a typed read: a narrower float is
        // checked against its text, a nullable one keeps NaN apart from NA
        plan.by_text = dtype != "float64";
    } else {
        plan.base = Base::Int;
    }
    return true;
}

py::object rebuild(py::handle read, const Plan& plan, bool typed, bool made = false);

// The categories of a stored entry as the reader builds them (null when the
// entry's categories are not a form the writer writes). `values` gets how
// the fields are read.
py::object categories_of(py::dict entry, std::shared_ptr<Plan>& values);

bool plan_of(py::dict entry, Plan& plan, bool nested = false);

bool plan_category(py::dict entry, Plan& plan) {
    auto has = [&](const char* k) { return entry.contains(k); };
    if (!has("categories") || !has("ordered") || !PyBool_Check(entry["ordered"].ptr())) return false;
    if (has("text") || has("zone") || has("storage") || has("values")) return false;
    plan.base = Base::Category;
    plan.ordered = py::object(entry["ordered"]).ptr() == Py_True;
    if (!empty_of(entry, plan)) return false;
    plan.categories = categories_of(entry, plan.values);
    if (!plan.categories) return false;
    if (plan.values) {
        plan.values->empty = plan.empty;  // the fields' empty texts are the column's
        plan.last = pandas().attr("CategoricalDtype")(plan.categories, py::arg("ordered") = plan.ordered);
    }
    return true;
}

bool plan_arrow(const std::string& arrow, py::dict entry, Plan& plan, bool text_flag) {
    auto has = [&](const char* k) { return entry.contains(k); };
    py::object pd = pandas();
    py::object pa = tc::module("pyarrow");
    if (arrow == "string" || arrow == "large_string") {
        if (!text_flag || has("zone")) return false;
        plan.last = pd.attr("ArrowDtype")(tc::lookup("pyarrow", "type_for_alias")(arrow));
        plan.base = Base::Text;
        return empty_of(entry, plan);
    }
    if (text_flag || has("empty")) return false;
    auto stamp = tc::lookup("re", "fullmatch")(kArrowTimestamp, arrow);
    if (!stamp.is_none()) {
        std::string unit = py::str(stamp.attr("group")(1));
        plan.base = Base::Moment;
        plan.unit = unit;
        plan.zone = py::none();
        if (!has("zone")) {
            plan.last = pd.attr("ArrowDtype")(pa.attr("timestamp")(unit));
            return true;
        }
        py::object key = zone_of(entry["zone"]);
        if (!key || !PyUnicode_Check(key.ptr())) return false;
        plan.zone = tc::attr(tc::module("datetime").attr("timezone"), "utc");
        plan.last = pd.attr("ArrowDtype")(pa.attr("timestamp")(unit, py::arg("tz") = key));
        return true;
    }
    if (has("zone")) return false;
    auto decimal = tc::lookup("re", "fullmatch")(kArrowDecimal, arrow);
    if (!decimal.is_none()) {
        py::int_ precision(decimal.attr("group")(2)), scale(decimal.attr("group")(3));
        bool wide = tc::text_equal(decimal.attr("group")(1), py::str("256"));
        if (precision < py::int_(1) || precision > py::int_(wide ? 76 : 38)) return false;
        plan.base = Base::Objects;
        plan.kind = "decimal";
        plan.last = pd.attr("ArrowDtype")(pa.attr(wide ? "decimal256" : "decimal128")(precision, scale));
        return true;
    }
    if (!is_one_of(arrow, kArrowPlain)) return false;
    plan.last = pd.attr("ArrowDtype")(tc::lookup("pyarrow", "type_for_alias")(arrow));
    if (arrow == "date32[day]") {
        plan.base = Base::Moment;
        plan.unit = std::string(1, 's');  // not = "s": a false stringop warning of GCC 12 at -O3
        plan.zone = py::none();
        plan.date = true;
        return true;
    }
    static const std::pair<const char*, const char*> masked[] = {
        {"int8", "Int8"},     {"int16", "Int16"},   {"int32", "Int32"},   {"int64", "Int64"},
        {"uint8", "UInt8"},   {"uint16", "UInt16"}, {"uint32", "UInt32"}, {"uint64", "UInt64"},
        {"float", "Float32"}, {"double", "Float64"}, {"bool", "boolean"}};
    for (auto& [a, p] : masked) {
        if (arrow == a) return plan_number(p, plan);
    }
    return false;
}

// The missing values of object columns that an empty field does not read
// back as, by the name the writer gives them: an empty field reads back as
// NaN in a column of texts, floats or flags and as None in a column of other
// values, so "None" and "NaN" name the other one.
py::object missing_marker(const std::string& name) {
    if (name == "None") return py::none();
    if (name == "NaN") return py::float_(std::numeric_limits<double>::quiet_NaN());
    if (name == "NA") return pandas().attr("NA");
    if (name == "NaT") return pandas().attr("NaT");
    if (name == "Decimal('NaN')") return tc::lookup("decimal", "Decimal")("NaN");
    if (name == "Decimal('-NaN')") return tc::lookup("decimal", "Decimal")("-NaN");
    return py::object();
}

// "missing" of a stored entry: the positions of each other missing value,
// by its name; false when it is not that.
bool missing_of(py::handle form, Plan& plan) {
    if (!PyDict_Check(form.ptr()) || py::len(form) == 0) return false;
    for (auto item : py::reinterpret_borrow<py::dict>(form)) {
        bool ok;
        if (!missing_marker(text_of(item.first, &ok)) || !ok || !PyList_Check(item.second.ptr())) return false;
        for (py::handle p : item.second) {
            if (!is_json_int(p) || p < py::int_(0) || p > py::int_(1LL << 62)) return false;
        }
    }
    plan.missing = py::reinterpret_borrow<py::object>(form);
    return true;
}

// The plan of a stored entry, or false when it is not a form the writer
// writes. A nested entry (of categories) is neither a category nor sparse.
bool plan_of(py::dict entry, Plan& plan, bool nested) {
    static const std::initializer_list<const char*> keys = {
        "dtype", "text", "storage", "empty", "categories", "categories_type", "ordered", "zone", "sparse", "fill_type", "label", "values",
        "missing"};
    for (auto item : entry) {
        if (!is_one_of(text_of(item.first), keys)) return false;
    }
    bool ok;
    std::string dtype = text_of(entry["dtype"], &ok);
    if (!ok || dtype.size() > kMaxNameLength + 32) return false;
    if (nested && (entry.contains("label") || entry.contains("sparse") || entry.contains("empty"))) return false;
    py::object pd = pandas();
    auto has = [&](const char* k) { return entry.contains(k); };
    bool text_flag = has("text") && py::object(entry["text"]).ptr() == Py_True;
    if (has("text") && !text_flag) return false;
    if (has("values") && (dtype != "object" || text_flag)) return false;
    if (has("sparse")) {
        py::object fill = entry["sparse"];
        if (!sparse_kept(dtype, fill)) return false;
        bool scalar = has("fill_type");
        if (scalar && !tc::text_equal(entry["fill_type"], py::str("numpy"))) return false;
        if (py::len(entry) != 2u + (has("label") ? 1 : 0) + (scalar ? 1 : 0) || !plan_number(dtype, plan)) return false;
        if (scalar) fill = tc::attr(plan.target, "type")(fill);
        plan.last = pd.attr("SparseDtype")(plan.target, fill);
        return true;
    }
    if (has("fill_type")) return false;
    if (dtype == "category") return !nested && plan_category(entry, plan);
    if (has("categories") || has("categories_type") || has("ordered")) return false;
    if (has("missing") && (dtype != "object" || !missing_of(entry["missing"], plan))) return false;
    if (dtype == "object" && has("values")) {
        if (has("zone") || has("storage") || has("empty")) return false;
        plan.kind = text_of(entry["values"]);
        plan.base = Base::Objects;
        return is_one_of(plan.kind, kObjectValues);
    }
    if (dtype == "object" || dtype == "string" || dtype == "str") {
        if (!text_flag || has("zone")) return false;
        plan.base = Base::Text;
        if (dtype == "string") {
            std::string storage = has("storage") ? text_of(entry["storage"]) : "python";
            if (storage != "python" && storage != "pyarrow") return false;
            plan.last = pd.attr("StringDtype")(storage);
        } else if (dtype == "str") {
            std::string storage = has("storage") ? text_of(entry["storage"]) : "";
            if (storage != "python" && storage != "pyarrow") return false;
            plan.last = pd.attr("StringDtype")(storage, py::arg("na_value") = numpy().attr("nan"));
        } else if (has("storage")) {
            return false;
        }
        return empty_of(entry, plan);
    }
    if (has("storage")) return false;
    const std::string arrow_suffix = "[pyarrow]";
    if (dtype.size() > arrow_suffix.size() && ends_with(dtype, arrow_suffix)) {
        return plan_arrow(dtype.substr(0, dtype.size() - arrow_suffix.size()), entry, plan, text_flag);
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

// Whether every text that is present matches `pattern` whole (a missing
// one matches nothing: NaN).
bool texts_match(py::handle texts, py::handle present, const char* pattern) {
    py::object ok = texts.attr("str").attr("fullmatch")(pattern);
    return !any(present.attr("__and__")(ok.attr("__ne__")(true)));
}

// (ASCII digits alone: Python's \d, int and float take every script's digits, the CSV reader none of them;
// the words of infinity and NaN in any case, as float and the native reading take them)
constexpr const char* kIntText = R"([+-]?[0-9]+)";
constexpr const char* kFloatText = R"([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|(?i:[+-]?(?:inf|infinity|nan)))";

// The texts of a column as an array of objects, "" where a field is empty.
py::object text_array(py::handle texts) {
    return tc::column_objects(texts);
}

// Numbers or flags of a column read as text: their wide type (Int64,
// UInt64, float64 or boolean), missing where the field is empty (read as
// missing already, or as an empty text).
py::object wide_of_texts(py::handle texts, const Plan& plan) {
    py::object pd = pandas();
    py::object empty = texts.attr("isna")().attr("__or__")(texts.attr("__eq__")(py::str("")));
    py::object present = empty.attr("__invert__")();
    py::object filled;
    const char* wide;
    if (plan.base == Base::Bool) {
        require(tc::truthy(texts.attr("isin")(py::make_tuple("True", "False")).attr("__or__")(empty).attr("all")()));
        filled = texts.attr("__eq__")(py::str("True")).attr("to_numpy")();
        wide = "boolean";
    } else if (plan.base == Base::Int) {
        require(texts_match(texts, present, kIntText));
        bool is_unsigned = py::str(tc::attr(plan.target, "kind")).cast<std::string>() == "u";
        py::object values = text_array(texts.attr("mask")(empty, py::str("0")));
        filled = values.attr("astype")(is_unsigned ? "uint64" : "int64");  // OverflowError beyond the wide range
        wide = is_unsigned ? "UInt64" : "Int64";
    } else {
        require(texts_match(texts, present, kFloatText));
        py::object values = text_array(texts.attr("mask")(empty, py::str("nan")));
        return pd.attr("Series")(values.attr("astype")("float64"));
    }
    py::object column = pd.attr("Series")(filled).attr("astype")(wide);
    return column.attr("mask")(empty.attr("to_numpy")(py::arg("dtype") = "bool"));
}

// Numbers or flags in their wide type brought to the plan's type, refused
// when a value does not fit it or is missing where it may not be.
py::object narrow(py::object wide, const Plan& plan) {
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
    // the fields of categories of numpy numbers or flags: missing where a field is empty
    if (plan.nullable && py::isinstance(plan.target, np.attr("dtype")) && any(missing)) return wide;
    return wide.attr("astype")(plan.target);
}

// Floats read as text: the value each text names in the plan's width (a
// narrower float written as its own shortest text or as the exact text of
// its double), NaN apart from missing (an empty field) in a nullable type.
py::object floats_of_texts(py::handle texts, const Plan& plan) {
    py::object np = numpy(), pd = pandas();
    py::object wide = wide_of_texts(texts, plan).attr("to_numpy")();
    py::object width = py::getattr(plan.target, "numpy_dtype", plan.target);
    py::object values = wide.attr("astype")(width);
    py::object missing = texts.attr("__eq__")(py::str("")).attr("to_numpy")(py::arg("dtype") = "bool");
    if (!tc::text_equal(py::str(width), py::str("float64"))) {
        py::object written = values.attr("astype")("str");
        py::object same = np.attr("equal")(written, text_array(texts).attr("astype")("str"));
        same = same.attr("__or__")(np.attr("equal")(values.attr("astype")("float64"), wide));
        same = same.attr("__or__")(np.attr("isnan")(wide));
        require(tc::truthy(same.attr("__or__")(missing).attr("all")()));
    }
    // numpy floats have NaN as their missing value
    if (py::isinstance(plan.target, np.attr("dtype"))) return pd.attr("Series")(values);
    return pd.attr("Series")(tc::lookup("pandas.arrays", "FloatingArray")(values, missing));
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

py::object moments_of_texts(py::handle texts, const Plan& plan) {
    py::object pd = pandas(), np = numpy();
    int64_t per_second = plan.unit == "s" ? 1 : plan.unit == "ms" ? 1000 : plan.unit == "us" ? 1000000 : 1000000000;
    bool zoned = !plan.zone.is_none();
    py::list values = text_array(texts).attr("tolist")();
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    py::object counts = np.attr("empty")(n, py::arg("dtype") = "int64");
    Py_buffer view;
    if (PyObject_GetBuffer(counts.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    auto* out = static_cast<int64_t*>(view.buf);
    bool fits = true;
    for (Py_ssize_t k = 0; k < n && fits; ++k) {
        PyObject* text = PyList_GET_ITEM(values.ptr(), k);
        Py_ssize_t size = 0;
        const char* chars = PyUnicode_Check(text) && tc::chars(text).ascii ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
        if (!chars) {
            fits = false;
        } else if (size == 0) {
            out[k] = INT64_MIN;  // NaT
        } else {
            fits = tc::moment_count(std::string_view(chars, static_cast<size_t>(size)), per_second, zoned, plan.date, out[k]);
        }
    }
    PyBuffer_Release(&view);
    require(fits);
    py::object column = pd.attr("Series")(counts.attr("view")("datetime64[" + plan.unit + "]"));
    if (!zoned) return column;
    // the zone is set on the type alone: no value is converted on the way
    return column.attr("dt").attr("tz_localize")("UTC").attr("dt").attr("tz_convert")(plan.zone);
}

// The values of an object column of one kind, each made from its text by
// `make` (None where the field is empty); `pattern`, when given, is the
// form every text must have.
py::object objects_from(py::handle texts, const char* pattern, py::handle make) {
    py::object empty = texts.attr("__eq__")(py::str(""));
    py::object present = empty.attr("__invert__")();
    if (pattern) require(texts_match(texts, present, pattern));
    py::object array = text_array(texts);
    py::object out = numpy().attr("empty")(py::len(array), py::arg("dtype") = builtin("object"));
    Py_ssize_t n = py::len(array);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object text = array[py::int_(i)];
        if (PyUnicode_Check(text.ptr()) && tc::chars(text).length == 0) {
            out[py::int_(i)] = py::none();
        } else {
            out[py::int_(i)] = make(text);
        }
    }
    return pandas().attr("Series")(out, py::arg("dtype") = builtin("object"));
}

// The text forms str() gives a Decimal (ASCII digits alone).
constexpr const char* kDecimalText =
    R"([+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|Infinity|s?NaN[0-9]*))";

// What makes a Decimal column's values from its field texts.
struct DecimalFields {
    py::object fullmatch = tc::lookup("re", "compile")(kDecimalText).attr("fullmatch");
    py::object decimal = tc::lookup("decimal", "Decimal");
    bool unfit = false;  // (of the reader's converter) a field of another form was met

    // The value of one field: None for an empty text, the Decimal of a text
    // of a Decimal's form (new references); null, with no error set, for
    // anything else, a text Decimal() refuses too (the column is then unfit).
    PyObject* value(PyObject* text) const {
        if (!PyUnicode_Check(text)) return nullptr;
        if (tc::chars(text).length == 0) return Py_NewRef(Py_None);
        PyObject* match = PyObject_CallOneArg(fullmatch.ptr(), text);
        if (!match) throw py::error_already_set();
        const bool fits = match != Py_None;
        Py_DECREF(match);
        if (!fits) return nullptr;
        PyObject* made = PyObject_CallOneArg(decimal.ptr(), text);
        if (made) return made;
        py::error_already_set e;
        if (tc::must_propagate(e)) throw e;
        return nullptr;  // (an exponent beyond the context's bound)
    }
};

// The values of a Decimal column read as texts.
py::object decimals_of_texts(py::handle texts) {
    py::object array = text_array(texts);
    DecimalFields fields;
    const Py_ssize_t n = py::len(array);
    py::list values(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object text = array[py::int_(i)];
        PyObject* value = fields.value(text.ptr());
        require(value != nullptr);
        PyList_SET_ITEM(values.ptr(), i, value);  // (steals; a new list's slots are empty)
    }
    return pandas().attr("Series")(values, py::arg("dtype") = builtin("object"));
}

// A converter for the CSV reader that makes each field of a Decimal column
// its value as it is read: no column of texts is held beside the Decimals.
// `state` tells afterwards whether a field was unfit.
py::object decimal_fields_reader(std::shared_ptr<DecimalFields>& state) {
    static PyMethodDef convert_def = {
        "decimal_field",
        [](PyObject* capsule, PyObject* text) -> PyObject* {
            auto* held = static_cast<std::shared_ptr<DecimalFields>*>(PyCapsule_GetPointer(capsule, nullptr));
            if (!held) return nullptr;
            DecimalFields& fields = **held;
            if (fields.unfit) return Py_NewRef(Py_None);
            try {
                if (PyObject* value = fields.value(text)) return value;
            } catch (py::error_already_set& e) {
                e.restore();
                return nullptr;
            }
            fields.unfit = true;
            return Py_NewRef(Py_None);
        },
        METH_O, nullptr};
    state = std::make_shared<DecimalFields>();
    py::capsule holder(new std::shared_ptr<DecimalFields>(state),
                       [](void* p) { delete static_cast<std::shared_ptr<DecimalFields>*>(p); });
    py::object convert = py::reinterpret_steal<py::object>(PyCFunction_New(&convert_def, holder.ptr()));
    if (!convert) throw py::error_already_set();
    return convert;
}

py::object objects_of_texts(py::handle texts, const Plan& plan) {
    const std::string& kind = plan.kind;
    if (kind == "int") return objects_from(texts, kIntText, builtin("int"));
    if (kind == "float") {
        Plan floats;
        floats.base = Base::Float;
        py::object values = pandas().attr("Series")(tc::column_objects(wide_of_texts(texts, floats)), py::arg("dtype") = builtin("object"));
        return values.attr("where")(texts.attr("__ne__")(py::str("")).attr("to_numpy")(), numpy().attr("nan"));
    }
    if (kind == "bool") {
        require(tc::truthy(texts.attr("isin")(py::make_tuple("True", "False", "")).attr("all")()));
        py::dict flags;
        flags["True"] = py::bool_(true);
        flags["False"] = py::bool_(false);
        return pandas().attr("Series")(tc::column_objects(texts.attr("map")(flags)), py::arg("dtype") = builtin("object"));
    }
    if (kind == "decimal") return decimals_of_texts(texts);
    if (kind == "bytes") {
        // the text form of bytes: one literal, read by the literal reader alone
        return objects_from(texts, R"(b'(?:[^'\\\n]|\\.)*'|b"(?:[^"\\\n]|\\.)*")", tc::literal_reader());
    }
    if (kind == "date") {
        return objects_from(texts, R"(\d{4}-\d\d-\d\d)", tc::attr(tc::lookup("datetime", "date"), "fromisoformat"));
    }
    return objects_from(texts, R"(\d\d:\d\d:\d\d(?:\.\d{6})?)", tc::attr(tc::lookup("datetime", "time"), "fromisoformat"));
}

// The values of a category column: the plain categories named by their
// text forms, or the fields read as the categories' kind.
py::object category_of_texts(py::handle texts, const Plan& plan) {
    py::object pd = pandas();
    if (plan.values) {
        py::object values = rebuild(texts, *plan.values, false);
        py::object column = pd.attr("Series")(pd.attr("Categorical")(values, py::arg("dtype") = plan.last));
        // a value that is not a category became missing
        require(!any(column.attr("isna")().attr("__and__")(values.attr("notna")())));
        return column;
    }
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
// type of a number read typed; `made`: the values of a Decimal column, which
// the reader made from its fields, None where a field is empty).
py::object rebuild(py::handle read, const Plan& plan, bool typed, bool made) {
    py::object column;
    switch (plan.base) {
        case Base::Int:
        case Base::Bool:
            column = narrow(typed ? py::reinterpret_borrow<py::object>(read) : wide_of_texts(read, plan), plan);
            break;
        case Base::Float:
            column = typed ? narrow(py::reinterpret_borrow<py::object>(read), plan) : floats_of_texts(read, plan);
            break;
        case Base::Text:
            column = text_of_texts(read, plan);
            break;
        case Base::Category:
            return category_of_texts(read, plan);
        case Base::Moment:
            column = moments_of_texts(read, plan);
            break;
        case Base::Objects:
            column = made ? pandas().attr("Series")(tc::column_objects(read), py::arg("dtype") = builtin("object"))
                          : objects_of_texts(read, plan);
            break;
    }
    if (plan.missing) {
        // the other missing values, each where its field is empty (put in place by the rows listed, not one
        // by one: a column of texts lists its None)
        py::object np = numpy();
        py::object values = tc::column_objects(column);
        if (!tc::truthy(tc::attr(tc::attr(values, "flags"), "writeable"))) values = values.attr("copy")();
        const Py_ssize_t n = py::len(values);
        py::object empty = made ? py::object()
                                : read.attr("isna")().attr("__or__")(read.attr("__eq__")(py::str(""))).attr("to_numpy")(
                                      py::arg("dtype") = "bool");
        for (auto item : py::reinterpret_borrow<py::dict>(plan.missing)) {
            py::object at = np.attr("asarray")(item.second, py::arg("dtype") = "int64");
            at = at.attr("__getitem__")(at.attr("__lt__")(n));  // (beyond the rows read)
            if (made) {
                py::list now = values.attr("__getitem__")(at).attr("tolist")();
                for (py::handle v : now) require(v.is_none());
            } else {
                require(tc::truthy(empty.attr("__getitem__")(at).attr("all")()));
            }
            values.attr("__setitem__")(at, missing_marker(text_of(item.first)));
        }
        column = pandas().attr("Series")(values, py::arg("dtype") = builtin("object"));
    }
    if (plan.last) column = column.attr("astype")(plan.last);
    return column;
}

py::object categories_of(py::dict entry, std::shared_ptr<Plan>& values) {
    py::object stored = entry["categories"];
    if (!PyList_Check(stored.ptr())) return py::object();
    if (!entry.contains("categories_type")) {
        std::pair<py::object, py::object> clash;
        if (!categories_kept(stored, clash) || clash.first) return py::object();
        return stored;
    }
    py::object nested = entry["categories_type"];
    if (!PyDict_Check(nested.ptr()) || !py::reinterpret_borrow<py::dict>(nested).contains("dtype")) return py::object();
    auto plan = std::make_shared<Plan>();
    if (!plan_of(py::reinterpret_borrow<py::dict>(nested), *plan, true)) return py::object();
    for (py::handle t : stored) {
        if (!PyUnicode_Check(t.ptr())) return py::object();
    }
    // the categories as their column: none is missing, and none repeats
    py::object texts = pandas().attr("Series")(stored, py::arg("dtype") = builtin("object"));
    Plan whole = *plan;
    whole.empty = py::str("text");
    py::object categories;
    try {
        categories = pandas().attr("Index")(rebuild(texts, whole, false));
    } catch (Unfit&) {
        return py::object();
    }
    if (any(categories.attr("isna")()) || !tc::truthy(tc::attr(categories, "is_unique"))) return py::object();
    plan->nullable = true;
    values = plan;
    return categories;
}

// The wide type a number column of the plan is read in, or null for a text read.
py::object typed_read(const Plan& plan) {
    if (plan.by_text || (plan.base != Base::Int && plan.base != Base::Float && plan.base != Base::Bool)) return py::object();
    if (plan.base == Base::Float) return py::str("float64");
    // a missing value where the type has none fails the read (then each column is read as text)
    if (plan.base == Base::Bool) return py::str(plan.nullable ? "boolean" : "bool");
    bool is_unsigned = py::str(tc::attr(plan.target, "kind")).cast<std::string>() == "u";
    if (plan.nullable) return py::str(is_unsigned ? "UInt64" : "Int64");
    return py::str(is_unsigned ? "uint64" : "int64");
}

// Whether the typed read gives the plan's column as it is.
bool read_as_is(const Plan& plan, bool typed) {
    if (plan.last || plan.missing) return false;
    if (plan.base == Base::Text) return plan.empty.is_none() || PyUnicode_Check(plan.empty.ptr());
    if (!typed) return false;
    py::object wide = typed_read(plan);
    return wide && tc::text_equal(py::str(plan.target), wide);
}

// Whether a column label other than a text comes back from the file: a flag,
// a float or a whole number of 64 bits (signed, or unsigned as in a uint64 index).
bool label_kind(py::handle label) {
    if (PyFloat_Check(label.ptr())) return true;
    if (!PyLong_Check(label.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(label.ptr(), &overflow);
    if (overflow <= 0) return overflow == 0;
    PyLong_AsUnsignedLongLong(label.ptr());
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();
    return false;
}

// Whether a header field is the text form the writer gives the label
// `stored` (a number or a flag): for a float, any text of the same value
// (NaN is written as an empty field).
bool label_written_as(py::handle stored, py::handle header) {
    if (!PyUnicode_Check(header.ptr())) return false;
    if (!PyFloat_Check(stored.ptr())) return tc::text_equal(py::str(stored), header);
    double value = PyFloat_AS_DOUBLE(stored.ptr());
    if (value != value) return tc::chars(header).length == 0 || tc::text_equal(header, py::str("nan"));
    if (!full_match(kFloatText, text_of(header))) return false;
    double written = builtin("float")(header).cast<double>();
    return written == value || static_cast<float>(written) == static_cast<float>(value);
}

// The label of a column: the header's text, or the stored number or flag
// whose text form it is (false when the entry's label is none of these).
// The label an entry lists (borrowed), or null when it lists none.
PyObject* stored_label(const StoredPart::Column& column) {
    if (column.key >= 0) return column.label.ptr();
    return PyDict_Check(column.value.ptr()) ? PyDict_GetItemString(column.value.ptr(), "label") : nullptr;
}

bool label_of(const StoredPart::Column& column, py::handle header, py::object& label) {
    label = py::reinterpret_borrow<py::object>(header);
    PyObject* listed = stored_label(column);
    if (!listed) return true;
    py::object stored = py::reinterpret_borrow<py::object>(listed);
    if (!(PyUnicode_Check(stored.ptr()) || label_kind(stored)) || !label_written_as(stored, header)) return false;
    label = stored;
    return true;
}

// Whether two labels are the same value of the same kind (text, flag, whole
// number or float; NaN is the same as NaN).
bool same_label(py::handle a, py::handle b) {
    auto kind = [](py::handle v) {
        PyObject* o = v.ptr();
        return PyUnicode_Check(o) ? 1 : PyBool_Check(o) ? 2 : PyLong_Check(o) ? 3 : PyFloat_Check(o) ? 4 : 0;
    };
    int k = kind(a);
    if (k == 0 || k != kind(b)) return false;
    if (k == 4) {
        double x = PyFloat_AS_DOUBLE(a.ptr()), y = PyFloat_AS_DOUBLE(b.ptr());
        return x == y || (x != x && y != y);
    }
    int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

// The column labels of a part: in the stored label type when it is one the
// writer writes and holds every label as it is (a text is no number, a float
// of 64 bits no float32); else in the type pandas gives them, with `kept`
// false (a stored type that is not there, as in an earlier writer's file,
// leaves it true).
py::object labels_index(py::handle labels, py::handle dtype, bool* kept = nullptr) {
    py::object pd = pandas();
    if (kept) *kept = dtype.is_none();
    if (PyUnicode_Check(dtype.ptr()) && is_one_of(text_of(dtype), kLabelTypes)) {
        // (pandas takes the name "str" for its str type only where it is told to infer texts as that type:
        // else it names objects)
        py::object type = text_of(dtype) == "str" ? pd.attr("StringDtype")(py::arg("na_value") = numpy().attr("nan"))
                                                  : py::reinterpret_borrow<py::object>(dtype);
        try {
            py::object index = pd.attr("Index")(labels, py::arg("dtype") = type);
            py::list rebuilt = index.attr("tolist")();
            bool same = py::len(rebuilt) == py::len(labels);
            for (size_t i = 0; same && i < py::len(rebuilt); ++i) same = same_label(rebuilt[i], labels[py::int_(i)]);
            if (same) {
                if (kept) *kept = true;
                return index;
            }
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
    }
    return pd.attr("Index")(labels);
}

// Calls `use` with the bytes of a CSV part (an in-memory stream's value,
// which a stream made of bytes hands out as those bytes, never copied as its
// writable view would be; or read), the stream back at its start.
template <typename Use>
void with_part_bytes(py::handle buffer, Use&& use) {
    py::object data = py::hasattr(buffer, "getvalue") ? buffer.attr("getvalue")() : buffer.attr("read")();
    buffer.attr("seek")(0);
    // the stream's own view is let go once ours is (declared first, ended last)
    struct ReleaseStreamView {
        py::handle owner;
        ~ReleaseStreamView() {
            if (!PyMemoryView_Check(owner.ptr())) return;
            tc::cleanup_python([this] {
                PyObject* r = PyObject_CallMethod(owner.ptr(), "release", nullptr);
                if (r) {
                    Py_DECREF(r);
                } else {
                    PyErr_Clear();
                }
            });
        }
    } release{data};
    tc::BufferView view(data);
    use(std::string_view(view.data(), view.size()));
}

// The fields of the first record of CSV text as pandas' reader splits them
// (a leading byte order mark and lines of blanks alone skipped; a quote
// within a field is a character of it): the header as written, whose names
// may repeat, be empty or hold line ends.
// Where the first record of CSV text starts, as pandas' reader finds it: a
// leading byte order mark and lines of blanks and tabs alone are skipped.
size_t header_start(std::string_view text) {
    size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (;;) {
        size_t j = i;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j >= text.size() || (text[j] != '\n' && text[j] != '\r')) break;
        i = j + 1;
        if (text[j] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
    return i;
}

// The fields of the first record of CSV text as pandas' reader splits them:
// the header as written, whose names may repeat, be empty or hold line ends.
py::list first_record(std::string_view text) {
    size_t i = header_start(text);
    py::list fields;
    std::string scratch;
    tc::scan_csv_record(text, i, scratch, [&](std::string_view field) {
        PyObject* s = PyUnicode_DecodeUTF8(field.data(), static_cast<Py_ssize_t>(field.size()), "strict");
        if (!s) throw py::error_already_set();
        fields.append(py::reinterpret_steal<py::object>(s));
    });
    return fields;
}

py::list first_record(py::handle buffer) {
    py::list fields;
    with_part_bytes(buffer, [&](std::string_view text) { fields = first_record(text); });
    return fields;
}

// --- reading a part straight into column buffers ------------------------------------------------

// How a column is read into its buffer, when its plan is one the buffers
// give exactly as the CSV reader's road rebuilds it.
struct BufferPlan {
    enum class Kind { Signed, Unsigned, Float, Flag, Text, Moment, Category } kind = Kind::Text;
    std::string dtype;            // of the column's buffer
    int64_t low = 0, high = 0;    // Signed: the range of the type
    uint64_t top = 0;             // Unsigned: its largest value
    bool empty_missing = false;   // Text: an empty field is missing (NaN), else ""
    bool empty_listed = false;    // Text: an empty field is "" in the rows of empty_rows, else missing
    std::vector<int64_t> empty_rows;  // (in order)
    // Text of an object column: the other missing values ("missing"), each at its row (in order of the rows)
    std::vector<std::pair<int64_t, PyObject*>> missing_rows;
    std::vector<py::object> markers;  // (which hold the values of missing_rows)
    int64_t per_second = 0;       // Moment
    // pandas' nullable whole numbers and flags: the values' buffer beside a
    // mask of the empty fields, made the array of `target`
    bool masked = false;
    py::object target;
    py::object last;              // Text: the texts' own type, given at the end (pandas' text types)
    py::object zone;              // Moment: the time zone of a zone-aware column (its counts are in UTC)
    std::unordered_map<std::string, int64_t> codes;  // Category: the code of each category's text form
    py::object categories;        // Category: their type
    // a column of its own buffer (rather than one of its type's block)
    bool alone() const { return masked || last || zone || kind == Kind::Category; }
};

// The buffer plan of a planned column, or false when the column is read
// the CSV reader's way.
bool buffer_plan(const Plan& plan, BufferPlan& out) {
    if ((plan.last && plan.base != Base::Text) || (plan.missing && plan.base != Base::Text) || plan.by_text) return false;
    switch (plan.base) {
        case Base::Int: {
            // numpy's whole numbers: their name gives their range (of pandas' nullable ones too, which
            // name it capitalised)
            out.dtype = plan.target_name;
            if (plan.nullable) {
                if (out.dtype.rfind("Int", 0) != 0 && out.dtype.rfind("UInt", 0) != 0) return false;
                out.dtype = (out.dtype[0] == 'U' ? "uint" : "int") + out.dtype.substr(out.dtype[0] == 'U' ? 4 : 3);
                out.masked = true;
                out.target = plan.target;
            }
            const bool is_unsigned = out.dtype[0] == 'u';
            const std::string bits = out.dtype.substr(is_unsigned ? 4 : 3);
            const int width = bits == "8" ? 8 : bits == "16" ? 16 : bits == "32" ? 32 : bits == "64" ? 64 : 0;
            if (width == 0 || out.dtype.substr(0, is_unsigned ? 4 : 3) != (is_unsigned ? "uint" : "int")) return false;
            if (is_unsigned) {
                out.kind = BufferPlan::Kind::Unsigned;
                out.top = width == 64 ? UINT64_MAX : (uint64_t{1} << width) - 1;
            } else {
                out.kind = BufferPlan::Kind::Signed;
                out.high = width == 64 ? INT64_MAX : (int64_t{1} << (width - 1)) - 1;
                out.low = -out.high - 1;
            }
            return true;
        }
        case Base::Float:
            out.kind = BufferPlan::Kind::Float;
            out.dtype = "float64";
            return plan.target_name == "float64";
        case Base::Bool:
            out.kind = BufferPlan::Kind::Flag;
            out.dtype = "bool";
            out.masked = plan.nullable;
            out.target = plan.target;
            return plan.target_name == (plan.nullable ? "boolean" : "bool");
        case Base::Text:
            out.kind = BufferPlan::Kind::Text;
            out.dtype = "object";
            out.last = plan.last;
            out.empty_missing = plan.empty.is_none();
            if (PyList_Check(plan.empty.ptr())) {
                // the rows of the empty texts (whole numbers from 0 on, as empty_of found them)
                out.empty_listed = true;
                out.empty_rows.reserve(py::len(plan.empty));
                for (py::handle at : plan.empty) out.empty_rows.push_back(at.cast<int64_t>());
                std::sort(out.empty_rows.begin(), out.empty_rows.end());
            }
            if (plan.missing) {
                // (whole numbers from 0 on, as missing_of found them)
                size_t listed = 0;
                for (auto item : py::reinterpret_borrow<py::dict>(plan.missing)) listed += py::len(item.second);
                out.missing_rows.reserve(listed);
                for (auto item : py::reinterpret_borrow<py::dict>(plan.missing)) {
                    out.markers.push_back(missing_marker(text_of(item.first)));
                    for (py::handle at : item.second) out.missing_rows.emplace_back(at.cast<int64_t>(), out.markers.back().ptr());
                }
                auto by_row = [](const auto& a, const auto& b) { return a.first < b.first; };
                std::sort(out.missing_rows.begin(), out.missing_rows.end(), by_row);
                // a row listed twice is left to the CSV reader's road
                auto same_row = [](const auto& a, const auto& b) { return a.first == b.first; };
                if (std::adjacent_find(out.missing_rows.begin(), out.missing_rows.end(), same_row) != out.missing_rows.end()) return false;
            }
            return true;
        case Base::Category: {
            // plain categories, named by their text forms
            if (plan.values) return false;
            out.kind = BufferPlan::Kind::Category;
            out.dtype = "int64";
            out.empty_missing = plan.empty.is_none();
            BufferPlan texts;
            Plan text_plan;
            text_plan.empty = plan.empty;
            buffer_plan(text_plan, texts);
            out.empty_listed = texts.empty_listed;
            out.empty_rows = std::move(texts.empty_rows);
            int64_t code = 0;
            for (py::handle c : plan.categories) {
                // (a category of no UTF-8 form, a lone surrogate, names no field: the CSV reader's road tells it)
                bool ok = false;
                std::string form = text_of(py::str(c), &ok);
                if (!ok || !out.codes.emplace(std::move(form), code++).second) return false;
            }
            out.categories = pandas().attr("CategoricalDtype")(plan.categories, py::arg("ordered") = plan.ordered);
            return true;
        }
        case Base::Moment:
            if (plan.date) return false;
            if (!plan.zone.is_none()) out.zone = plan.zone;
            out.kind = BufferPlan::Kind::Moment;
            out.dtype = "datetime64[" + plan.unit + "]";
            out.per_second = plan.unit == "s" ? 1 : plan.unit == "ms" ? 1000 : plan.unit == "us" ? 1000000 : 1000000000;
            return true;
        default:
            return false;
    }
}

// Whole digits of `text` (a leading "-" or "+", as the reader takes them).
template <typename Int>
bool whole_number(std::string_view text, Int& out) {
    const char* at = text.data();
    const char* end = at + text.size();
    if (at < end && *at == '+') ++at;
    if (at == end || *at == '+' || (std::is_unsigned_v<Int> && *at == '-')) return false;
    auto [ptr, ec] = std::from_chars(at, end, out);
    return ec == std::errc() && ptr == end;
}

// Equal texts of a part made one object, as the CSV reader makes them
// within a column: a table of the texts made so far, found by their bytes
// (one table for the whole part: a wide part of few rows would take a table
// for each of its thousands of columns). A part of distinct texts (names,
// addresses, free text) gains nothing from it but its cost: when fewer than
// one in eight of the first kProbe texts were found there, the table is left
// aside for the rest. It holds at most kMost texts (then it only finds).
// The objects are borrowed: the column buffers hold them.
class TextMemo {
public:
    // The object of a text equal to `bytes`, or null (then `add` may keep the one made).
    PyObject* find(std::string_view bytes) {
        if (!on_) return nullptr;
        hash_ = std::hash<std::string_view>{}(bytes);
        PyObject* found = nullptr;
        if (!slots_.empty()) {
            for (size_t at = hash_ & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
                const Slot& slot = slots_[at];
                if (!slot.obj) break;
                if (slot.hash == hash_ && std::string_view(slot.bytes, slot.size) == bytes) {
                    found = slot.obj;
                    break;
                }
            }
        }
        if (found) ++hits_;
        if (++looked_ == kProbe && hits_ * 8 < kProbe) {
            on_ = false;
            std::vector<Slot>().swap(slots_);
            std::deque<std::string>().swap(owned_);
        }
        return found;
    }
    // Keeps `obj` as the text of `bytes` (the bytes find was last given; with
    // `lasting` they outlive the table, else they are copied).
    void add(std::string_view bytes, PyObject* obj, bool lasting) {
        if (!on_ || held_ >= kMost) return;
        if (!lasting) bytes = owned_.emplace_back(bytes);
        if ((held_ + 1) * 2 > slots_.size()) grow();
        size_t at = hash_ & (slots_.size() - 1);
        while (slots_[at].obj) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = Slot{bytes.data(), bytes.size(), hash_, obj};
        ++held_;
    }

private:
    static constexpr size_t kProbe = 4096, kMost = size_t{1} << 16;
    struct Slot {
        const char* bytes = nullptr;
        size_t size = 0;
        size_t hash = 0;
        PyObject* obj = nullptr;
    };
    void grow() {
        std::vector<Slot> old(std::max<size_t>(1024, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (!slot.obj) continue;
            size_t at = slot.hash & (slots_.size() - 1);
            while (slots_[at].obj) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
        }
    }
    std::vector<Slot> slots_;
    std::deque<std::string> owned_;  // the bytes of fields unquoted into a scratch
    size_t hash_ = 0, held_ = 0, looked_ = 0, hits_ = 0;
    bool on_ = true;
};

// The frame of a part of `records` rows read straight into column buffers (columns labelled
// by their positions), or null when a column is read the CSV reader's way or a
// field is not what its plan reads (then the whole part is read that way).
py::object buffered_part(std::string_view text, size_t records, const std::vector<const Plan*>& plans,
                         const std::vector<int>& state, py::handle limit) {
    const size_t n = plans.size();
    // (one buffer plan for each plan: a wide part's columns share a few)
    std::unordered_map<const Plan*, BufferPlan> planned;
    std::vector<const BufferPlan*> by_column(n);
    for (size_t i = 0; i < n; ++i) {
        if (state[i] != 1) return py::object();
        auto [at, added] = planned.try_emplace(plans[i]);
        if (added && !buffer_plan(*plans[i], at->second)) return py::object();
        by_column[i] = &at->second;
    }
    auto how = [&](size_t i) -> const BufferPlan& { return *by_column[i]; };
    size_t start = header_start(text);
    tc::read_csv_record(text, start);
    // the buffers are made once, at the size of the rows read
    const size_t rows = limit.is_none() ? records : std::min(records, limit.cast<size_t>());
    if (rows == 0) return py::object();
    // one buffer of (columns, rows) for each type, in the order the types come
    py::object np = numpy();
    // (a buffer for each run of columns of one type, in the file's order, when the runs are few: the
    // frame is then their buffers side by side, as they are; else one for each type, the frame's
    // columns put in the file's order afterwards)
    // (a column of its own buffer is a type of its own)
    std::vector<std::string> keys(n);
    size_t alone = 0;
    for (size_t i = 0; i < n; ++i) {
        keys[i] = how(i).dtype;
        if (!how(i).alone()) continue;
        keys[i] += "#" + std::to_string(i);
        ++alone;
    }
    size_t runs = 0;
    for (size_t i = 0; i < n; ++i) runs += i == 0 || keys[i] != keys[i - 1] ? 1 : 0;
    const bool by_run = runs <= 32;
    std::vector<std::string> kinds;
    std::unordered_map<std::string, size_t> group_of;
    std::vector<std::vector<int64_t>> group_columns;  // the positions of each buffer's columns
    std::vector<size_t> group(n), slot(n);
    for (size_t i = 0; i < n; ++i) {
        size_t g = kinds.size();
        if (by_run) {
            if (!kinds.empty() && kinds.back() == keys[i]) g = kinds.size() - 1;
        } else if (auto found = group_of.find(keys[i]); found != group_of.end()) {
            g = found->second;
        }
        if (g == kinds.size()) {
            kinds.push_back(keys[i]);
            group_of.emplace(keys[i], g);
            group_columns.emplace_back();
        }
        group[i] = g;
        slot[i] = group_columns[g].size();
        group_columns[g].push_back(static_cast<int64_t>(i));
    }
    std::vector<py::object> arrays;
    std::vector<char*> bases;
    for (size_t g = 0; g < kinds.size(); ++g) {
        const std::string& dtype = how(static_cast<size_t>(group_columns[g][0])).dtype;
        const bool moment = dtype.rfind("datetime64", 0) == 0;
        const auto width = static_cast<Py_ssize_t>(group_columns[g].size());
        py::object a = np.attr("empty")(py::make_tuple(width, rows), py::arg("dtype") = moment ? "int64" : dtype.c_str());
        arrays.push_back(a);
        py::dict face = tc::attr(a, "__array_interface__");
        bases.push_back(reinterpret_cast<char*>(face["data"].cast<py::tuple>()[0].cast<uintptr_t>()));
    }
    // the masks of the masked columns: true where a field is empty
    std::vector<py::object> masks(n);
    std::vector<char*> mask_at(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        if (!how(i).masked) continue;
        masks[i] = np.attr("zeros")(rows, py::arg("dtype") = "bool");
        py::dict face = tc::attr(masks[i], "__array_interface__");
        mask_at[i] = reinterpret_cast<char*>(face["data"].cast<py::tuple>()[0].cast<uintptr_t>());
    }
    std::vector<size_t> items;
    for (auto& a : arrays) items.push_back(tc::attr(a, "itemsize").cast<size_t>());
    std::vector<size_t> sizes(n);
    for (size_t i = 0; i < n; ++i) sizes[i] = items[group[i]];
    auto cell = [&](size_t i, size_t row) -> char* { return bases[group[i]] + (slot[i] * rows + row) * sizes[i]; };
    TextMemo memo;
    // (a field that lies in the text itself outlives the table; one unquoted into the scratch is copied)
    const std::less<const char*> before;
    const char* const text_end = text.data() + text.size();
    py::object nan_object = py::reinterpret_steal<py::object>(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
    if (!nan_object) throw py::error_already_set();
    PyObject* const nan = nan_object.ptr();
    // the place in its missing_rows of each text column's next listed missing value (its rows come in order,
    // each once)
    std::vector<size_t> next_missing(n, 0);
    bool fits = true;
    size_t pos = start;
    std::string scratch;
    for (size_t row = 0; row < rows && fits; ++row) {
        size_t i = 0;
        tc::scan_csv_record(text, pos, scratch, [&](std::string_view field) {
            if (!fits || i >= n) {
                fits = false;
                return;
            }
            // a line of one column that is empty or blanks alone is skipped by the CSV reader: its road decides
            if (n == 1 && field.find_first_not_of(" \t") == std::string_view::npos) {
                fits = false;
                return;
            }
            char* at = cell(i, row);
            const BufferPlan& h = how(i);
            if (h.masked && field.empty()) {
                std::memset(at, 0, sizes[i]);
                mask_at[i][row] = 1;
                ++i;
                return;
            }
            switch (h.kind) {
                case BufferPlan::Kind::Signed: {
                    int64_t v;
                    fits = whole_number(field, v) && v >= h.low && v <= h.high;
                    if (fits) std::memcpy(at, &v, sizes[i]);  // little-endian: the low bytes first
                    break;
                }
                case BufferPlan::Kind::Unsigned: {
                    uint64_t v;
                    fits = whole_number(field, v) && v <= h.top;
                    if (fits) std::memcpy(at, &v, sizes[i]);
                    break;
                }
                case BufferPlan::Kind::Float: {
                    double v = std::numeric_limits<double>::quiet_NaN();
                    if (!field.empty()) {
                        const char* b = field.data();
                        const char* e = b + field.size();
                        if (*b == '+') ++b;
                        auto [ptr, ec] = std::from_chars(b, e, v);
                        // (a NaN with a payload, or beyond the range of doubles, is left to the CSV reader)
                        fits = ec == std::errc() && ptr == e && b < e && *b != '+' && e[-1] != ')';
                    }
                    std::memcpy(at, &v, sizeof v);
                    break;
                }
                case BufferPlan::Kind::Flag:
                    fits = field == "True" || field == "False";
                    *at = field == "True" ? 1 : 0;
                    break;
                case BufferPlan::Kind::Moment: {
                    int64_t v = INT64_MIN;  // NaT
                    if (!field.empty()) fits = tc::moment_count(field, h.per_second, static_cast<bool>(h.zone), false, v);
                    std::memcpy(at, &v, sizeof v);
                    break;
                }
                case BufferPlan::Kind::Category: {
                    // an empty field is missing, but where it is a text; a text that is no category's
                    // is left to the CSV reader's road
                    int64_t v = -1;
                    if (!field.empty() || !(h.empty_missing || (h.empty_listed && !std::binary_search(h.empty_rows.begin(), h.empty_rows.end(), static_cast<int64_t>(row))))) {
                        auto found = h.codes.find(std::string(field));
                        if (found != h.codes.end()) {
                            v = found->second;
                        } else {
                            fits = field.empty();
                        }
                    }
                    std::memcpy(at, &v, sizeof v);
                    break;
                }
                case BufferPlan::Kind::Text: {
                    PyObject* v;
                    PyObject** slot_at = reinterpret_cast<PyObject**>(at);
                    // a missing value of the listed ones where its field is empty (a field that is not
                    // is left to the CSV reader's road, which refuses it)
                    PyObject* marker = nullptr;
                    if (!h.missing_rows.empty()) {
                        size_t& next = next_missing[i];
                        if (next < h.missing_rows.size() && h.missing_rows[next].first == static_cast<int64_t>(row)) {
                            marker = h.missing_rows[next++].second;
                            if (!field.empty()) {
                                fits = false;
                                break;
                            }
                        }
                    }
                    if (marker) {
                        v = marker;
                        Py_INCREF(v);
                    } else if (field.empty() && (h.empty_missing || (h.empty_listed && !std::binary_search(h.empty_rows.begin(), h.empty_rows.end(), static_cast<int64_t>(row))))) {
                        v = nan;
                        Py_INCREF(v);
                    } else if ((v = memo.find(field))) {
                        Py_INCREF(v);
                    } else {
                        v = PyUnicode_DecodeUTF8(field.data(), static_cast<Py_ssize_t>(field.size()), "strict");
                        if (!v) {
                            PyErr_Clear();
                            fits = false;
                            break;
                        }
                        memo.add(field, v, !before(field.data(), text.data()) && before(field.data(), text_end));
                    }
                    Py_DECREF(*slot_at);
                    *slot_at = v;
                    break;
                }
            }
            ++i;
        });
        fits = fits && i == n;
    }
    if (!fits) return py::object();
    py::object pd = pandas();
    py::list frames;
    // the columns of their own buffers, made their pandas arrays
    py::dict own;
    for (size_t i = 0; i < n; ++i) {
        const BufferPlan& h = how(i);
        if (!h.alone()) continue;
        py::object values = arrays[group[i]][py::int_(0)];
        py::object made;
        if (h.masked) {
            made = tc::lookup("pandas.arrays", h.kind == BufferPlan::Kind::Flag ? "BooleanArray" : "IntegerArray")(values, masks[i]);
            masks[i] = py::object();
            if (!tc::truthy(tc::attr(made, "dtype").attr("__eq__")(h.target))) return py::object();
        } else if (h.kind == BufferPlan::Kind::Category) {
            made = pd.attr("Categorical").attr("from_codes")(values, py::arg("dtype") = h.categories);
        } else if (h.zone) {
            // the zone is set on the type alone: no value is converted on the way
            made = pd.attr("Series")(values.attr("view")(h.dtype), py::arg("copy") = false)
                       .attr("dt").attr("tz_localize")("UTC").attr("dt").attr("tz_convert")(h.zone);
        } else {
            made = pd.attr("Series")(values, py::arg("dtype") = "object", py::arg("copy") = false).attr("astype")(h.last);
        }
        own[py::int_(i)] = made;
    }
    for (size_t g = 0; g < kinds.size(); ++g) {
        if (how(static_cast<size_t>(group_columns[g][0])).alone()) continue;
        // (the positions as one array of numbers: no object for each column)
        py::object positions = np.attr("empty")(group_columns[g].size(), py::arg("dtype") = "int64");
        py::dict face = tc::attr(positions, "__array_interface__");
        std::memcpy(reinterpret_cast<void*>(face["data"].cast<py::tuple>()[0].cast<uintptr_t>()), group_columns[g].data(),
                    group_columns[g].size() * sizeof(int64_t));
        std::vector<int64_t>().swap(group_columns[g]);
        py::object a = arrays[g];
        if (kinds[g].rfind("datetime64", 0) == 0) a = a.attr("view")(kinds[g]);
        // (texts are given their type: else pandas looks for date-times in each column, a view of each
        // made side by side)
        py::object dtype = kinds[g] == "object" ? py::object(py::str("object")) : py::object(py::none());
        frames.append(pd.attr("DataFrame")(a.attr("T"), py::arg("columns") = pd.attr("Index")(positions), py::arg("copy") = false,
                                           py::arg("dtype") = dtype));
    }
    if (alone > 0) {
        frames.append(pd.attr("DataFrame")(own, py::arg("index") = pd.attr("RangeIndex")(rows), py::arg("copy") = false));
    }
    if (py::len(frames) == 1) return frames[0];
    // (the buffers joined as they are; put in order, the columns are copied once)
    py::object joined = pd.attr("concat")(frames, py::arg("axis") = 1, py::arg("copy") = false);
    return runs == kinds.size() && alone == 0 ? joined : joined[np.attr("arange")(n)];
}

}  // namespace

// --- what the writer records ----------------------------------------------------------------

namespace {

[[noreturn]] void refuse_column(py::handle label, const std::string& why) {
    tc::raise(PyExc_ValueError,
              py::str("The worksheet cannot be saved so that it opens again: column {!r} {}").format(label, why));
}

std::string repr_of(py::handle v) { return py::repr(v).cast<std::string>(); }

// The zone form of a zone-aware column's time zone, refused when it has no
// form that rebuilds the same zone.
py::object zone_form(py::handle label, py::handle tz) {
    py::object form = zone_form_of(tz);
    py::object rebuilt = form.is_none() ? py::object() : zone_of(form);
    py::object pd = pandas();
    if (!rebuilt || !tc::truthy(pd.attr("DatetimeTZDtype")("ns", tz).attr("__eq__")(pd.attr("DatetimeTZDtype")("ns", rebuilt))) ||
        !tc::text_equal(py::repr(tz), py::repr(rebuilt))) {
        refuse_column(label, "has the time zone " + repr_of(tz) +
                                 ", which is not stored; convert it to UTC or a named zone first");
    }
    return form;
}

// Refuses a column of date-times (`values`: numpy date-times, of a
// zone-aware column in local time) with a value whose text the reader
// cannot take back: a year beyond 1 to 9999.
void check_moments(py::handle label, py::handle values, const std::string& unit) {
    if (unit == "ns") return;  // nanoseconds hold the years 1677 to 2262 only
    py::object np = numpy();
    py::object present = values.attr("__getitem__")(np.attr("isnat")(values).attr("__invert__")());
    if (py::len(present) == 0) return;
    py::object type = py::str("datetime64[" + unit + "]");
    py::object low = np.attr("datetime64")("0001-01-01").attr("astype")(type);
    py::object high = np.attr("datetime64")("10000-01-01").attr("astype")(type);
    if (tc::truthy(present.attr("min")().attr("__lt__")(low)) || tc::truthy(present.attr("max")().attr("__ge__")(high))) {
        refuse_column(label, "holds a date-time outside the years 1 to 9999 (in its own zone)");
    }
}

// The date-times of a naive column as numpy date-times, NaT where missing.
py::object naive_times(py::handle column, const std::string& unit) {
    return column.attr("to_numpy")(py::arg("dtype") = "datetime64[" + unit + "]",
                                   py::arg("na_value") = numpy().attr("datetime64")("NaT"));
}

// How an empty field of an object column reads back.
enum class EmptyReads { None, NaN };

// "missing" of an object column whose values are `items`: the positions of
// each missing value that an empty field does not read back as (`reads`),
// by its name (None when there are none); refused for a missing value
// without a name.
py::object missing_form(py::handle label, py::list items, EmptyReads reads) {
    py::object pd = pandas();
    py::object decimal = tc::lookup("decimal", "Decimal");
    py::object na = pd.attr("NA"), nat = pd.attr("NaT");
    py::object is_scalar = tc::lookup("pandas.api.types", "is_scalar"), isna = pd.attr("isna");
    py::dict out;
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle v = PyList_GET_ITEM(items.ptr(), i);
        if (PyUnicode_Check(v.ptr())) continue;
        std::string name;
        if (v.is_none()) {
            if (reads != EmptyReads::NaN) continue;
            name = "None";
        } else if (PyFloat_Check(v.ptr())) {
            double d = PyFloat_AS_DOUBLE(v.ptr());
            if (d == d || reads != EmptyReads::None) continue;  // a float, or the NaN read back
            name = "NaN";
        } else if (v.is(na)) {
            name = "NA";
        } else if (v.is(nat)) {
            name = "NaT";
        } else if (py::isinstance(v, decimal) && tc::truthy(v.attr("is_qnan")())) {
            name = repr_of(v);
            if (!missing_marker(name)) refuse_column(label, "holds the missing value " + name + ", which is not stored");
        } else {
            // a list or an array is no missing value (pandas would test each of its items); its kind is refused below
            if (!tc::truthy(is_scalar(v))) continue;
            if (!tc::truthy(isna(v))) continue;
            refuse_column(label, "holds the missing value " + repr_of(v) + ", which is not stored");
        }
        out.attr("setdefault")(py::str(name), py::list()).attr("append")(py::int_(i));
    }
    return out.empty() ? py::object(py::none()) : py::object(out);
}

// "empty" of the values of an object column of texts (texts, or missing):
// None (no empty text), "text" (no missing value) or the positions of the
// empty texts.
py::object empty_of_texts(py::handle values) {
    py::list items = values.attr("tolist")();
    py::list at;
    bool missing = false;
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(items.ptr(), i);
        if (!PyUnicode_Check(v)) {
            missing = true;
        } else if (tc::chars(v).length == 0) {
            at.append(py::int_(i));
        }
    }
    if (at.empty()) return py::none();
    if (!missing) return py::str("text");
    return at;
}

// The signed whole number at `p` of `size` bytes.
int64_t code_at(const char* p, Py_ssize_t size) {
    switch (size) {
        case 1: return *reinterpret_cast<const int8_t*>(p);
        case 2: { int16_t v; std::memcpy(&v, p, 2); return v; }
        case 4: { int32_t v; std::memcpy(&v, p, 4); return v; }
        default: { int64_t v; std::memcpy(&v, p, 8); return v; }
    }
}

// The rows of the empty texts of a category column or of pandas' text type
// held as objects, and whether a value is missing, read from the column's
// own buffers (its codes, or its objects): what `isin([""])` and `isna()`
// tell of it, without the hash tables they build. False, nothing read, for
// a column held otherwise (pyarrow's texts, categories of pyarrow texts).
bool empty_rows_in_place(py::handle column, std::vector<int64_t>& rows, bool& missing) {
    py::object values = tc::attr(column, "array");
    py::object pd = pandas();
    const char* base = nullptr;
    Py_ssize_t stride = 0, length = 0, size = 0;
    rows.clear();
    missing = false;
    if (py::isinstance(values, pd.attr("Categorical"))) {
        // the category that is the empty text, if one is (categories are unique)
        py::object categories = tc::attr(tc::attr(values, "dtype"), "categories");
        py::object held = tc::attr(categories, "_values");
        if (py::isinstance(held, tc::lookup("pandas.arrays", "StringArray"))) held = tc::attr(held, "_ndarray");
        int64_t empty = -2;  // no code is
        if (py::isinstance(held, numpy().attr("ndarray"))) {
            const std::string kind = py::str(tc::attr(tc::attr(held, "dtype"), "kind"));
            if (kind == "O") {
                if (!tc::one_dimensional_items(held, "O", base, stride, length, size)) return false;
                for (Py_ssize_t k = 0; k < length; ++k) {
                    PyObject* v = *reinterpret_cast<PyObject* const*>(base + k * stride);
                    if (PyUnicode_Check(v) && tc::chars(v).length == 0) empty = k;
                }
            } else if (kind == "U" || kind == "S") {
                return false;
            }
            // (numbers, flags and date-times are never the empty text)
        } else {
            return false;
        }
        if (!tc::one_dimensional_items(tc::attr(values, "_codes"), "bhilq", base, stride, length, size)) return false;
        for (Py_ssize_t r = 0; r < length; ++r) {
            const int64_t code = code_at(base + r * stride, size);
            if (code == empty) rows.push_back(r);
            else if (code < 0) missing = true;
        }
        return true;
    }
    if (py::isinstance(values, tc::lookup("pandas.arrays", "StringArray"))) {
        // (its values are texts and its missing value alone)
        if (!tc::one_dimensional_items(tc::attr(values, "_ndarray"), "O", base, stride, length, size)) return false;
        for (Py_ssize_t r = 0; r < length; ++r) {
            PyObject* v = *reinterpret_cast<PyObject* const*>(base + r * stride);
            if (!PyUnicode_Check(v)) missing = true;
            else if (tc::chars(v).length == 0) rows.push_back(r);
        }
        return true;
    }
    return false;
}

// "empty" of a text or category column: None (every empty field is missing),
// "text", or the positions of the empty texts.
py::object empty_texts(py::handle column) {
    std::vector<int64_t> rows;
    bool missing = false;
    if (empty_rows_in_place(column, rows, missing)) {
        if (rows.empty()) return py::none();
        if (!missing) return py::str("text");
        py::list at(rows.size());
        for (size_t k = 0; k < rows.size(); ++k) PyList_SET_ITEM(at.ptr(), static_cast<Py_ssize_t>(k), py::int_(rows[k]).release().ptr());
        return at;
    }
    py::object is_empty = column.attr("isin")(py::make_tuple(py::str("")));
    if (!tc::truthy(is_empty.attr("any")())) return py::none();
    if (!tc::truthy(column.attr("isna")().attr("any")())) return py::str("text");
    return numpy().attr("flatnonzero")(is_empty.attr("to_numpy")(py::arg("dtype") = "bool")).attr("tolist")();
}

// The fields the writer gives `values` (a column labelled `label`), as texts.
py::list written_texts(py::handle label, py::handle values) {
    py::object text = tc::lookup("io", "StringIO")(py::str(""), py::arg("newline") = "");
    py::object frame = pandas().attr("DataFrame")(py::dict(py::arg("v") = values));
    frame.attr("columns") = pandas().attr("Index")(py::make_tuple(label), py::arg("dtype") = builtin("object"),
                                                   py::arg("tupleize_cols") = false);
    tc::frame_to_csv(frame, text);
    text.attr("seek")(0);
    py::object rows = tc::lookup("csv", "reader")(text);
    py::list out;
    bool header = true;
    for (py::handle row : rows) {
        if (!header) out.append(row[py::int_(0)]);
        header = false;
    }
    return out;
}

[[noreturn]] void refuse_kind(py::handle label, const char* what, const std::string& kind) {
    refuse_column(label, std::string("holds ") + what + " of the kind " + kind +
                             ", which a worksheet file cannot carry as it is; convert the column first (for example "
                             "with astype(str))");
}

py::dict column_entry(py::handle label, py::handle column, const char* what);

// The entry of an object column: texts, or values of one kind.
py::dict object_entry(py::handle label, py::handle column, const char* what) {
    py::dict out;
    out["dtype"] = "object";
    // the kind of the values that are not missing (missing ones of every kind are kept below)
    std::string inferred =
        py::str(tc::lookup("pandas.api.types", "infer_dtype")(column.attr("dropna")(), py::arg("skipna") = true))
            .cast<std::string>();
    py::list items = tc::column_objects(column).attr("tolist")();
    if (inferred == "string" || inferred == "empty") {
        py::object missing = missing_form(label, items, EmptyReads::NaN);
        if (!missing.is_none()) out["missing"] = missing;
        out["text"] = true;
        py::object empty = empty_texts(column);
        if (!empty.is_none()) out["empty"] = empty;
        return out;
    }
    static const std::pair<const char*, const char*> kinds[] = {
        {"integer", "int"}, {"floating", "float"}, {"boolean", "bool"}, {"decimal", "decimal"},
        {"bytes", "bytes"}, {"date", "date"},      {"time", "time"}};
    const char* kind = nullptr;
    for (auto& [name, value] : kinds) {
        if (inferred == name) kind = value;
    }
    if (!kind) refuse_kind(label, what, inferred);
    bool reads_nan = std::strcmp(kind, "float") == 0 || std::strcmp(kind, "bool") == 0;
    py::object missing = missing_form(label, items, reads_nan ? EmptyReads::NaN : EmptyReads::None);
    if (!missing.is_none()) out["missing"] = missing;
    // each value must be the one its text names back
    py::object values = tc::column_objects(column.attr("dropna")());
    long long digits = tc::lookup("sys", "get_int_max_str_digits")().cast<long long>();
    py::object bound = digits > 0 ? py::object(py::int_(10).attr("__pow__")(py::int_(digits))) : py::object();
    py::object date_type = tc::lookup("datetime", "date");
    for (py::handle v : values) {
        bool fits = true;
        if (std::strcmp(kind, "float") == 0) {
            fits = PyFloat_Check(v.ptr());  // a float of numpy's narrower widths names another value
        } else if (std::strcmp(kind, "int") == 0) {
            fits = !bound || tc::truthy(builtin("int")(v).attr("__abs__")().attr("__lt__")(bound));
        } else if (std::strcmp(kind, "time") == 0) {
            fits = tc::attr(v, "tzinfo").is_none();
        } else if (std::strcmp(kind, "date") == 0) {
            // a date-time (a Timestamp, with a zone or not) is a date too, but its text is no date's
            fits = Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(date_type.ptr());
        } else if (std::strcmp(kind, "bytes") == 0) {
            fits = PyBytes_CheckExact(v.ptr());  // numpy's bytes would come back as bytes
        }
        if (!fits) refuse_kind(label, what, std::string(py::str(py::type::of(v).attr("__name__"))) + " " + repr_of(v).substr(0, 40));
    }
    out["values"] = kind;
    return out;
}

// The entry of a category column; its categories are rebuilt as the reader
// rebuilds them and compared.
py::dict category_entry(py::handle label, py::handle column, py::handle dtype) {
    py::dict out;
    out["dtype"] = "category";
    py::object categories = tc::attr(dtype, "categories");
    out["ordered"] = py::bool_(tc::truthy(tc::attr(dtype, "ordered")));
    // (values of other types are not turned into objects: some date-times cannot be)
    bool plain = tc::text_equal(py::str(tc::attr(categories, "dtype")), py::str("object"));
    py::list values = plain ? py::list(categories.attr("tolist")()) : py::list();
    std::pair<py::object, py::object> clash;
    plain = plain && categories_kept(values, clash);
    // plain values come back only where the categories' type is the one pandas infers from them
    plain = plain && tc::text_equal(py::str(tc::attr(pandas().attr("Index")(values), "dtype")), py::str("object"));
    if (plain && clash.first) {
        refuse_column(label, py::str("has the categories {!r} and {!r}, which are written alike")
                                 .format(clash.first, clash.second)
                                 .cast<std::string>());
    }
    if (plain) {
        out["categories"] = values;
    } else {
        py::object as_column = pandas().attr("Series")(categories);
        py::dict nested = column_entry(label, as_column, "categories");
        if (nested.contains("empty")) PyDict_DelItemString(nested.ptr(), "empty");  // categories are never missing
        // texts are their own fields (held by the JSON whatever their characters)
        out["categories"] = nested.contains("text") ? py::list(categories.attr("tolist")()) : written_texts(label, as_column);
        out["categories_type"] = nested;
    }
    py::object empty = empty_texts(column);
    if (!empty.is_none()) out["empty"] = empty;
    std::shared_ptr<Plan> reading;
    py::object rebuilt = categories_of(out, reading);
    if (!rebuilt || !tc::truthy(pandas().attr("Index")(rebuilt).attr("equals")(categories)) ||
        !tc::text_equal(py::str(tc::attr(pandas().attr("Index")(rebuilt), "dtype")), py::str(tc::attr(categories, "dtype")))) {
        refuse_column(label, "has categories that a worksheet file cannot carry as they are");
    }
    return out;
}

py::dict arrow_entry(py::handle label, py::handle column, py::handle dtype, const char* what) {
    py::object pd = pandas();
    py::object pa_type = tc::attr(dtype, "pyarrow_dtype");
    std::string arrow = py::str(pa_type);
    py::dict out;
    py::object types = tc::module("pyarrow").attr("types");
    if (tc::truthy(types.attr("is_timestamp")(pa_type))) {
        std::string unit = py::str(tc::attr(pa_type, "unit"));
        py::object tz = tc::attr(pa_type, "tz");
        out["dtype"] = "timestamp[" + unit + "][pyarrow]";
        if (!tz.is_none()) {
            py::dict zone;
            zone["kind"] = "arrow";
            zone["key"] = tz;
            py::object key = zone_of(zone);
            if (!key || !tc::truthy(pd.attr("ArrowDtype")(tc::module("pyarrow").attr("timestamp")(unit, py::arg("tz") = key))
                                        .attr("__eq__")(dtype))) {
                refuse_column(label, "has the time zone " + repr_of(tz) + ", which is not stored");
            }
            out["zone"] = zone;
        }
        // a zone-aware one is checked as it is written (the CSV row writer)
        if (tz.is_none()) check_moments(label, naive_times(column, unit), unit);
        return out;
    }
    out["dtype"] = arrow + "[pyarrow]";
    if (full_match(kArrowDecimal, arrow)) return out;
    if (!is_one_of(arrow, kArrowPlain)) refuse_kind(label, what, arrow + "[pyarrow]");
    if (arrow == "string" || arrow == "large_string") {
        out["text"] = true;
        py::object empty = empty_texts(column);
        if (!empty.is_none()) out["empty"] = empty;
    }
    return out;
}

// The entry of one column, refused (naming it) when the column would not
// come back as it is. `what` names its values in a refusal ("values", or
// "categories" for the categories of a category column).
py::dict column_entry(py::handle label, py::handle column, const char* what) {
    py::object pd = pandas();
    py::object dtype = tc::attr(column, "dtype");
    std::string text = py::str(dtype);
    py::dict out;
    if (py::isinstance(dtype, pd.attr("SparseDtype"))) {
        py::object sub = tc::attr(dtype, "subtype");
        py::object fill = tc::attr(dtype, "fill_value");
        std::string sub_text = py::str(sub);
        bool scalar = py::isinstance(fill, numpy().attr("generic"));
        if (scalar) fill = fill.attr("item")();
        out["dtype"] = sub_text;
        out["sparse"] = fill;
        if (scalar) out["fill_type"] = "numpy";
        Plan rebuilt;
        if (!sparse_kept(sub_text, fill) || !plan_of(out, rebuilt) || !tc::truthy(rebuilt.last.attr("__eq__")(dtype)) ||
            !tc::text_equal(py::str(rebuilt.last), py::str(dtype))) {
            refuse_kind(label, what, text);
        }
        return out;
    }
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) {
        if (std::strcmp(what, "categories") == 0) refuse_kind(label, what, text);
        return category_entry(label, column, dtype);
    }
    if (py::isinstance(dtype, pd.attr("DatetimeTZDtype"))) {
        std::string unit = py::str(tc::attr(dtype, "unit"));
        out["dtype"] = "datetime64[" + unit + "]";
        out["zone"] = zone_form(label, tc::attr(dtype, "tz"));  // its values are checked as they are written
        return out;
    }
    if (py::isinstance(dtype, pd.attr("ArrowDtype"))) return arrow_entry(label, column, dtype, what);
    if (py::isinstance(dtype, pd.attr("StringDtype"))) {
        std::string storage = py::str(tc::attr(dtype, "storage"));
        if (storage != "python" && storage != "pyarrow") refuse_kind(label, what, text);
        if (tc::attr(dtype, "na_value").is(pd.attr("NA"))) {
            out["dtype"] = "string";
            if (storage == "pyarrow") out["storage"] = "pyarrow";
        } else {
            out["dtype"] = "str";
            out["storage"] = storage;
        }
        out["text"] = true;
        py::object empty = empty_texts(column);
        if (!empty.is_none()) out["empty"] = empty;
        return out;
    }
    if (text == "object") return object_entry(label, column, what);
    auto moment = tc::lookup("re", "fullmatch")(R"(datetime64\[(s|ms|us|ns)\])", text);
    if (!moment.is_none()) {
        check_moments(label, tc::attr(column, "values"), py::str(moment.attr("group")(1)));
    } else if (!is_one_of(text, kNumpyNumbers) && !is_one_of(text, kNullable)) {
        refuse_kind(label, what, text);
    }
    out["dtype"] = text;
    return out;
}

// The values of the frame's object columns as the frame holds them (a row of
// its block), by column position; no base where the frame holds none.
struct InPlace {
    py::object block;  // the block's values, which hold the row
    Py_ssize_t row = 0;
    const char* base = nullptr;
    Py_ssize_t stride = 0;
    Py_ssize_t length = 0;
    // the values as an array (a view of the block's row)
    py::object view() const { return block[py::int_(row)]; }
};

std::vector<InPlace> object_views(py::handle frame, Py_ssize_t n) {
    std::vector<InPlace> out(static_cast<size_t>(n));
    py::object mgr = py::getattr(frame, "_mgr", py::none());
    py::object blocks = mgr.is_none() ? py::object(py::none()) : py::getattr(mgr, "blocks", py::none());
    if (blocks.is_none()) return out;
    py::object ndarray = numpy().attr("ndarray");
    std::vector<Py_ssize_t> places;
    for (py::handle block : blocks) {
        py::object values = tc::attr(block, "values");
        if (!py::isinstance(values, ndarray) || tc::attr(values, "ndim").cast<int>() != 2 ||
            py::str(tc::attr(values, "dtype")).cast<std::string>() != "object") {
            continue;
        }
        tc::BufferView view(values, PyBUF_STRIDES | PyBUF_FORMAT);
        if (view.view.ndim != 2 || view.view.format == nullptr || std::string_view(view.view.format) != "O") continue;
        if (!tc::block_places(block, places) || static_cast<Py_ssize_t>(places.size()) != view.view.shape[0]) continue;
        for (size_t j = 0; j < places.size(); ++j) {
            const Py_ssize_t at = places[j];
            if (at < 0 || at >= n) continue;
            InPlace& c = out[static_cast<size_t>(at)];
            c.block = values;
            c.row = static_cast<Py_ssize_t>(j);
            // (the block's values keep the buffer: the view only tells where it is)
            c.base = view.data() + static_cast<Py_ssize_t>(j) * view.view.strides[0];
            c.stride = view.view.strides[1];
            c.length = view.view.shape[1];
        }
    }
    return out;
}

// Whether the values of an object column are texts and missing values (None,
// NaN) alone; then `empty` is its "empty" as the slower road below makes it
// (empty_of_texts), null where it has none, and `none_rows` the rows of its
// None, its "missing" (an empty field reads back as NaN).
bool texts_alone(const InPlace& c, PartTypes::Entry& entry) {
    bool missing = false;
    std::vector<int64_t>& empty_at = entry.empty_rows;
    empty_at.clear();
    entry.none_rows.clear();
    for (Py_ssize_t k = 0; k < c.length; ++k) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(c.base + k * c.stride);
        if (PyUnicode_CheckExact(v)) {
            if (tc::chars(v).length == 0) empty_at.push_back(k);
        } else if (v == Py_None) {
            missing = true;
            entry.none_rows.push_back(k);
        } else if (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v))) {
            missing = true;
        } else {
            entry.none_rows.clear();
            return false;
        }
    }
    entry.empty = py::object();
    entry.empty_listed = false;
    if (empty_at.empty()) return true;
    if (!missing) {
        std::vector<int64_t>().swap(empty_at);
        entry.empty = py::str("text");
        return true;
    }
    entry.empty_listed = true;
    return true;
}

void json_line(int indent, int level, AsciiText& out) {
    out.push_back('\n');
    for (int k = 0; k < indent * level; ++k) out.push_back(' ');
}

// Appends row positions as json.dumps writes a list of whole numbers, one a
// line, in a member whose line break is `line`.
void json_positions(const std::vector<int64_t>& rows, const std::string& line, int indent, AsciiText& out) {
    out.push_back('[');
    const std::string item = line + std::string(static_cast<size_t>(indent), ' ');
    char digits[24];
    for (size_t k = 0; k < rows.size(); ++k) {
        if (k > 0) out.push_back(',');
        out += item;
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, rows[k]);
        out.append(digits, static_cast<size_t>(end - digits));
    }
    out += line;
    out.push_back(']');
}

void column_types_of(py::handle frame, PartTypes& part) {
    py::object pd = pandas();
    py::object columns = tc::attr(frame, "columns");
    if (py::len(columns) == 0 && (py::isinstance(columns, pd.attr("MultiIndex")) || !tc::attr(columns, "names")[py::int_(0)].is_none())) {
        // (no column to name)
        tc::raise(PyExc_ValueError, py::str("The worksheet cannot be saved so that it opens again: its frame has no column "
                                            "and its column labels are of several levels or named {!r}, which the file "
                                            "does not hold; clear them first (frame.columns = [])")
                                        .format(py::list(tc::attr(columns, "names"))));
    }
    if (py::isinstance(columns, pd.attr("MultiIndex"))) {
        refuse_column(columns[py::int_(0)], "has a label of several levels; the file holds one header line");
    }
    if (py::len(columns) == 0 && py::len(frame) > 0) {
        // a CSV part of rows without fields is blank lines, which readers
        // skip (a frame of neither is an empty part)
        tc::raise(PyExc_ValueError, py::str("The worksheet cannot be saved so that it opens again: its frame has {} rows and "
                                            "no column, which a worksheet file cannot carry")
                                        .format(py::len(frame)));
    }
    py::object labels_name = tc::attr(columns, "name");
    if (!labels_name.is_none()) {
        refuse_column(columns.attr("tolist")()[py::int_(0)], py::str("is labelled in a column index named {!r}, which the file does not hold; clear "
                                                    "the name first (frame.columns.name = None)")
                                                .format(labels_name)
                                                .cast<std::string>());
    }
    py::list labels;
    py::object first_kept = py::none();
    py::object generic = numpy().attr("generic");
    py::object numpy_dtype = numpy().attr("dtype");
    py::list dtypes = tc::attr(frame, "dtypes").attr("tolist")();
    py::list given_labels = columns.attr("tolist")();
    Py_ssize_t n = py::len(given_labels);
    // what each type is, told once for the columns that share it (the list
    // holds them meanwhile): its name, and whether it is a numpy number
    struct Kind {
        std::string name;
        bool number;
    };
    std::vector<const Kind*> kinds(static_cast<size_t>(n));
    std::unordered_map<PyObject*, Kind> told;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* dtype = PyList_GET_ITEM(dtypes.ptr(), i);
        auto found = told.find(dtype);
        if (found == told.end()) {
            std::string name = py::str(dtype);
            const bool number = py::isinstance(dtype, numpy_dtype) && is_one_of(name, kNumpyNumbers);
            found = told.emplace(dtype, Kind{std::move(name), number}).first;
        }
        kinds[static_cast<size_t>(i)] = &found->second;
    }
    // the object columns' values where the frame holds them (no copy), by
    // position; the others (none found) at once, as one array of their values
    std::vector<InPlace> in_place = object_views(frame, n);
    py::list object_at;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (kinds[static_cast<size_t>(i)]->name == "object" && !in_place[static_cast<size_t>(i)].base) object_at.append(py::int_(i));
    }
    py::object objects = py::len(object_at) == 0
                             ? py::object(py::none())
                             : tc::frame_objects(frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), object_at)]);
    py::object infer = tc::lookup("pandas.api.types", "infer_dtype");
    auto column_at = [&](Py_ssize_t i) -> py::object {
        return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
    };
    Py_ssize_t object_column = 0;
    bool text_labels = true;
    part.entries.assign(static_cast<size_t>(n), PartTypes::Entry{});
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object label = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(given_labels.ptr(), i));
        if (!PyUnicode_CheckExact(label.ptr()) && py::isinstance(label, generic)) label = label.attr("item")();
        labels.append(label);
        const Kind& kind = *kinds[static_cast<size_t>(i)];
        const InPlace& held = in_place[static_cast<size_t>(i)];
        PartTypes::Entry& entry = part.entries[static_cast<size_t>(i)];
        if (kind.number) {
            entry.dtype = kind.name;  // the type alone tells
        } else if (held.base && texts_alone(held, entry)) {
            // texts and missing values alone: told from the values in place
            entry.dtype = "object";
            entry.text = true;
        } else if (kind.name == "object" && (held.base || !objects.is_none())) {
            py::object values = held.base ? held.view()
                                          : objects[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(object_column++))];
            py::dict d;
            std::string inferred = py::str(infer(values.attr("__getitem__")(tc::lookup("pandas", "notna")(values)),
                                                 py::arg("skipna") = true));
            if (inferred == "string" || inferred == "empty") {
                d["dtype"] = "object";
                d["text"] = true;
                py::object empty = empty_of_texts(values);
                if (!empty.is_none()) d["empty"] = empty;
                py::object missing = missing_form(label, values.attr("tolist")(), EmptyReads::NaN);
                if (!missing.is_none()) d["missing"] = missing;
            } else {
                d = column_entry(label, column_at(i), "values");
            }
            entry.dict = d;
        } else {
            entry.dict = column_entry(label, column_at(i), "values");
        }
        text_labels = text_labels && PyUnicode_CheckExact(label.ptr());
        if (!PyUnicode_Check(label.ptr())) {
            if (!label_kind(label)) refuse_column(label, "has a label that is neither a text, a number of 64 bits nor a flag");
            if (first_kept.is_none()) first_kept = label;
        }
        entry.label = label;  // the header is checked against it when the file is read
        if (entry.dict && PyDict_SetItemString(entry.dict.ptr(), "label", label.ptr()) != 0) throw py::error_already_set();
    }
    // the labels come back in their own type
    py::object labels_type = py::str(tc::attr(columns, "dtype"));
    part.labels_type = labels_type;
    // (texts in a column index of objects come back as that index: the
    // header's texts are its labels)
    if (text_labels && tc::text_equal(labels_type, py::str("object"))) return;
    py::object rebuilt = labels_index(labels, labels_type);
    // (the same type, not its name alone: both storages of pandas' str type are named "str")
    if (!tc::truthy(rebuilt.attr("equals")(columns)) || !tc::attr(rebuilt, "dtype").equal(tc::attr(columns, "dtype"))) {
        refuse_column(first_kept.is_none() ? columns[py::int_(0)] : first_kept,
                      "is labelled in a column index of the type " + std::string(py::str(labels_type)) +
                          ", which a worksheet file cannot carry as it is");
    }
}

}  // namespace

PartTypes part_column_types(py::handle frame) {
    PartTypes part;
    tc::naming_signalling_nans(frame, [&] { column_types_of(frame, part); });
    return part;
}

py::dict PartTypes::Entry::as_dict() const {
    if (dict) return py::reinterpret_borrow<py::dict>(dict);
    py::dict d;
    d["dtype"] = dtype;
    if (text) d["text"] = true;
    if (empty) d["empty"] = empty;
    if (empty_listed) {
        py::list at;
        for (int64_t k : empty_rows) at.append(py::int_(k));
        d["empty"] = at;
    }
    if (!none_rows.empty()) {
        py::list at;
        for (int64_t k : none_rows) at.append(py::int_(k));
        py::dict missing;
        missing["None"] = at;
        d["missing"] = missing;
    }
    d["label"] = label;
    return d;
}

py::list PartTypes::as_list() const {
    py::list out;
    for (const Entry& e : entries) out.append(e.as_dict());
    return out;
}

namespace {

// Appends the entry of a column held as its type and flag alone whose label
// is a text of printable ASCII without quotes or backslashes (json.dumps
// writes it as it is), made in one piece; false, with nothing appended, for
// any other.
bool plain_entry(const PartTypes::Entry& e, const std::string& outer, const std::string& inner, AsciiText& out) {
    PyObject* label = e.label.ptr();
    if (!PyUnicode_CheckExact(label) || tc::chars(label).kind != PyUnicode_1BYTE_KIND) return false;
    const auto* text = static_cast<const unsigned char*>(tc::chars(label).data);
    const size_t n = static_cast<size_t>(tc::chars(label).length);
    char piece[512];
    constexpr std::string_view dtype_key = "\"dtype\": \"", text_member = ",\"text\": true", label_key = "\"label\": \"";
    if (n + e.dtype.size() + 3 * inner.size() + outer.size() + 48 > sizeof piece) return false;
    for (size_t k = 0; k < n; ++k) {
        if (text[k] < 0x20 || text[k] > 0x7E || text[k] == '"' || text[k] == '\\') return false;
    }
    size_t at = 0;
    auto put = [&](std::string_view part) {
        std::memcpy(piece + at, part.data(), part.size());
        at += part.size();
    };
    put("{");
    put(inner);
    put(dtype_key);
    put(e.dtype);
    put("\"");
    if (e.text) {
        put(text_member.substr(0, 1));
        put(inner);
        put(text_member.substr(1));
    }
    put(",");
    put(inner);
    put(label_key);
    put(std::string_view(reinterpret_cast<const char*>(text), n));
    put("\"");
    put(outer);
    put("}");
    out.append(piece, at);
    return true;
}

}  // namespace

size_t PartTypes::json_room(int indent, int level) const {
    const auto outer = static_cast<size_t>(indent) * static_cast<size_t>(level + 1) + 1;
    const auto inner = outer + static_cast<size_t>(indent);
    size_t room = 2 + outer;
    for (const Entry& e : entries) {
        const PyObject* label = e.label.ptr();
        const size_t label_size = label && PyUnicode_CheckExact(label) ? static_cast<size_t>(tc::chars(e.label).length) : 0;
        room += 2 * outer + 3 * inner + e.dtype.size() + label_size + 40;
        // (a position's digits, its comma and its line)
        if (e.empty_listed) room += e.empty_rows.size() * (inner + static_cast<size_t>(indent) + 21) + inner + 16;
        if (!e.none_rows.empty()) {
            room += e.none_rows.size() * (inner + 2 * static_cast<size_t>(indent) + 21) + 2 * inner + static_cast<size_t>(indent) + 32;
        }
    }
    return room;
}

bool PartTypes::json(int indent, int level, AsciiText& out) const {
    if (entries.empty()) {
        out += "[]";
        return true;
    }
    // the line breaks of the entries' level and of their members', made once
    std::string outer(1, '\n'), inner(1, '\n');
    outer.append(static_cast<size_t>(indent) * static_cast<size_t>(level + 1), ' ');
    inner.append(static_cast<size_t>(indent) * static_cast<size_t>(level + 2), ' ');
    out.push_back('[');
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (i > 0) out.push_back(',');
        out += outer;
        if (e.dict) {
            if (!out.json(e.dict, indent, level + 1)) return false;
            continue;
        }
        // as json.dumps writes the entry's dict: its members in their order
        if (!e.empty && !e.empty_listed && e.none_rows.empty() && plain_entry(e, outer, inner, out)) continue;
        out.push_back('{');
        out += inner;
        out += "\"dtype\": \"";
        out += e.dtype;  // a name of the fixed list, which needs no escapes
        out.push_back('"');
        if (e.text) {
            out.push_back(',');
            out += inner;
            out += "\"text\": true";
        }
        if (e.empty) {
            out.push_back(',');
            out += inner;
            out += "\"empty\": ";
            if (!out.json(e.empty, indent, level + 2)) return false;
        }
        if (e.empty_listed) {
            out.push_back(',');
            out += inner;
            out += "\"empty\": ";
            json_positions(e.empty_rows, inner, indent, out);
        }
        if (!e.none_rows.empty()) {
            // {"None": [...]}, one level deeper
            const std::string member = inner + std::string(static_cast<size_t>(indent), ' ');
            out.push_back(',');
            out += inner;
            out += "\"missing\": {";
            out += member;
            out += "\"None\": ";
            json_positions(e.none_rows, member, indent, out);
            out += inner;
            out.push_back('}');
        }
        out.push_back(',');
        out += inner;
        out += "\"label\": ";
        if (!out.json(e.label, indent, level + 2)) return false;
        out += outer;
        out.push_back('}');
    }
    json_line(indent, level, out);
    out.push_back(']');
    return true;
}

void refuse_cut_texts(py::handle buffer, const char* part) {
    with_part_bytes(buffer, [&](std::string_view text) {
        size_t nul = text.find('\0');
        if (nul == std::string_view::npos) return;
        // the record and field of the NUL, as the reader splits them
        size_t record = 0, field = 0;
        bool quoted = false;
        for (size_t i = 0; i < nul; ++i) {
            char c = text[i];
            if (c == '"') {
                quoted = !quoted;  // a doubled quote leaves and enters again
            } else if (quoted) {
                continue;
            } else if (c == ',') {
                ++field;
            } else if (c == '\n' || c == '\r') {
                if (c == '\r' && i + 1 < nul && text[i + 1] == '\n') ++i;
                ++record;
                field = 0;
            }
        }
        py::list header = first_record(text);
        py::object column = field < header.size() ? py::object(header[field]) : py::object(py::int_(field));
        py::str where = record == 0 ? py::str("the header") : py::str("row {}").format(record - 1);
        tc::raise(PyExc_ValueError, py::str("The {} of the worksheet file holds a NUL character in column {!r}, {}, which no "
                                            "worksheet file holds: CSV readers cut the text there")
                                        .format(part, column, where));
    });
}

size_t refuse_uneven_rows(py::handle buffer, const char* part, Py_ssize_t columns, bool* blank_led) {
    size_t rows = 0;
    if (blank_led) *blank_led = false;
    with_part_bytes(buffer, [&](std::string_view text) {
        size_t pos = header_start(text);
        // (a quoted field the part ends in, which pandas' reader refuses, is a part cut short; a row
        // of another count of fields is told first)
        bool unclosed = false;
        size_t fields = tc::read_csv_record(text, pos, &unclosed);
        auto wanted = columns < 0 ? fields : static_cast<size_t>(columns);
        for (; !unclosed && pos < text.size(); ++rows) {
            if (blank_led && (text[pos] == ' ' || text[pos] == '\t')) *blank_led = true;
            fields = tc::read_csv_record(text, pos, &unclosed);
            if (fields == wanted) continue;
            tc::raise(PyExc_ValueError, py::str("The {} of the worksheet file does not match its column types: row {} has {} "
                                                "fields, not {}")
                                            .format(part, rows, fields, wanted));
        }
        if (unclosed) {
            tc::raise(PyExc_ValueError, py::str("The {} of the worksheet file ends inside a quoted field (a part cut short)")
                                            .format(part));
        }
    });
    return rows;
}

py::object part_for_reader(py::handle buffer, bool& skip_blank_lines) {
    py::object out = py::reinterpret_borrow<py::object>(buffer);
    skip_blank_lines = true;
    with_part_bytes(buffer, [&](std::string_view text) {
        // A part with no line that is empty or blanks alone (before the header too) is read as it is with the
        // reader's blank lines kept: the reader then never takes a row's leading blanks for a blank line's,
        // and keeps them as its first field's text, as a quoted field gives them. No copy of the part.
        bool blank_line = false;
        for (size_t pos = 0; pos < text.size() && !blank_line;) {
            const size_t start = pos;
            tc::read_csv_record(text, pos);
            size_t k = start;
            while (k < pos && (text[k] == ' ' || text[k] == '\t')) ++k;
            blank_line = k >= pos || text[k] == '\n' || text[k] == '\r';
        }
        if (!blank_line) {
            skip_blank_lines = false;
            return;
        }
        std::string quoted;
        size_t copied = 0, pos = 0;
        while (pos < text.size()) {
            const size_t start = pos;
            tc::read_csv_record(text, pos);
            if (text[start] != ' ' && text[start] != '\t') continue;
            // (a field that starts with a blank is no quoted one: it ends at the first separator or line end)
            size_t end = start;
            while (end < pos && text[end] != ',' && text[end] != '\n' && text[end] != '\r') ++end;
            const bool blanks = text.find_first_not_of(" \t", start) >= end;
            if (blanks && (end >= text.size() || text[end] != ',')) continue;  // a line of blanks alone
            if (quoted.empty()) quoted.reserve(text.size() + 64);
            quoted.append(text.substr(copied, start - copied));
            quoted.push_back('"');
            for (size_t k = start; k < end; ++k) {
                if (text[k] == '"') quoted.push_back('"');
                quoted.push_back(text[k]);
            }
            quoted.push_back('"');
            copied = end;
        }
        if (copied == 0) return;
        quoted.append(text.substr(copied));
        out = tc::lookup("io", "BytesIO")(py::bytes(quoted));
    });
    return out;
}

// The whole-number columns of a typed read that do not hold their type and
// the values the inferred read gives their fields: pandas reads a number
// beyond the type it is given into another type (2**63 into uint64) or
// wrapped around (-1 as the largest uint64, 2**63 as the smallest Int64).
// Both reads round a field's number to the same double, where they are compared.
py::list untyped_columns(py::handle typed, py::handle inferred, py::handle names, py::handle types,
                         const std::vector<const Plan*>& plans) {
    py::object np = numpy();
    py::dict typed_types = typed.attr("dtypes").attr("to_dict")();
    py::dict inferred_types = inferred.attr("dtypes").attr("to_dict")();
    py::list out, compared;
    for (py::handle name : names) {
        if (plans[static_cast<size_t>(py::int_(py::str(name)))]->base != Base::Int) continue;
        if (!equals(typed_types[name], types[name])) {
            out.append(name);
            continue;
        }
        // (inferred as whole numbers of the type's sign, every field is within it; a typed read of
        // texts fails)
        const std::string kind = py::str(tc::attr(inferred_types[name], "kind"));
        if (kind == py::str(tc::attr(types[name], "kind")).cast<std::string>()) continue;
        if (kind == "i" || kind == "u" || kind == "f") compared.append(name);
    }
    if (compared.empty()) return out;
    // all at once: a wide part has thousands of such columns
    auto doubles = [&](py::handle frame) {
        return frame[compared].attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
    };
    py::object a = doubles(typed), b = doubles(inferred);
    py::object same = a.attr("__eq__")(b).attr("__or__")(np.attr("isnan")(a).attr("__and__")(np.attr("isnan")(b)));
    py::list held = same.attr("all")(py::arg("axis") = 0).attr("tolist")();
    for (size_t k = 0; k < compared.size(); ++k) {
        if (held[k].ptr() != Py_True) out.append(compared[k]);
    }
    return out;
}

namespace {

const char* const kPartNames[2] = {"original_data", "present_data"};
const char* const kLabelNames[2] = {"original_data_labels", "present_data_labels"};

py::object borrowed(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// The place of a plain entry's type and text flag among the part's keys.
int key_of(StoredPart& part, std::unordered_map<std::string, int>& index, std::string_view dtype, bool text) {
    std::string key(text ? "t" : "n");
    key.append(dtype);
    auto [at, added] = index.emplace(std::move(key), static_cast<int>(part.keys.size()));
    if (added) part.keys.emplace_back(std::string(dtype), text);
    return at->second;
}

// The column of one entry as decoded: plain when it is a dict of an exact
// text "dtype" (one of UTF-8 form), perhaps "text" true and perhaps "label",
// and nothing else.
StoredPart::Column column_of(py::handle entry, StoredPart& part, std::unordered_map<std::string, int>& index) {
    StoredPart::Column c;
    if (PyDict_Check(entry.ptr())) {
        PyObject* dtype = PyDict_GetItemString(entry.ptr(), "dtype");
        PyObject* flag = PyDict_GetItemString(entry.ptr(), "text");
        PyObject* label = PyDict_GetItemString(entry.ptr(), "label");
        bool ok = false;
        const std::string name = dtype && PyUnicode_CheckExact(dtype) ? text_of(dtype, &ok) : std::string();
        if (ok && (flag == nullptr || flag == Py_True) && PyDict_Size(entry.ptr()) == 1 + (flag ? 1 : 0) + (label ? 1 : 0)) {
            c.key = key_of(part, index, name, flag != nullptr);
            if (label) c.label = borrowed(label);
            return c;
        }
    }
    c.value = py::reinterpret_borrow<py::object>(entry);
    return c;
}

std::shared_ptr<StoredPart> part_of(py::handle value) {
    auto part = std::make_shared<StoredPart>();
    if (!PyList_Check(value.ptr())) {
        part->value = py::reinterpret_borrow<py::object>(value);
        return part;
    }
    part->listed = true;
    std::unordered_map<std::string, int> index;
    const Py_ssize_t n = PyList_GET_SIZE(value.ptr());
    part->columns.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) part->columns.push_back(column_of(PyList_GET_ITEM(value.ptr(), i), *part, index));
    return part;
}

py::object decoded(std::string_view text) { return tc::json_loads(tc::make_text(text)); }

// A label written as a whole number of up to 18 digits, made natively; else
// what the JSON decoder gives the value at `pos`.
py::object label_at(std::string_view t, size_t& pos) {
    std::string_view bare;
    if (tc::json_bare_string(t, pos, bare)) return tc::make_text(bare);
    const size_t from = pos;
    if (!tc::json_skip(t, pos, 200)) return py::object();
    std::string_view number = t.substr(from, pos - from);
    const size_t digits = number.size() - (number[0] == '-' ? 1 : 0);
    long long v = 0;
    if (digits > 0 && digits <= 18 && (digits == 1 || number[number.size() - digits] != '0')) {
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        if (ec == std::errc() && end == number.data() + number.size()) return py::int_(v);
    }
    return decoded(number);
}

// An entry of a type and text flag alone, beside its label, read in place
// into `c`; false, `pos` unchanged, for any other entry.
bool plain_entry(std::string_view t, size_t& pos, StoredPart& part, std::unordered_map<std::string, int>& index,
                 StoredPart::Column& c) {
    if (t[pos] != '{') return false;
    size_t at = tc::json_space(t, pos + 1);
    std::string_view dtype;
    bool has_dtype = false, has_text = false;
    py::object label;
    while (true) {
        std::string_view key;
        if (!tc::json_bare_string(t, at, key)) return false;
        at = tc::json_space(t, at);
        if (at >= t.size() || t[at] != ':') return false;
        at = tc::json_space(t, at + 1);
        if (key == "dtype" && !has_dtype) {
            if (!tc::json_bare_string(t, at, dtype)) return false;
            has_dtype = true;
        } else if (key == "text" && !has_text) {
            if (t.compare(at, 4, "true") != 0) return false;
            at += 4;
            has_text = true;
        } else if (key == "label" && !label) {
            label = label_at(t, at);
            if (!label) return false;
        } else {
            return false;
        }
        at = tc::json_space(t, at);
        if (at >= t.size()) return false;
        if (t[at] == '}') break;
        if (t[at] != ',') return false;
        at = tc::json_space(t, at + 1);
    }
    if (!has_dtype) return false;
    c.key = key_of(part, index, dtype, has_text);
    c.label = std::move(label);
    c.value = py::object();
    pos = at + 1;
    return true;
}

// The entries of a list at `pos`, plain ones read in place, any other as the
// JSON decoder gives it; null when the list is not well formed.
std::shared_ptr<StoredPart> part_at(std::string_view t, size_t& pos) {
    auto part = std::make_shared<StoredPart>();
    part->listed = true;
    std::unordered_map<std::string, int> index;
    size_t at = tc::json_space(t, pos + 1);
    if (at < t.size() && t[at] == ']') {
        pos = at + 1;
        return part;
    }
    while (at < t.size()) {
        StoredPart::Column c;
        if (!plain_entry(t, at, *part, index, c)) {
            const size_t from = at;
            if (!tc::json_skip(t, at, 200)) return nullptr;
            c = column_of(decoded(t.substr(from, at - from)), *part, index);
        }
        part->columns.push_back(std::move(c));
        at = tc::json_space(t, at);
        if (at >= t.size()) return nullptr;
        if (t[at] == ']') {
            pos = at + 1;
            return part;
        }
        if (t[at] != ',') return nullptr;
        at = tc::json_space(t, at + 1);
    }
    return nullptr;
}

}  // namespace

StoredTypes stored_types(py::handle member) {
    StoredTypes types;
    const bool is_dict = PyDict_Check(member.ptr());
    py::object given[2];
    for (int k = 0; k < 2; ++k) {
        given[k] = is_dict ? member.attr("get")(kPartNames[k]) : py::none();
        types.labels[k] = is_dict ? member.attr("get")(kLabelNames[k]) : py::none();
        types.parts[k] = part_of(given[k]);
    }
    // the present part's entries that equal the original's are the original's (a worksheet saved as it
    // was loaded)
    if (!given[0].is_none() && equals(given[0], given[1]) && equals(types.labels[0], types.labels[1])) {
        types.parts[1] = types.parts[0];
        types.labels[1] = types.labels[0];
    }
    return types;
}

StoredTypes stored_types(std::string_view t) {
    // anything but an object of plain keys, each given once, is the decoder's
    auto whole = [&] { return stored_types(decoded(t)); };
    size_t at = tc::json_space(t, 0);
    if (at >= t.size() || t[at] != '{') return whole();
    StoredTypes types;
    py::object given[2] = {py::none(), py::none()};
    std::string_view listed[2];
    types.labels[0] = types.labels[1] = py::none();
    std::vector<std::string_view> seen;
    at = tc::json_space(t, at + 1);
    if (at < t.size() && t[at] == '}') return whole();
    while (true) {
        std::string_view key;
        if (!tc::json_bare_string(t, at, key)) return whole();
        for (auto k : seen) {
            if (k == key) return whole();
        }
        seen.push_back(key);
        at = tc::json_space(t, at);
        if (at >= t.size() || t[at] != ':') return whole();
        at = tc::json_space(t, at + 1);
        const int part = key == kPartNames[0] ? 0 : key == kPartNames[1] ? 1 : -1;
        const int label = key == kLabelNames[0] ? 0 : key == kLabelNames[1] ? 1 : -1;
        const size_t from = at;
        if (part >= 0 && at < t.size() && t[at] == '[') {
            if (!tc::json_skip(t, at, 200)) return whole();
            listed[part] = t.substr(from, at - from);
            // (the entries of a part written as the other's are the other's, read once)
            const int other = 1 - part;
            if (types.parts[other] && listed[other] == listed[part]) {
                types.parts[part] = types.parts[other];
            } else {
                size_t end = from;
                types.parts[part] = part_at(t, end);
                if (!types.parts[part]) return whole();
            }
        } else {
            if (!tc::json_skip(t, at, 200)) return whole();
            // (every value is decoded, so that what the decoder refuses is refused)
            py::object value = decoded(t.substr(from, at - from));
            if (part >= 0) {
                given[part] = value;
                types.parts[part] = part_of(value);
            } else if (label >= 0) {
                types.labels[label] = value;
            }
        }
        at = tc::json_space(t, at);
        if (at >= t.size()) return whole();
        if (t[at] == '}') break;
        if (t[at] != ',') return whole();
        at = tc::json_space(t, at + 1);
    }
    if (tc::json_space(t, at + 1) != t.size()) return whole();
    for (int k = 0; k < 2; ++k) {
        if (!types.parts[k]) types.parts[k] = part_of(py::none());
    }
    // equal entries of the two parts (the same text, or the same values) and equal label types: the
    // present part may be the original one again
    const bool same = !listed[0].empty() ? types.parts[0] == types.parts[1]
                                         : listed[1].empty() && !given[0].is_none() && equals(given[0], given[1]);
    if (same && equals(types.labels[0], types.labels[1])) {
        types.parts[1] = types.parts[0];
        types.labels[1] = types.labels[0];
    }
    return types;
}

namespace {

// plan_of of a stored entry, false also for a zone that this machine does not know.
bool planned(py::dict entry, Plan& plan) {
    try {
        return plan_of(entry, plan);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return false;
    }
}

}  // namespace

py::object read_typed_part(py::handle buffer, const char* part, py::handle limit, const StoredPart& types,
                           py::handle labels_type, py::list& fallen) {
    if (types.listed && types.columns.empty()) {
        // a frame without columns (and so without rows) is an empty part: nothing, or the empty header line
        // pandas writes for it
        bool empty = false;
        with_part_bytes(buffer, [&](std::string_view text) { empty = text.empty() || text == "\n" || text == "\r\n"; });
        if (empty) {
            py::object frame = pandas().attr("DataFrame")();
            bool labels_kept = true;
            frame.attr("columns") = labels_index(py::list(), labels_type, &labels_kept);
            if (!labels_kept) fallen.append(py::str("the column labels"));
            return frame;
        }
    }
    py::list header = first_record(buffer);
    auto n = static_cast<Py_ssize_t>(py::len(header));
    // (a header of many fields takes the CSV readers time that grows faster
    // than its length: it is read only when the types member lists its columns)
    if (!types.listed || types.columns.size() != static_cast<size_t>(n)) {
        py::object listed = types.listed ? py::object(py::str("{} columns").format(types.columns.size()))
                                         : py::object(py::str("no list of columns"));
        tc::raise(PyExc_ValueError, py::str("The {} of the worksheet file does not match its column types: its header "
                                            "has {} fields, the types member gives {}")
                                        .format(part, n, listed));
    }
    // each header field is the name the types member lists for its column,
    // as the writer writes it (a file of an earlier writer lists no text names)
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* stored = stored_label(types.columns[static_cast<size_t>(i)]);
        if (!stored || !(PyUnicode_Check(stored) || label_kind(stored))) continue;
        py::object field = header[py::int_(i)];
        if (label_written_as(stored, field)) continue;
        tc::raise(PyExc_ValueError, py::str("The {} of the worksheet file does not match its column types: header field {} "
                                            "is {!r}, the types member lists {!r}")
                                        .format(part, i, field, py::reinterpret_borrow<py::object>(stored)));
    }
    // and every row has as many fields (a row of many fields takes the CSV
    // readers time that grows faster than its length)
    bool blank_led = false;
    const size_t rows = refuse_uneven_rows(buffer, part, n, &blank_led);
    py::object pd = pandas();
    py::object read_csv = pd.attr("read_csv");
    // the plan of each column: one for the columns whose entries differ by
    // their labels alone (a wide part's thousands of columns of few types)
    std::deque<Plan> made(1);
    std::vector<const Plan*> plans(static_cast<size_t>(n), &made.front());
    // (the plan of each plain entry's type, once for each, and whether it is one)
    std::vector<std::pair<const Plan*, bool>> shared(types.keys.size(), {nullptr, false});
    std::vector<int> state(static_cast<size_t>(n), 0);  // 0 inferred, 1 planned, 2 fallen back
    py::list labels;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const StoredPart::Column& column = types.columns[static_cast<size_t>(i)];
        py::object label;
        if (!label_of(column, header[py::int_(i)], label)) fallen.append(py::repr(header[py::int_(i)]));
        labels.append(label);
        if (column.key >= 0) {
            auto& [known, known_ok] = shared[static_cast<size_t>(column.key)];
            if (!known) {
                const auto& [dtype, text] = types.keys[static_cast<size_t>(column.key)];
                py::dict d;
                d["dtype"] = tc::make_text(dtype);
                if (text) d["text"] = py::bool_(true);
                if (column.label) d["label"] = column.label;
                known = &made.emplace_back();
                known_ok = planned(d, made.back());
            }
            plans[static_cast<size_t>(i)] = known;
            state[static_cast<size_t>(i)] = known_ok ? 1 : 2;
            continue;
        }
        const py::object& entry = column.value;
        if (entry.is_none()) continue;
        py::dict d;
        bool ok = PyDict_Check(entry.ptr());
        if (ok) d = py::reinterpret_borrow<py::dict>(entry);
        if (ok && d.contains("dtype")) {
            Plan& plan = made.emplace_back();
            ok = planned(d, plan);
            plans[static_cast<size_t>(i)] = &plan;
            state[static_cast<size_t>(i)] = ok ? 1 : 2;
        } else if (!ok || py::len(d) != (d.contains("label") ? 1 : 0)) {
            state[static_cast<size_t>(i)] = 2;
        }
    }
    // a part whose every column has a plan the buffers give is read straight into them
    py::object buffered;
    with_part_bytes(buffer, [&](std::string_view text) { buffered = buffered_part(text, rows, plans, state, limit); });
    if (buffered) {
        bool labels_kept = true;
        buffered.attr("columns") = labels_index(labels, labels_type, &labels_kept);
        if (!labels_kept) fallen.append(py::str("the column labels"));
        return buffered;
    }
    // what the CSV reader reads: the part, or its text with the fields that start a row with blanks quoted
    bool skip_blank_lines = true;
    py::object readable = blank_led ? part_for_reader(buffer, skip_blank_lines) : py::reinterpret_borrow<py::object>(buffer);
    // the CSV reader's columns are named by their positions
    py::list names;
    for (Py_ssize_t i = 0; i < n; ++i) names.append(py::str(std::to_string(i)));
    py::object builtins_str = builtin("str");
    py::object default_na = tc::lookup("pandas._libs.parsers", "STR_NA_VALUES");
    py::tuple empty_na = py::make_tuple("");
    py::list no_na;
    // How each planned column is read: in its wide type (a number or a flag)
    // or as texts; an empty field is missing in a wide type and in a text
    // column that is read as it is.
    std::vector<py::object> wanted(static_cast<size_t>(n));
    py::dict na_values;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object name = names[py::int_(i)];
        const Plan& plan = *plans[static_cast<size_t>(i)];
        if (state[static_cast<size_t>(i)] != 1) {
            na_values[name] = default_na;
            continue;
        }
        py::object wide = typed_read(plan);
        wanted[static_cast<size_t>(i)] = wide ? wide : py::str("object");
        bool texts_missing = plan.base == Base::Text && plan.empty.is_none() && !plan.last;
        na_values[name] = wide || texts_missing ? py::object(empty_na) : py::object(no_na);
    }
    // (the whole part at once for the first read, whose inference takes it whole; a typed read of some
    // columns in the reader's pieces of rows, so that the tokens of the whole part are not held while
    // their values are made)
    auto read = [&](py::object usecols, py::object dtypes, py::object converters = py::none()) {
        readable.attr("seek")(0);
        return read_csv(readable, py::arg("encoding") = "utf-8", py::arg("nrows") = limit, py::arg("header") = 0,
                        py::arg("names") = names, py::arg("usecols") = usecols, py::arg("dtype") = dtypes,
                        py::arg("converters") = converters, py::arg("keep_default_na") = false,
                        py::arg("na_values") = na_values, py::arg("float_precision") = "round_trip",
                        py::arg("low_memory") = !usecols.is_none(), py::arg("skip_blank_lines") = skip_blank_lines);
    };
    // First every column as the reader infers it, without types: a type per
    // column costs pandas a column object each, which a wide part pays
    // thousands of times. Inference over the whole part (not in chunks)
    // gives a column of texts only as texts, and integers, floats and flags
    // as a typed read gives them. The planned columns it reads otherwise are
    // read again, typed. The reader makes each field of a Decimal column its
    // value as it reads it (no column of texts is held beside the Decimals).
    py::dict made_fields;
    std::vector<std::shared_ptr<DecimalFields>> decimal_fields(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Plan& plan = *plans[static_cast<size_t>(i)];
        if (state[static_cast<size_t>(i)] == 1 && plan.base == Base::Objects && plan.kind == "decimal") {
            made_fields[names[py::int_(i)]] = decimal_fields_reader(decimal_fields[static_cast<size_t>(i)]);
        }
    }
    py::object frame = read(py::none(), py::none(), made_fields);
    py::list inferred_types = tc::attr(frame, "dtypes").attr("tolist")();
    py::dict replaced;  // position name -> the column that stands for it
    std::vector<char> typed(static_cast<size_t>(n), 1);
    py::list again;
    py::dict again_types;
    py::dict resolved;  // each type named once: pandas looks a named type up in its registry every time
    py::object pandas_dtype = tc::lookup("pandas.api.types", "pandas_dtype");
    // a column of flags with missing values is inferred as objects too: a
    // column read as texts must hold texts only
    py::list text_at;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (state[static_cast<size_t>(i)] == 1 && !decimal_fields[static_cast<size_t>(i)] &&
            tc::text_equal(wanted[static_cast<size_t>(i)], py::str("object")) &&
            tc::text_equal(py::str(inferred_types[py::int_(i)]), py::str("object"))) {
            text_at.append(py::int_(i));
        }
    }
    std::vector<char> texts_only(static_cast<size_t>(n), 1);
    if (py::len(text_at) > 0) {
        py::object block = tc::frame_objects(frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), text_at)]);
        py::object infer = tc::lookup("pandas.api.types", "infer_dtype");
        Py_ssize_t k = 0;
        for (py::handle at : text_at) {
            py::object values = block[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(k++))];
            std::string kind = py::str(infer(values, py::arg("skipna") = true));
            if (kind != "string" && kind != "empty") texts_only[static_cast<size_t>(at.cast<Py_ssize_t>())] = 0;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (state[static_cast<size_t>(i)] != 1 || decimal_fields[static_cast<size_t>(i)]) continue;
        py::object want = wanted[static_cast<size_t>(i)];
        if (tc::text_equal(py::str(inferred_types[py::int_(i)]), want) && texts_only[static_cast<size_t>(i)]) continue;
        py::object name = names[py::int_(i)];
        again.append(name);
        if (tc::text_equal(want, py::str("object"))) {
            again_types[name] = builtins_str;
        } else {
            if (!resolved.contains(want)) resolved[want] = pandas_dtype(want);
            again_types[name] = resolved[want];
        }
    }
    if (py::len(again) > 0) {
        py::object typed_again;
        py::list untyped;  // the columns rebuilt from their texts
        try {
            typed_again = read(again, again_types);
            untyped = untyped_columns(typed_again, frame, again, again_types, plans);
        } catch (py::error_already_set& e) {
            // a number column disagrees with its type: each is then rebuilt from its texts
            if (tc::must_propagate(e) || !(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
                                           e.matches(PyExc_OverflowError))) {
                throw;
            }
            untyped = again;
        }
        if (py::len(untyped) > 0) {
            py::dict text_types;
            for (py::handle name : untyped) {
                text_types[name] = builtins_str;
                typed[static_cast<size_t>(py::int_(py::str(name)))] = 0;
            }
            py::object texts = read(untyped, text_types);
            for (py::handle name : untyped) replaced[name] = texts[name];
        }
        for (py::handle name : again) {
            if (!replaced.contains(name)) replaced[name] = typed_again[name];
        }
    }
    // the columns that are not read as they are, rebuilt one by one
    py::list failed;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object name = names[py::int_(i)];
        if (state[static_cast<size_t>(i)] == 2) {
            fallen.append(py::repr(header[py::int_(i)]));  // read as inferred already
        } else if (state[static_cast<size_t>(i)] == 1) {
            const Plan& plan = *plans[static_cast<size_t>(i)];
            bool typed_column = typed[static_cast<size_t>(i)] && typed_read(plan);
            if (read_as_is(plan, typed_column)) continue;
            try {
                py::object read_column = replaced.contains(name) ? py::object(replaced[name]) : py::object(frame[name]);
                const auto& fields = decimal_fields[static_cast<size_t>(i)];
                require(!fields || !fields->unfit);
                replaced[name] = rebuild(read_column, plan, typed_column, fields != nullptr);
                continue;
            } catch (Unfit&) {
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
            }
            failed.append(name);
            fallen.append(py::repr(header[py::int_(i)]));
        }
    }
    if (py::len(failed) > 0) {
        // read as the CSV reader infers them
        readable.attr("seek")(0);
        py::object inferred = read_csv(readable, py::arg("encoding") = "utf-8", py::arg("nrows") = limit,
                                       py::arg("header") = 0, py::arg("names") = names, py::arg("usecols") = failed,
                                       py::arg("float_precision") = "round_trip",
                                       py::arg("skip_blank_lines") = skip_blank_lines);
        for (py::handle name : failed) replaced[name] = inferred[name];
    }
    if (py::len(replaced) > 0) {
        // one new frame of the columns read as they are and the others, in the file's order
        py::list kept;
        for (py::handle name : names) {
            if (!replaced.contains(name)) kept.append(name);
        }
        py::object parts = py::make_tuple(frame[kept], pd.attr("DataFrame")(replaced, py::arg("index") = tc::attr(frame, "index")));
        frame = pd.attr("concat")(parts, py::arg("axis") = 1, py::arg("copy") = false)[names];  // (copied once, in order)
    }
    bool labels_kept = true;
    frame.attr("columns") = labels_index(labels, labels_type, &labels_kept);
    if (!labels_kept) fallen.append(py::str("the column labels"));
    return frame;
}

}  // namespace sheetdesk
