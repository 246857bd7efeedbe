// TrvDeserializer: rebuilds saved records property by property. A problem with
// one property is reported on the CORE log channel and never raised.
#include "basekinds.hpp"

namespace basekinds {
namespace {

// Writes a report through the CORE logger; falls back to standard error when
// logging cannot be reached or fails.
py::object report(tc::Args& a, const char* level) {
    py::handle msg = a[0];
    tc::check_str(msg, "msg");
    try {
        py::object jd = tc::module("tarvenacore.journaldesk");
        py::object logger = jd.attr("get_logger")(jd.attr("Log").attr("CORE"));
        // The level is used as the logger's method name, "error" or "warning", and exc_info goes
        // through as the caller gave it.
        logger.attr(level)(msg, py::arg("exc_info") = a[1]);
    } catch (py::error_already_set& e) {
        // Errors that must propagate leave this function; any other logging failure is dropped and
        // the bare message is printed instead.
        if (tc::must_propagate(e)) throw;
        tc::print_stderr(py::make_tuple(msg));
    }
    return py::none();
}

bool has_attr(py::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) {
        PyErr_Clear();  // any failed lookup counts as absent
        return false;
    }
    Py_DECREF(r);
    return true;
}

// Used while composing an error report, so a class without __name__ gives "Unknown" instead of a
// second failure.
std::string class_name_or_unknown(py::handle cls) {
    PyObject* r = PyObject_GetAttrString(cls.ptr(), "__name__");
    if (!r) {
        PyErr_Clear();
        return "Unknown";
    }
    auto name = py::reinterpret_steal<py::object>(r);
    return std::string(tc::utf8(tc::to_text(name)));
}

// Positions of the arguments in the order in which register_deserializer lists them. The method is
// static, so the target is at 0; a change in one list needs the same change in the other.
enum Param { TARGET, DICT, NAME, CHILD, IS_LIST, ENUM, IS_DATE };

// Returns None on every path that does not raise. The outcome is either an attribute set on the
// target or a report. The argument checks stand before the try block, so a wrong argument type
// raises to the caller and is not logged.
py::object deserialize(tc::Args& a) {
    tc::check_dict(a[DICT], "serialized_dict", true);
    tc::check_str(a[NAME], "property_name");
    py::object cls = tc::lookup("tarvenacore.basekinds", "TrvDeserializer");
    auto warn = [&](const std::string& text) { cls.attr("report_warning")(py::str(text)); };
    auto error = [&](const std::string& text) { cls.attr("report_error")(py::str(text), false); };

    py::handle target = a[TARGET];
    py::handle name = a[NAME];
    std::string prop(tc::utf8(name));
    try {
        if (a[DICT].is_none()) {
            warn("Potential deserialization issue: serialized_dict is none");
            return py::none();
        }
        py::dict saved = py::reinterpret_borrow<py::dict>(a[DICT]);
        // The lookup returns null both for a missing key and for a failed lookup, which is why the
        // error indicator is tested before the key is reported as missing.
        PyObject* stored = PyDict_GetItemWithError(saved.ptr(), name.ptr());
        if (!stored) {
            if (PyErr_Occurred()) throw py::error_already_set();
            warn("Potential deserialization issue: " + prop +
                 " is not in serialized_dict\nAre you using a newer version of the App to load .trv file?");
            return py::none();
        }
        // The dictionary lends its reference; the value takes its own because the Python calls
        // below could change the dictionary.
        py::object value = py::reinterpret_borrow<py::object>(stored);
        // A saved None is skipped silently, so the target keeps the value it already has.
        if (value.is_none()) return py::none();
        // The target must already have the attribute, so a saved name that it does not know is
        // reported and not added to it.
        if (!has_attr(target, prop.c_str())) {
            std::string owner(tc::utf8(tc::to_text(py::type::handle_of(target).attr("__name__"))));
            warn("Potential deserialization issue: Cannot find " + prop + " in " + owner +
                 "\nAre you using an older App version to load a newer .trv file?");
            return py::none();
        }
        py::handle child = a[CHILD];
        py::handle enum_cls = a[ENUM];
        if (!child.is_none()) {
            tc::host_assert(enum_cls.is_none(), "Cannot use both child_class and enum_class");
            if (!has_attr(child, "create_from_dict")) {
                error("Deserialization failed for " + class_name_or_unknown(child) +
                      " since it did not implement create_from_dict");
                return py::none();
            }
        }
        // Both class arguments are checked before anything is converted. An enumeration class
        // together with is_list is refused here, so the list branch below deals with child records
        // or plain items.
        bool is_list = tc::truthy(a[IS_LIST]);
        if (!enum_cls.is_none()) {
            tc::host_assert(child.is_none(), "Cannot use both child_class and enum_class");
            if (is_list) {
                error("Enum lists are not implemented");
                return py::none();
            }
            if (!has_attr(enum_cls, "from_value")) {
                error("Deserialization failed for " + class_name_or_unknown(enum_cls) +
                      " enum since it did not implement from_value");
                return py::none();
            }
        }
        py::object converted;
        // The branches are tried in the order list, child, enumeration, date, plain. With is_list
        // set, is_date is therefore not looked at and items without a child class are copied as
        // they are.
        if (is_list) {
            py::list items;
            // A null object stands for "no child class" and is tested for each item. With a child
            // class, [d1, d2] becomes [create(d1), create(d2)].
            py::object create = child.is_none() ? py::object() : py::reinterpret_borrow<py::object>(child).attr("create_from_dict");
            for (py::handle item : py::iter(value)) {
                items.append(create ? create(item) : py::reinterpret_borrow<py::object>(item));
            }
            converted = items;
        } else if (!child.is_none()) {
            converted = py::reinterpret_borrow<py::object>(child).attr("create_from_dict")(value);
        } else if (!enum_cls.is_none()) {
            converted = py::reinterpret_borrow<py::object>(enum_cls).attr("from_value")(value);
        } else if (tc::truthy(a[IS_DATE])) {
            converted = tc::lookup("tarvenacore.util", "TRVDateUtil").attr("parse")(value);
            // A date text that gives None is reported and the target keeps its present value.
            if (converted.is_none()) {
                error("Couldn't convert date value : " + std::string(tc::utf8(tc::to_text(value))));
                return py::none();
            }
        } else {
            converted = value;
        }
        // The attribute is set once, after the whole conversion. If the third item of a list
        // fails, the target still has its old list.
        if (PyObject_SetAttr(target.ptr(), name.ptr(), converted.ptr()) < 0) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // The report below passes exc_info as true, which makes Python logging use the exception
        // being handled, so this scope over e has to be open before that call.
        tc::HandledScope scope(e);
        cls.attr("report_error")(py::str("Could deserialize " + prop), true);
    }
    return py::none();
}

}  // namespace

