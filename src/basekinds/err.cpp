// Err: the exception being handled as text, and error lines on the console.
#include "basekinds.hpp"

namespace basekinds {
namespace {

// Put in front of the text of the second error, the one raised while the details were being
// collected.
constexpr const char* kFallback = "Could not receive error details. ";

// traceback.format_exc() of the exception being handled, as text.
py::str traceback_text() {
    // When no exception is being handled, format_exc gives the text "NoneType: None" and does not
    // fail.
    return tc::to_text(tc::lookup("traceback", "format_exc")());
}

// Runs `build`; a failure of the Exception family becomes the fallback text.
template <typename F>
py::object with_fallback(F&& build) {
    try {
        return build();
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit are not in the Exception family, so they pass through
        // to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        return py::str(std::string(kFallback)) + tc::to_text(e.value());
    }
}

}  // namespace

void register_err(py::module_& m) {
    tc::ClassBuilder c(m, "Err");
    c.doc("Turns the exception being handled into text and writes error lines to the console.");
    c.staticmethod("get_err_traceback", {}, [](tc::Args&) {
        return with_fallback([] { return py::object(traceback_text()); });
    }, "The traceback text of the exception being handled.");

    c.staticmethod("get_ex_details", {"ex"}, [](tc::Args& a) {
        py::object ex = py::reinterpret_borrow<py::object>(a[0]);
        // Only the first line comes from ex; the traceback is that of the exception being handled.
        // ValueError("bad") gives "ValueError: bad", a line break and the traceback; with None the
        // text starts at the line break.
        return with_fallback([&] {
            py::object out = py::str("");
            if (!ex.is_none()) {
                out = out + ex.attr("__class__").attr("__name__") + py::str(": ") + tc::to_text(ex);
            }
            return py::object(out + py::str("\n") + traceback_text());
        });
    }, "Class name, message and traceback text of the exception being handled.");

    c.staticmethod("print_err", {"m", tc::opt("e")}, [](tc::Args& a) -> py::object {
        py::object msg = py::reinterpret_borrow<py::object>(a[0]);
        py::object e = py::reinterpret_borrow<py::object>(a[1]);
        try {
            // Here e only selects the form of the output. The traceback comes from
            // get_err_traceback, which reads the exception being handled and not e.
            if (!e.is_none()) {
                py::object err = tc::lookup("tarvenacore.basekinds", "Err");
                py::str text = py::str("Error: ") + tc::to_text(msg) + py::str("\n") +
                               tc::to_text(err.attr("get_err_traceback")());
                tc::print_stderr(py::make_tuple(text));
            } else {
                tc::print_stderr(py::make_tuple(py::str("Error: "), msg));
            }
        } catch (py::error_already_set& err) {
            // If standard error cannot be written, the message and e go to standard output, unless
            // the error must propagate.
            if (tc::must_propagate(err)) throw;
            tc::print_stdout(py::make_tuple(msg, e));
        }
        return py::none();
    }, "Writes an error line (with the traceback when `e` is given) to standard error.");

    c.staticmethod("print_warning", {"m"}, [](tc::Args& a) -> py::object {
        tc::print_stderr(py::make_tuple(a[0]));
        return py::none();
    }, "Writes a warning line to standard error.");
    c.build();
}

}  // namespace basekinds
