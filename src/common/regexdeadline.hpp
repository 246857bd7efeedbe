// Regular expressions from outside (formulas, filters of saved worksheets) in
// bounded time. The host's `re` looks at pending signals while it searches, so
// on the main thread an interval timer ends a search that runs too long; the
// caller's own SIGALRM handler and timer are put back afterwards. Other
// threads cannot take signals and run without a deadline.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tc {

class RegexDeadline {
public:
    RegexDeadline(py::handle pattern, double seconds);
    ~RegexDeadline();
    RegexDeadline(const RegexDeadline&) = delete;
    RegexDeadline& operator=(const RegexDeadline&) = delete;
    // The deadline's own interruption becomes ValueError "Regular expression
    // <pattern> takes too long to match"; anything else is raised again.
    [[noreturn]] void rethrow(py::error_already_set& e);

private:
    py::object pattern_;
    py::object old_handler_;
    py::object old_timer_;
    bool armed_ = false;
};

// fn() under a deadline of `seconds` for `pattern` (a text, or a list of the
// patterns involved, named in the error).
template <class F>
auto with_regex_deadline(py::handle pattern, double seconds, F&& fn) -> decltype(fn()) {
    RegexDeadline deadline(pattern, seconds);
    try {
        return fn();
    } catch (py::error_already_set& e) {
        deadline.rethrow(e);
    }
}

}  // namespace tc