void register_deserializer(py::module_& m) {
    tc::ClassBuilder c(m, "TrvDeserializer");
    c.doc("Rebuilds saved records from their dictionary form, one property at a time.");
    // Errors ask for exception details by default and warnings do not. The error reports that
    // deserialize makes without a caught exception pass false explicitly.
    c.staticmethod("report_error", {"msg", tc::Param("exc_info", py::bool_(true))},
                   [](tc::Args& a) { return report(a, "error"); },
                   "Logs an error on the CORE channel (standard error when logging is unavailable).");
    c.staticmethod("report_warning", {"msg", tc::Param("exc_info", py::bool_(false))},
                   [](tc::Args& a) { return report(a, "warning"); },
                   "Logs a warning on the CORE channel (standard error when logging is unavailable).");
    py::object no = py::bool_(false);
    c.staticmethod("deserialize",
                   {"new_instance", "serialized_dict", "property_name", tc::opt("child_class"),
                    tc::Param("is_list", no), tc::opt("enum_class"), tc::Param("is_date", no)},
                   deserialize,
                   "Copies one saved property onto `new_instance`: plain, as a child record, a list, "
                   "an enumeration member or a date-time.",
                   tc::VAR_ARGS | tc::VAR_KW);
    c.build();
}

}  // namespace basekinds
