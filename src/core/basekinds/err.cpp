// Err: the exception being handled as text, and error lines on the console.
#include "basekinds.hpp"

namespace basekinds {
namespace {

constexpr const char* kFallback = "Could not receive error details. ";

// traceback.format_exc() of the exception being handled, as text.
py::str traceback_text() {
    return tc::to_text(tc::lookup("traceback", "format_exc")());
}

// Runs `build`; a failure of the Exception family becomes the fallback text.
template <typename F>
py::object with_fallback(F&& build) {
    try {
        return build();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str(std::string(kFallback)) + tc::to_text(e.value());
    }
}

py::object get_err_traceback() {
    return with_fallback([] { return py::object(traceback_text()); });
}

py::object get_ex_details(py::handle ex) {
    return with_fallback([ex] {
        py::object out = py::str("");
        if (!ex.is_none()) {
            out = out + ex.attr("__class__").attr("__name__") + py::str(": ") + tc::to_text(ex);
        }
        return py::object(out + py::str("\n") + traceback_text());
    });
}

// An error line on standard error, with the traceback when `e` is given; when
// standard error cannot be written, both values go to standard output.
void print_err(py::handle msg, py::handle e) {
    try {
        if (!e.is_none()) {
            py::object err = tc::lookup("tarvenacore.basekinds", "Err");
            py::str text = py::str("Error: ") + tc::to_text(msg) + py::str("\n") +
                           tc::to_text(err.attr("get_err_traceback")());
            tc::print_stderr(py::make_tuple(text));
        } else {
            tc::print_stderr(py::make_tuple(py::str("Error: "), msg));
        }
    } catch (py::error_already_set& err) {
        if (tc::must_propagate(err)) throw;
        tc::print_stdout(py::make_tuple(msg, e));
    }
}

void print_warning(py::handle msg) { tc::print_stderr(py::make_tuple(msg)); }

}  // namespace

void register_err(py::module_& m) {
    tc::ClassBuilder c(m, "Err");
    c.doc("Turns the exception being handled into text and writes error lines to the console.");
    c.staticmethod("get_err_traceback", {}, get_err_traceback,
                   "The traceback text of the exception being handled.");
    c.staticmethod("get_ex_details", {"ex"}, get_ex_details,
                   "Class name, message and traceback text of the exception being handled.");
    c.staticmethod("print_err", {"m", tc::opt("e")}, print_err,
                   "Writes an error line (with the traceback when `e` is given) to standard error.");
    c.staticmethod("print_warning", {"m"}, print_warning, "Writes a warning line to standard error.");
    c.build();
}

}  // namespace basekinds
