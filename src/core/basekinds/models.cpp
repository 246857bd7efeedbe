// ModelType and ModelAlgorithm: model kinds and the algorithm catalogue.
#include "basekinds.hpp"

namespace basekinds {
namespace {

// Contained word -> member, in test order.
constexpr std::pair<const char*, const char*> kKindWords[] = {
    {"CLASSIFICATION", "CLASSIFICATION"}, {"REGRESSION", "REGRESSION"}, {"ANOMALY", "ANOMALY"},
    {"CLUSTER", "CLUSTERING"},            {"TIME", "TIME_SERIES"}};

// Model kind -> its algorithm list in CoreDef, in the order kinds are compared.
constexpr std::pair<const char*, const char*> kAlgoLists[] = {
    {"REGRESSION", "MODEL_REGRESSION_ALGO_LIST"},
    {"CLASSIFICATION", "MODEL_CLASSIFICATION_ALGO_LIST"},
    {"CLUSTERING", "MODEL_CLUSTERING_ALGO_LIST"},
    {"ANOMALY", "MODEL_ANOMALY_DETECTION_ALGO_LIST"},
    {"TIME_SERIES", "MODEL_TIME_SERIES_ALGO_LIST"}};

// The string form, equality and hash of a member all go through this text, which keeps the three
// consistent with each other.
py::str member_text(py::handle self) { return tc::to_text(self.attr("_value_")); }

// A member equals a member of its own kind with the same value, and any other
// object whose text is its value.
py::object model_type_eq(py::handle self, py::handle other) {
    py::str mine = member_text(self);
    // The test is made against the type of self, so a member is compared by its value and anything
    // else by its text. The plain text "ANOMALY" therefore equals the member ANOMALY.
    int same_kind = PyObject_IsInstance(other.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    if (same_kind < 0) throw py::error_already_set();
    py::str theirs = same_kind ? member_text(other) : tc::to_text(other);
    return py::bool_(tc::text_equal(mine, theirs));
}

// Members stay usable as dictionary keys: hash of the value text.
py::object model_type_hash(py::handle self) { return py::int_(py::hash(member_text(self))); }

// The text is upper-cased and searched for each word of kKindWords, and the first word in table
// order wins, wherever it stands in the text. "time series regression" gives REGRESSION, because
// that word is tested before TIME.
py::object get_from_str(py::handle cls, py::handle str_val) {
    py::str text = tc::upper(str_val);
    std::string_view t = tc::utf8(text);
    for (const auto& [word, member] : kKindWords) {
        if (t.find(word) != std::string_view::npos) return cls.attr(member);
    }
    tc::raise(PyExc_NotImplementedError, "Unknown model type " + std::string(t));
}

void algorithm_init(py::handle self, py::handle short_name, py::handle long_name) {
    self.attr("short_name") = short_name;
    self.attr("long_name") = long_name;
}

// Works in two steps: the model kind selects a catalogue list, then the code selects a row in it.
// An unknown kind raises TypeError, while an unknown code in a known kind gives None.
py::object find(py::handle short_name, py::handle model_type) {
    py::object kinds = tc::lookup("tarvenacore.basekinds", "ModelType");
    const char* list_name = nullptr;
    for (const auto& [member, list] : kAlgoLists) {
        py::object kind = kinds.attr(member);
        // The comparison runs through model_type_eq, so the caller may pass a member or its text,
        // such as "REGRESSION".
        if (kind.equal(model_type)) {
            list_name = list;
            break;
        }
    }
    if (!list_name) {
        tc::raise(PyExc_TypeError, "model_type: " + std::string(tc::utf8(tc::to_text(model_type))) + " not found");
    }
    py::str wanted = tc::lower(short_name);
    py::object rows = tc::lookup("tarvenacore.basekinds", "CoreDef").attr(list_name);
    for (py::handle row : rows) {
        // At most one split is made, at the first dash, so later dashes stay in the display name:
        // "ab - c-d" gives the code "ab" and the name "c-d". A code can therefore hold no dash
        // itself.
        py::object parts = row.attr("split")("-", 1);
        py::object code = parts[py::int_(0)].attr("strip")();
        // Both sides are lower-cased for the comparison only; the result carries the code as the
        // catalogue spells it.
        if (!tc::text_equal(tc::lower(code), wanted)) continue;
        // A row without a dash has a single part, and its name is then the empty text.
        py::object name = py::len(parts) > 1 ? parts[py::int_(1)].attr("strip")() : py::object(py::str(""));
        return tc::lookup("tarvenacore.basekinds", "ModelAlgorithm")(code, name);
    }
    return py::none();
}

}  // namespace

void register_models(py::module_& m) {
    py::object enum_cls = tc::module("enum").attr("Enum");
    tc::ClassBuilder kinds(m, "ModelType", py::make_tuple(enum_cls), tc::enum_meta());
    kinds.doc("Kinds of model.");
    // Each value is the same text as its member name. The names must match those in kKindWords and
    // kAlgoLists, which are resolved as attributes of this class.
    for (const char* member : {"CLASSIFICATION", "REGRESSION", "ANOMALY", "CLUSTERING", "TIME_SERIES"}) {
        kinds.attr(member, py::str(member));
    }
    kinds.method("__str__", {}, member_text);
    kinds.method("__eq__", {"other"}, model_type_eq);
    // Python makes a class that defines __eq__ without __hash__ unhashable. Since the hash is that
    // of the value text, a dictionary keyed by members also finds the entry when asked with the
    // plain text.
    kinds.method("__hash__", {}, model_type_hash);
    kinds.classmethod("get_from_str", {{"str_val", tc::Str}}, get_from_str,
                      "The model kind named anywhere in a free text, in any case.");
    kinds.build();

    tc::ClassBuilder algo(m, "ModelAlgorithm");
    algo.doc("A learning algorithm: short code and display name.");
    algo.init({{"short_name", tc::Str}, {"long_name", tc::Str}}, algorithm_init);
    algo.staticmethod("find", {{"short_name", tc::Str}, "model_type"}, find,
                      "The algorithm with this short code in the catalogue of a model kind, or None.");
    algo.build();
}

}  // namespace basekinds
