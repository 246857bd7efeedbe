#include "regexdeadline.hpp"

#include "errors.hpp"
#include "runtime.hpp"

namespace tc {

namespace {
bool g_regex_deadline_passed = false;
}  // namespace

RegexDeadline::RegexDeadline(py::handle pattern, double seconds)
    : pattern_(py::reinterpret_borrow<py::object>(pattern)) {
    py::object signal = module("signal");
    py::object handler = py::cpp_function([](py::args) {
        g_regex_deadline_passed = true;
        raise(PyExc_TimeoutError, "regular expression deadline");
    });
    try {
        old_handler_ = signal.attr("signal")(signal.attr("SIGALRM"), handler);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // not the main thread: no deadline there
        return;
    }
    g_regex_deadline_passed = false;
    old_timer_ = signal.attr("setitimer")(signal.attr("ITIMER_REAL"), seconds);
    armed_ = true;
}

RegexDeadline::~RegexDeadline() {
    if (!armed_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        py::object signal = module("signal");
        signal.attr("setitimer")(signal.attr("ITIMER_REAL"), 0);
        signal.attr("signal")(signal.attr("SIGALRM"), old_handler_);
        if (py::cast<double>(old_timer_[py::int_(0)]) > 0) {  // someone else's timer goes on
            signal.attr("setitimer")(signal.attr("ITIMER_REAL"), old_timer_[py::int_(0)], old_timer_[py::int_(1)]);
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

void RegexDeadline::rethrow(py::error_already_set& e) {
    if (armed_ && g_regex_deadline_passed && e.matches(PyExc_TimeoutError)) {
        raise(PyExc_ValueError, py::str("Regular expression {!r} takes too long to match").format(pattern_));
    }
    throw;
}

}  // namespace tc
