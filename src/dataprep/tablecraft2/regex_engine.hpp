// Regular expressions of formulas and filters in bounded time.
//
// A pattern whose meaning on host texts RE2 gives exactly is translated from
// the host's own parse of it and runs on RE2 (linear time, no GIL); every
// other pattern, and the rare text RE2 cannot settle alone, runs on the
// host's `re` under tc::run_re_bounded's time limit. The rule for RE2:
//   - no case-insensitive, locale or debug flag;
//   - no backreference, look-around, conditional, atomic group or possessive
//     repeat;
//   - \b and \B as RE2's, which are ASCII: without the ASCII flag only texts
//     of ASCII characters run on RE2 (where the host's Unicode word
//     characters are the ASCII ones), the others on the host's `re`; RE2
//     tests them between bytes, so a pattern holding \B runs on RE2 for
//     non-empty ASCII texts only, under any flags;
//   - `$` without the MULTILINE flag only as the pattern's last item (it is
//     then written so that it also matches before a final "\n");
//   - no repeat of something that can match the empty text, and no repeat
//     count over 1,000;
//   - a program of at most kRxMostSize instructions, as estimated from the
//     translation before RE2 builds it (RE2 writes a repeat's copies out in
//     full: \w{999}, a Unicode class a thousand times over, takes it most of
//     a second or more to build);
//   - \d, \w, \s and their negations are written out as the host's own sets of
//     code points (Unicode by default, ASCII under the ASCII flag), so are `.`
//     and every other character class;
//   - and RE2 accepts the translation.
// Texts holding lone surrogates go to the host's `re`. Empty matches follow
// the host's rules (one is allowed right after a non-empty match; after an
// empty match the next one must not be empty at the same place); where RE2
// cannot tell which non-empty match the host would take there, the text goes
// to the host's `re`.
#pragma once

#include "tablecraft2.hpp"
#include "regexdeadline.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace tablecraft2::rx {

// Seconds the work of one column (or one call) may take, on both engines
// together: the module attribute `_REGEX_SECONDS`, read at each use.
double regex_seconds();

// The time bound of one call (a column, or a text of a per-row form) on every
// engine together, `_REGEX_SECONDS` from the moment it is made: made before
// the call compiles or translates its pattern, so that preparation counts.
// Every road reads it between rows; past it the call raises ValueError
// "Regular expression <pattern> takes too long to match".
class Budget {
public:
    using Clock = std::chrono::steady_clock;
    explicit Budget(py::handle pattern);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    double seconds_left() const { return std::chrono::duration<double>(deadline - Clock::now()).count(); }
    // Whether the deadline has passed (reads the clock); once one thread has
    // seen it, every thread sees it. Safe on any thread.
    bool over();
    // Raises the too-long error once the deadline has passed (GIL held).
    void check();
    // A row of `chars` characters done on the calling thread (GIL held): the
    // clock is read once enough work has been counted, then as check().
    void row(size_t chars);

    py::object pattern;           // named in the error
    Clock::time_point deadline;
    double max_steps = 0;         // what one search on RE2 may take (see RxMeter)
    std::atomic<bool> passed{false};

private:
    size_t work_ = 0;  // counted by row() since the clock was last read
};

// `work` over `texts` (host texts, each with a reference the caller owns:
// the engine lets the GIL go while it matches): SEARCH gives 0 / 1 and COUNT
// the number of matches in `nums`, SUB the new texts in `objs` (one per text,
// in order), within `budget`. A text whose one search on RE2 could outlast
// the bound goes to the host's `re`; past the bound the call raises.
void run(const tc::ReWork& work, const std::vector<PyObject*>& texts, std::vector<int64_t>* nums,
         std::vector<py::object>* objs, Budget& budget);

// Texts taken from a column for run(), each holding a reference of its own
// until the end.
class HeldTexts {
public:
    HeldTexts() = default;
    HeldTexts(const HeldTexts&) = delete;
    HeldTexts& operator=(const HeldTexts&) = delete;
    ~HeldTexts() {
        // texts of their own lie scattered over the heap, long out of the
        // cache once matched: each count is asked for some texts ahead, so
        // that the loads overlap instead of waiting one after the other
        constexpr size_t kAhead = 16;
        const size_t n = texts_.size();
        for (size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) __builtin_prefetch(texts_[i + kAhead], 1);
            Py_DECREF(texts_[i]);
        }
    }
    void add(PyObject* text) {
        texts_.push_back(text);
        Py_INCREF(text);
    }
    size_t size() const { return texts_.size(); }
    const std::vector<PyObject*>& texts() const { return texts_; }

private:
    std::vector<PyObject*> texts_;
};

// A pattern the engine matches itself, one code point at a time on the
// host's text storage: one character class (a literal, `.`, a set, \d \s \w
// and their negations) alone or repeated with "+", under the rule above.
struct Direct;
// The direct form of `work`, or null for any other pattern (and while
// `_REGEX_LINEAR` is False); its preparation counts against `budget`.
std::shared_ptr<const Direct> direct(const tc::ReWork& work, Budget& budget);
// `work` on one host text: SEARCH 0 / 1, COUNT the number of matches; SUB
// the new text (a new reference, nullptr with the error set). The caller
// counts each text against its budget (Budget::row).
int64_t direct_number(const Direct& d, PyObject* s);
PyObject* direct_text(const Direct& d, PyObject* s);

// The host's parse of the replacement template `repl` for `pattern`:
// (groups, literals), groups a list of (place, group number) and literals a
// list of texts or None; null where the host parses templates otherwise. The
// host's errors are raised.
py::object parsed_template(py::handle pattern, int flags, py::handle repl);

// Module-level helpers: `_regex_contains` (the filters' text tests),
// `_regex_linear` (whether RE2 runs a pattern) and `_REGEX_LINEAR` (read at
// each use: False sends every pattern to the host's `re`, for comparisons).
void register_regex(py::module_& m);

}  // namespace tablecraft2::rx
