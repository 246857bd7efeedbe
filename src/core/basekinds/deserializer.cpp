// TrvDeserializer: rebuilds saved records property by property. A problem with
// one property is reported on the CORE log channel and never raised.
#include "basekinds.hpp"

namespace basekinds {
namespace {

// Writes a report through the CORE logger, handing `exc_info` on unchanged;
// falls back to standard error when logging cannot be reached or fails.
void report(py::handle msg, py::handle exc_info, const char* level) {
    try {
        // The level doubles as the name of the logger method to call, so it must be one that takes
        // a message and exc_info.
        tc::attr(tc::logger("CORE"), level)(msg, py::arg("exc_info") = exc_info);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // The fallback prints the message alone; the level and any traceback are lost.
        tc::print_stderr(py::make_tuple(msg));
    }
}

// Registered below as the class's static methods, whose defaults differ: an error includes the
// traceback unless told otherwise, a warning does not.
void report_error(py::handle msg, py::handle exc_info) { report(msg, exc_info, "error"); }
void report_warning(py::handle msg, py::handle exc_info) { report(msg, exc_info, "warning"); }

// The reports of deserialize go through the class, so a replaced report
// operation is honoured.
void warn(const std::string& text) {
    // The class is looked up at each call, not cached, so a replacement made at run time takes
    // effect at once.
    tc::lookup("tarvenacore.basekinds", "TrvDeserializer").attr("report_warning")(py::str(text));
}

// Passes false explicitly because report_error defaults to true. These reports are made with no
// exception in flight, and logging would then append a meaningless "NoneType: None".
void error(const std::string& text) {
    tc::lookup("tarvenacore.basekinds", "TrvDeserializer").attr("report_error")(py::str(text), false);
}

// Really fetches the attribute, so a property's getter runs. It is broader than Python's hasattr,
// which swallows AttributeError only.
bool has_attr(py::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) {
        PyErr_Clear();  // any failed lookup counts as absent
        return false;
    }
    // The fetch returned a new reference, which has to be released here or the attribute's value
    // would leak.
    Py_DECREF(r);
    return true;
}

// Never fails on a missing __name__, so an error report can still be put together when the caller
// passed an instance or another object that is not a class.
std::string class_name_or_unknown(py::handle cls) {
    PyObject* r = PyObject_GetAttrString(cls.ptr(), "__name__");
    if (!r) {
        PyErr_Clear();
        return "Unknown";
    }
    auto name = py::reinterpret_steal<py::object>(r);
    return std::string(tc::utf8(tc::to_text(name)));
}

// Whether the child and enumeration classes can convert the value; reports
// the error and answers false when they cannot. `as_list` receives the truth
// of `is_list`, taken after the child class is checked.
bool converters_usable(py::handle child_class, py::handle enum_class, py::handle is_list, bool* as_list) {
    if (!child_class.is_none()) {
        tc::host_assert(enum_class.is_none(), "Cannot use both child_class and enum_class");
        // Checked before anything is converted, so an unsuitable class gives one clear report even
        // when the stored list is empty.
        if (!has_attr(child_class, "create_from_dict")) {
            error("Deserialization failed for " + class_name_or_unknown(child_class) +
                  " since it did not implement create_from_dict");
            return false;
        }
    }
    *as_list = tc::truthy(is_list);
    if (!enum_class.is_none()) {
        tc::host_assert(child_class.is_none(), "Cannot use both child_class and enum_class");
        // Tested before from_value is looked for, so an enumeration list is refused whatever the
        // class offers.
        if (*as_list) {
            error("Enum lists are not implemented");
            return false;
        }
        if (!has_attr(enum_class, "from_value")) {
            error("Deserialization failed for " + class_name_or_unknown(enum_class) +
                  " enum since it did not implement from_value");
            return false;
        }
    }
    return true;
}

// The stored value converted by the first option that applies; empty when a
// date cannot be parsed (reported).
py::object converted(py::handle value, py::handle child_class, py::handle enum_class, bool is_list,
                     py::handle is_date) {
    // The list case comes first, so is_date has no effect on list items. With a child class, [a,
    // b] becomes [create(a), create(b)]; without one, the result is a new list of the same items,
    // which keeps the instance from sharing the list inside the saved dictionary.
    if (is_list) {
        py::list items;
        py::object create = child_class.is_none() ? py::object() : child_class.attr("create_from_dict");
        for (py::handle item : py::iter(value)) {
            items.append(create ? create(item) : py::reinterpret_borrow<py::object>(item));
        }
        return items;
    }
    if (!child_class.is_none()) return child_class.attr("create_from_dict")(value);
    if (!enum_class.is_none()) return enum_class.attr("from_value")(value);
    if (tc::truthy(is_date)) {
        py::object parsed = tc::lookup("tarvenacore.util", "TRVDateUtil").attr("parse")(value);
        if (parsed.is_none()) {
            error("Couldn't convert date value : " + std::string(tc::utf8(tc::to_text(value))));
            // An empty handle, distinct from Python's None, tells deserialize that there is
            // nothing to store and that the report has already been made.
            return py::object();
        }
        return parsed;
    }
    return py::reinterpret_borrow<py::object>(value);
}

void deserialize(py::handle new_instance, py::handle serialized_dict, py::handle property_name,
                 py::handle child_class, py::handle is_list, py::handle enum_class, py::handle is_date) {
    // Taken before the try block because the handler at the end needs the name for its message.
    std::string prop(tc::utf8(property_name));
    try {
        if (serialized_dict.is_none()) {
            warn("Potential deserialization issue: serialized_dict is none");
            return;
        }
        // Returns a borrowed reference, or null both for a missing key and for a failed lookup;
        // only the error indicator tells the two apart. A missing key is a warning, a failure goes
        // to the handler below.
        PyObject* stored = PyDict_GetItemWithError(serialized_dict.ptr(), property_name.ptr());
        if (!stored) {
            if (PyErr_Occurred()) throw py::error_already_set();
            warn("Potential deserialization issue: " + prop +
                 " is not in serialized_dict\nAre you using a newer version of the App to load .trv file?");
            return;
        }
        // Takes a reference of its own, since the conversion runs Python code that could drop the
        // entry from the dictionary.
        py::object value = py::reinterpret_borrow<py::object>(stored);
        // A stored None leaves the instance's present value untouched, without a report. As this
        // precedes the attribute check, an unknown property holding None is not warned about
        // either.
        if (value.is_none()) return;
        // Only attributes the instance already has are filled, so new_instance must come with its
        // properties set up. A name it lacks is reported, not created.
        if (!has_attr(new_instance, prop.c_str())) {
            std::string owner(tc::utf8(tc::to_text(py::type::handle_of(new_instance).attr("__name__"))));
            warn("Potential deserialization issue: Cannot find " + prop + " in " + owner +
                 "\nAre you using an older App version to load a newer .trv file?");
            return;
        }
        bool as_list = false;
        if (!converters_usable(child_class, enum_class, is_list, &as_list)) return;
        py::object result = converted(value, child_class, enum_class, as_list, is_date);
        if (!result) return;
        // A setter on the instance may raise; that is handled like a failed conversion.
        if (PyObject_SetAttr(new_instance.ptr(), property_name.ptr(), result.ptr()) < 0) {
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        // With exc_info true, logging takes the traceback from the exception being handled, so
        // this call has to stay inside the scope opened for e.
        tc::lookup("tarvenacore.basekinds", "TrvDeserializer")
            .attr("report_error")(py::str("Could deserialize " + prop), true);
    }
}

}  // namespace

void register_deserializer(py::module_& m) {
    tc::ClassBuilder c(m, "TrvDeserializer");
    c.doc("Rebuilds saved records from their dictionary form, one property at a time.");
    c.staticmethod("report_error", {{"msg", tc::Str}, {"exc_info", py::bool_(true)}}, report_error,
                   "Logs an error on the CORE channel (standard error when logging is unavailable).");
    c.staticmethod("report_warning", {{"msg", tc::Str}, {"exc_info", py::bool_(false)}}, report_warning,
                   "Logs a warning on the CORE channel (standard error when logging is unavailable).");
    // One False object serves as the default of both is_list and is_date.
    py::object no = py::bool_(false);
    c.staticmethod("deserialize",
                   {"new_instance", {"serialized_dict", tc::Dict.or_none()}, {"property_name", tc::Str},
                    tc::opt("child_class"), {"is_list", no}, tc::opt("enum_class"), {"is_date", no}},
                   deserialize,
                   "Copies one saved property onto `new_instance`: plain, as a child record, a list, "
                   "an enumeration member or a date-time.",
                   tc::VAR_ARGS | tc::VAR_KW);
    c.build();
}

}  // namespace basekinds
