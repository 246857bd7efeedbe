// Regular expressions from outside (formulas, filters of saved worksheets) in
// bounded time, for work that the host's own `re` has to do.
//
// On the main thread an interval timer ends a search that runs too long: the
// host's `re` looks at pending signals while it searches, and the caller's own
// SIGALRM handler and timer are put back afterwards. A search that is short
// never looks at them, so the clock is also read between texts. Other threads
// cannot take signals: there the work goes to a child interpreter (started
// with the running interpreter's executable, isolated from the user's
// environment and site packages), which is killed when the time is up.
// Children are kept for the next column while idle, a few at most. They are
// started through posix_spawn, which runs no fork handler of the libraries
// loaded here (an allocator's handler takes every lock it has).
//
// Either way a pattern that runs out of time raises ValueError
// "Regular expression <pattern> takes too long to match".
#pragma once

#include "gil.hpp"

#include <chrono>

namespace py = pybind11;

namespace tc {

class RegexDeadline {
public:
    RegexDeadline(py::handle pattern, double seconds);
    ~RegexDeadline();
    RegexDeadline(const RegexDeadline&) = delete;
    RegexDeadline& operator=(const RegexDeadline&) = delete;
    // Whether the timer runs (false off the main thread).
    bool armed() const { return armed_; }
    // Whether the time is up (reads the clock; on every thread).
    bool passed() const { return std::chrono::steady_clock::now() >= until_; }
    // The deadline's own interruption becomes ValueError "Regular expression
    // <pattern> takes too long to match"; anything else is raised again.
    [[noreturn]] void rethrow(py::error_already_set& e);

private:
    py::object pattern_;
    py::object old_handler_;
    py::object old_timer_;
    std::chrono::steady_clock::time_point until_;
    bool armed_ = false;
};

// ValueError "Regular expression <pattern> takes too long to match", for
// work that keeps its own time.
[[noreturn]] void raise_regex_too_long(py::handle pattern);

// fn() under a deadline of `seconds` for `pattern` (a text, or a list of the
// patterns involved, named in the error). The timer works on the main thread
// only: work that may run elsewhere goes through run_re_bounded.
template <class F>
auto with_regex_deadline(py::handle pattern, double seconds, F&& fn) -> decltype(fn()) {
    RegexDeadline deadline(pattern, seconds);
    try {
        return fn();
    } catch (py::error_already_set& e) {
        deadline.rethrow(e);
    }
}

// One operation of the host's `re` over many texts.
enum class ReOp {
    SEARCH = 0,  // whether compiled.search(text) finds a match: bool
    COUNT = 1,   // len(compiled.findall(text)): int
    SUB = 2,     // compiled.sub(repl, text, count): text
};

struct ReWork {
    py::object pattern;     // as given to re.compile
    int flags = 0;          // re flags
    ReOp op = ReOp::SEARCH;
    py::object repl;        // SUB: the replacement template
    Py_ssize_t count = 0;   // SUB: the most matches replaced, 0 for every one
};

// The results of `work` on each text of `texts` (a list of host texts), as a
// list, computed by the host's `re` within `seconds` in all: in this process
// under the timer and the clock on the main thread, in a child interpreter
// elsewhere. The pattern and the template are compiled here first, so their
// errors are the host's own. Running out of time raises the ValueError above.
py::list run_re_bounded(const ReWork& work, py::handle texts, double seconds);

}  // namespace tc
