// Finding and comparing (FIND, FIND2, SEARCH, SEARCH2, EXACT), pattern tests
// (CONTAINS, COUNTT, STARTSWITH, ENDSWITH) and replacing (REPLACE, SUBSTITUTE,
// REPLACE2, SUBSTITUTE2).
//
// CONTAINS, COUNTT, REPLACE2 and SUBSTITUTE2 read their pattern as a regular
// expression of the host's `re` on both roads; a pattern without
// metacharacters matches itself, so it takes the host's plain text search,
// which finds the same places.
#include "bounds.hpp"
#include "regex_engine.hpp"
#include "text_kernels.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>

namespace tablecraft2 {
namespace {

using text::Elem;
using text::Kind;

py::object re_compile(py::handle pat) {
    text::check_pattern(pat);
    return stdlib("re", "compile")(pat);
}

// within.find(sub, start, end) by the host's rules.
Py_ssize_t find_in(PyObject* within, PyObject* sub, Py_ssize_t start, Py_ssize_t end) {
    Py_ssize_t r = PyUnicode_Find(within, sub, start, end, 1);
    if (r == -2) throw py::error_already_set();
    return r;
}

Py_ssize_t minus_one(PyObject* start) {
    py::int_ one(1);
    py::object s = checked(PyNumber_Subtract(start, one.ptr()));
    return text::index_or(s.ptr(), 0);
}

py::object trv_find(const Call& c) {
    return py::int_(find_in(c.v[1], c.v[0], minus_one(c.v[2]), PY_SSIZE_T_MAX) + 1);
}
py::object trv_find2(const Call& c) {
    return py::int_(find_in(c.v[1], c.v[0], text::index_or(c.v[2], 0), text::index_or(c.v[3], PY_SSIZE_T_MAX)));
}
py::object trv_search(const Call& c) {
    py::object within = checked(text::upper_text(c.v[1]));
    py::object sub = checked(text::upper_text(c.v[0]));
    return py::int_(find_in(within.ptr(), sub.ptr(), minus_one(c.v[2]), PY_SSIZE_T_MAX) + 1);
}
py::object trv_search2(const Call& c) {
    py::object within = checked(text::upper_text(c.v[1]));
    py::object sub = checked(text::upper_text(c.v[0]));
    return py::int_(
        find_in(within.ptr(), sub.ptr(), text::index_or(c.v[2], 0), text::index_or(c.v[3], PY_SSIZE_T_MAX)));
}
py::object trv_exact(const Call& c) { return py::bool_(PyUnicode_Compare(c.v[0], c.v[1]) == 0); }

// The vectorised finders: `sub` sought in every element of `within` from
// `start` to `end`, `add` added to each position; `upper`: both upper-cased.
py::object find_fast(const Call& c, PyObject* sub_in, PyObject* within_in, Py_ssize_t start, Py_ssize_t end,
                     int add, bool upper, PyObject* end_obj) {
    py::object sub;
    if (upper) {
        sub = checked(PyObject_CallMethodNoArgs(sub_in, tc::interned("upper")));
    } else {
        sub = py::reinterpret_borrow<py::object>(sub_in);
    }
    if (!PyUnicode_Check(sub.ptr())) {
        tc::raise(PyExc_TypeError, std::string("expected a string object, not ") + Py_TYPE(sub.ptr())->tp_name);
    }
    py::object column = text::string_column(c.v[0], c.v[1], within_in);
    auto one = [&](PyObject* s) -> Elem {
        if (upper) {
            py::object u = checked(text::upper_text(s));
            return text::num_elem(find_in(u.ptr(), sub.ptr(), start, end));
        }
        return text::num_elem(find_in(s, sub.ptr(), start, end));
    };
    // The 1-based forms add 1 with pandas' arithmetic, which also decides what
    // becomes of each kind of missing value.
    auto r = text::map_column(column, Kind::INT, one);
    if (r) return add ? *r + py::int_(add) : *r;
    py::object col = upper ? text::accessor(column, "upper") : column;
    py::object found = text::accessor(col, "find", {sub, py::int_(start), end_obj ? py::handle(end_obj) : py::none()});
    return add ? found + py::int_(add) : found;
}

py::object trv_find_fast(const Call& c) {
    return find_fast(c, c.v[2], c.v[3], minus_one(c.v[4]), PY_SSIZE_T_MAX, 1, false, nullptr);
}
py::object trv_find2_fast(const Call& c) {
    return find_fast(c, c.v[2], c.v[3], text::index_or(c.v[4], 0), text::index_or(c.v[5], PY_SSIZE_T_MAX), 0, false,
                     c.v[5]);
}
py::object trv_search_fast(const Call& c) {
    return find_fast(c, c.v[2], c.v[3], minus_one(c.v[4]), PY_SSIZE_T_MAX, 1, true, nullptr);
}
py::object trv_search2_fast(const Call& c) {
    return find_fast(c, c.v[2], c.v[3], text::index_or(c.v[4], 0), text::index_or(c.v[5], PY_SSIZE_T_MAX), 0, true,
                     c.v[5]);
}
// EXACT with a column of texts on one side at least (the other a column on
// the same index or one text), row by row as the per-row form compares,
// whatever the texts' storage: a missing value on either side gives a missing
// value (pandas' nullable truth values), an element that is no text the
// per-row form's error. nullopt for anything that is no text, and for columns
// on other labels, which pandas compares itself.
std::optional<py::object> exact_columns(py::handle a, py::handle b) {
    const bool a_col = is_pandas_series(a), b_col = is_pandas_series(b);
    if ((!a_col && !PyUnicode_Check(a.ptr())) || (!b_col && !PyUnicode_Check(b.ptr()))) return std::nullopt;
    auto x = a_col ? text::column_texts(a) : std::nullopt;
    auto y = b_col ? text::column_texts(b) : std::nullopt;
    if (a_col && !x) text::refuse_storage_without_texts(a);
    if (b_col && !y) text::refuse_storage_without_texts(b);
    if ((a_col && !x) || (b_col && !y)) return std::nullopt;
    // object columns and categories without a missing value keep numpy's truth values
    const bool nullable = (x && x->string_dtype) || (y && y->string_dtype);
    py::handle col = a_col ? a : b;
    py::object index = tc::attr(col, "index");
    py::object name = tc::attr(col, "name");
    if (a_col && b_col) {
        py::object other_index = tc::attr(b, "index");
        if (x->n != y->n || (!index.is(other_index) && !tc::truthy(index.attr("equals")(other_index)))) {
            return std::nullopt;
        }
        if (!name.is(tc::attr(b, "name"))) name = py::none();
    }
    const size_t n = x ? x->n : y->n;
    py::object na = pandas().attr("NA");
    py::object checknull = stdlib("pandas._libs.missing", "checknull");
    py::object values = numpy().attr("zeros")(n, py::arg("dtype") = "bool");
    py::object mask = numpy().attr("zeros")(n, py::arg("dtype") = "bool");
    auto* v = static_cast<bool*>(py::reinterpret_borrow<py::array>(values).mutable_data());
    auto* m = static_cast<bool*>(py::reinterpret_borrow<py::array>(mask).mutable_data());
    bool any_missing = false;
    for (size_t i = 0; i < n; ++i) {
        if (i + text::kAhead < n) {
            if (x) text::prefetch_text(x->at(i + text::kAhead));
            if (y) text::prefetch_text(y->at(i + text::kAhead));
        }
        PyObject* l = x ? x->at(i) : a.ptr();
        PyObject* r = y ? y->at(i) : b.ptr();
        const bool l_text = PyUnicode_CheckExact(l), r_text = PyUnicode_CheckExact(r);
        if ((!l_text && text::is_missing(l, na.ptr(), checknull.ptr())) ||
            (!r_text && text::is_missing(r, na.ptr(), checknull.ptr()))) {
            m[i] = any_missing = true;
            continue;
        }
        if (!l_text || !r_text) call(own("trv_exact"), {l, r});  // its type error
        const int eq = l == r ? 1 : PyObject_RichCompareBool(l, r, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        v[i] = eq != 0;
    }
    py::object result = values;
    if (any_missing || nullable) result = pandas().attr("arrays").attr("BooleanArray")(values, mask);
    return pandas().attr("Series")(result, py::arg("index") = index, py::arg("name") = name, py::arg("copy") = false);
}

py::object trv_exact_fast(const Call& c) {
    if (auto fast = exact_columns(c.v[2], c.v[3])) return *fast;
    return checked(PyObject_RichCompare(c.v[2], c.v[3], Py_EQ));
}

// ---- pattern tests ------------------------------------------------------------
// A pattern without metacharacters is matched as text; any other runs on the
// regular-expression engine (linear time, else the host's re in bounded time).
bool contains_literal(PyObject* s, PyObject* pat) {
    int r = PyUnicode_Contains(s, pat);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

int64_t count_literal(PyObject* s, PyObject* pat) {
    Py_ssize_t r = PyUnicode_Count(s, pat, 0, PY_SSIZE_T_MAX);
    if (r < 0) throw py::error_already_set();
    return r;
}

// The regular-expression work of a pattern, or none for a literal one.
std::optional<tc::ReWork> regex_work(py::handle pat, tc::ReOp op) {
    text::check_pattern(pat);
    if (text::is_literal_pattern(pat)) return std::nullopt;
    tc::ReWork w;
    w.pattern = py::reinterpret_borrow<py::object>(pat);
    w.op = op;
    return w;
}

int64_t regex_one(const tc::ReWork& w, PyObject* s, rx::Budget& budget) {
    std::vector<int64_t> nums;
    rx::run(w, {s}, &nums, nullptr, budget);
    return nums[0];
}
int64_t regex_one(const tc::ReWork& w, PyObject* s) {
    rx::Budget budget(w.pattern);
    return regex_one(w, s, budget);
}

// The engine over every text of a column that the text machinery reads (a
// categorical column's values: each category is one object, matched once),
// the results put in place as the machinery builds them, within `budget`;
// none for other columns.
std::optional<py::object> regex_column(const std::optional<text::TextColumn>& c, Kind kind, const tc::ReWork& w,
                                       rx::Budget& budget) {
    if (!c) return std::nullopt;
    if (auto d = rx::direct(w, budget)) {
        text::Mapper m(*c, kind);
        return m.run(
            [&](PyObject* v) -> Elem {
                budget.row(static_cast<size_t>(tc::chars(v).length));
                if (kind == Kind::TEXT) return text::text_elem(rx::direct_text(*d, v));
                return text::num_elem(rx::direct_number(*d, v));
            });
    }
    // Equal texts are often one object (pandas' readers share them): each
    // object is matched once.
    constexpr size_t kSlots = 1024;
    PyObject* seen[kSlots] = {};
    size_t seen_at[kSlots] = {};
    rx::HeldTexts texts;
    std::vector<PyObject*> elems;
    std::vector<size_t> which;
    elems.reserve(c->n);
    which.reserve(c->n);
    for (size_t i = 0; i < c->n; ++i) {
        if (i + text::kAhead < c->n) text::prefetch_text(c->at(i + text::kAhead));
        PyObject* v = c->at(i);
        if (!PyUnicode_Check(v)) continue;
        const size_t slot = (reinterpret_cast<uintptr_t>(v) >> 4) & (kSlots - 1);
        if (seen[slot] != v) {
            seen[slot] = v;
            seen_at[slot] = texts.size();
            texts.add(v);
        }
        elems.push_back(v);
        which.push_back(seen_at[slot]);
    }
    std::vector<int64_t> nums;
    std::vector<py::object> objs;
    rx::run(w, texts.texts(), kind == Kind::TEXT ? nullptr : &nums, kind == Kind::TEXT ? &objs : nullptr, budget);
    // The machinery asks for the texts in column order (skipping repeats it
    // remembers itself): the next element holding the same object is this one.
    size_t k = 0;
    text::Mapper m(*c, kind);
    return m.run(
        [&](PyObject* v) -> Elem {
            while (k < elems.size() && elems[k] != v) ++k;
            if (k == elems.size()) tc::raise(PyExc_RuntimeError, "text column changed while it was matched");
            const size_t u = which[k++];
            if (kind == Kind::TEXT) return text::text_elem(Py_NewRef(objs[u].ptr()));
            return text::num_elem(nums[u]);
        });
}

// The frame library's own regular-expression work on a column the engine does
// not read, in bounded time: on the main thread under the timer; elsewhere
// the host's `re` first does the same work on the column's texts in bounded
// time (a child interpreter), so a pattern that would run too long is refused
// before the library starts it.
template <class F>
py::object bounded_accessor(py::handle column, const tc::ReWork& w, rx::Budget& budget, F&& fn) {
    budget.check();
    const double seconds = budget.seconds_left();
    tc::RegexDeadline deadline(w.pattern, seconds);
    if (deadline.armed()) {
        try {
            return fn();
        } catch (py::error_already_set& e) {
            deadline.rethrow(e);
        }
    }
    py::list texts;
    py::object values = is_pandas_series(column) ? tc::attr(column, "astype")("object")
                                                 : py::reinterpret_borrow<py::object>(column);
    for (py::handle v : values) {
        if (PyUnicode_Check(v.ptr())) texts.append(v);
    }
    if (py::len(texts)) tc::run_re_bounded(w, texts, seconds);
    return fn();
}

py::object trv_contains(const Call& c) {
    if (auto r = text::args_not_text(c.v[0], [] { return py::bool_(false); })) return *r;
    auto w = regex_work(c.v[1], tc::ReOp::SEARCH);
    if (!w) return py::bool_(contains_literal(c.v[0], c.v[1]));
    return py::bool_(regex_one(*w, c.v[0]) != 0);
}
py::object trv_countt(const Call& c) {
    if (auto r = text::args_not_text(c.v[0], [] { return py::int_(0); })) return *r;
    auto w = regex_work(c.v[1], tc::ReOp::COUNT);
    if (!w) return py::int_(count_literal(c.v[0], c.v[1]));
    return py::int_(regex_one(*w, c.v[0]));
}

py::object trv_contains_fast(const Call& c) {
    PyObject* pat = c.v[3];
    auto w = regex_work(pat, tc::ReOp::SEARCH);
    std::optional<rx::Budget> budget;  // the call's time bound, from before the pattern is compiled
    if (w) {
        budget.emplace(pat);
        re_compile(pat);
    }
    py::object column = text::string_column(c.v[0], c.v[1], c.v[2]);
    if (w) {
        if (auto r = regex_column(text::column_texts(column), Kind::BOOL, *w, *budget)) return *r;
    } else {
        auto r = text::map_column(
            column, Kind::BOOL, [&](PyObject* s) { return text::num_elem(contains_literal(s, pat)); });
        if (r) return *r;
    }
    if (!w) return text::accessor(column, "contains", {pat});
    return bounded_accessor(column, *w, *budget, [&] { return text::accessor(column, "contains", {pat}); });
}
py::object trv_countt_fast(const Call& c) {
    PyObject* pat = c.v[3];
    auto w = regex_work(pat, tc::ReOp::COUNT);
    std::optional<rx::Budget> budget;  // the call's time bound, from before the pattern is compiled
    if (w) {
        budget.emplace(pat);
        re_compile(pat);
    }
    py::object column = text::string_column(c.v[0], c.v[1], c.v[2]);
    if (w) {
        if (auto r = regex_column(text::column_texts(column), Kind::INT, *w, *budget)) return *r;
    } else {
        auto r = text::map_column(
            column, Kind::INT, [&](PyObject* s) { return text::num_elem(count_literal(s, pat)); });
        if (r) return *r;
    }
    if (!w) return text::accessor(column, "count", {pat});
    return bounded_accessor(column, *w, *budget, [&] { return text::accessor(column, "count", {pat}); });
}

bool tailmatch(PyObject* s, PyObject* pat, int direction, const char* method) {
    if (PyUnicode_Check(pat)) {
        Py_ssize_t r = PyUnicode_Tailmatch(s, pat, 0, PY_SSIZE_T_MAX, direction);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    PyObject* r = text::call_method(tc::interned(method), s, {pat});
    if (!r) throw py::error_already_set();
    const bool out = r == Py_True;
    Py_DECREF(r);
    return out;
}

py::object trv_startswith(const Call& c) {
    if (auto r = text::args_not_text(c.v[0], [] { return py::bool_(false); })) return *r;
    return py::bool_(tailmatch(c.v[0], c.v[1], -1, "startswith"));
}
py::object trv_endswith(const Call& c) {
    if (auto r = text::args_not_text(c.v[0], [] { return py::bool_(false); })) return *r;
    return py::bool_(tailmatch(c.v[0], c.v[1], 1, "endswith"));
}

py::object tail_fast(const Call& c, int direction, const char* method) {
    PyObject* pat = c.v[3];
    py::object probe = py::str("");
    tailmatch(probe.ptr(), pat, direction, method);  // the host's own test of the pattern
    py::object column = text::string_column(c.v[0], c.v[1], c.v[2]);
    auto r = text::map_column(column, Kind::BOOL,
                              [&](PyObject* s) { return text::num_elem(tailmatch(s, pat, direction, method)); });
    return r ? *r : text::accessor(column, method, {pat});
}
py::object trv_startswith_fast(const Call& c) { return tail_fast(c, -1, "startswith"); }
py::object trv_endswith_fast(const Call& c) { return tail_fast(c, 1, "endswith"); }

// ---- replacing ------------------------------------------------------------------
py::object trv_replace(const Call& c) {
    py::int_ one(1);
    py::object a = checked(PyNumber_Subtract(c.v[1], one.ptr()));
    py::object b = checked(PyNumber_Add(a.ptr(), c.v[2]));
    // a slice bound outside int64 is the host's overflow error (a slice would
    // clip it silently)
    for (PyObject* bound : {a.ptr(), b.ptr()}) {
        if (PyLong_Check(bound) && PyLong_AsLongLong(bound) == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    py::object head_slice = checked(PySlice_New(Py_None, a.ptr(), Py_None));
    py::object tail_slice = checked(PySlice_New(b.ptr(), Py_None, Py_None));
    py::object head = checked(PyObject_GetItem(c.v[0], head_slice.ptr()));
    py::object tail = checked(PyObject_GetItem(c.v[0], tail_slice.ptr()));
    bounds::check_text_length(static_cast<double>(tc::chars(head).length) +
                                  static_cast<double>(tc::chars(c.v[3]).length) +
                                  static_cast<double>(tc::chars(tail).length),
                              "REPLACE");
    py::object hm = checked(PyUnicode_Concat(head.ptr(), c.v[3]));
    return checked(PyUnicode_Concat(hm.ptr(), tail.ptr()));
}

py::object trv_substitute(const Call& c) {
    PyObject *t = c.v[0], *old = c.v[1], *repl = c.v[2];
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(c.v[3], &overflow);
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) k = overflow > 0 ? LLONG_MAX : -1;
    if (k == 0 && !overflow) {
        // every occurrence (the empty text occurs before each character and
        // at the end): the result's length is known before it is built
        const Py_ssize_t grow = tc::chars(repl).length - tc::chars(old).length;
        if (grow > 0) {
            const Py_ssize_t found = PyUnicode_Count(t, old, 0, PY_SSIZE_T_MAX);
            if (found < 0) throw py::error_already_set();
            bounds::check_text_length(
                static_cast<double>(tc::chars(t).length) + static_cast<double>(found) * static_cast<double>(grow),
                "SUBSTITUTE");
        }
        return checked(PyUnicode_Replace(t, old, repl, -1));
    }
    if (k < 0) return py::reinterpret_borrow<py::object>(t);
    Py_ssize_t pos = -1;
    for (long long i = 0; i < k; ++i) {
        pos = find_in(t, old, pos + 1, PY_SSIZE_T_MAX);
        if (pos < 0) return py::reinterpret_borrow<py::object>(t);
    }
    bounds::check_text_length(static_cast<double>(tc::chars(t).length) -
                                  static_cast<double>(tc::chars(old).length) +
                                  static_cast<double>(tc::chars(repl).length),
                              "SUBSTITUTE");
    py::object head = checked(PyUnicode_Substring(t, 0, pos));
    py::object tail = checked(PyUnicode_Substring(t, pos + tc::chars(old).length, tc::chars(t).length));
    py::object hm = checked(PyUnicode_Concat(head.ptr(), repl));
    return checked(PyUnicode_Concat(hm.ptr(), tail.ptr()));
}

// How many matches to replace: -1 every one (None or a negative count).
Py_ssize_t replace_count(PyObject* max_count) {
    if (max_count == Py_None) return -1;
    Py_ssize_t k = PyNumber_AsSsize_t(max_count, PyExc_OverflowError);
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    return k < 0 ? -1 : k;
}

struct Replacer {
    PyObject* old;
    PyObject* repl;
    Py_ssize_t count;
    std::optional<tc::ReWork> work;  // none: literal pattern and replacement
    mutable std::optional<rx::Budget> budget;  // with `work`: the call's time bound, from before the compile
    // What a match takes and gives, for the text bound: the fewest and the
    // most characters a match takes, the replacement's own characters and its
    // group references. Without references a match of k characters adds
    // `literal` - k; with r of them it adds at most `literal` + (r - 1) k.
    // A regular expression starts from what holds for any pattern (a match
    // may be empty or take the whole text, every character of the template
    // is its own, every backslash a reference); the host's parse of the
    // pattern and template narrows it down when a long text needs it.
    mutable double min_width = 0, max_width = std::numeric_limits<double>::infinity(), literal = 0, refs = 0;
    mutable bool parsed = false;
    Replacer(PyObject* o, PyObject* r, PyObject* max_count) : old(o), repl(r), count(replace_count(max_count)) {
        text::check_pattern(o);
        bool literal_text = text::is_literal_pattern(o) && PyUnicode_Check(r) &&
                            PyUnicode_FindChar(r, '\\', 0, tc::chars(r).length, 1) == -1;
        if (!literal_text) {
            budget.emplace(o);
            re_compile(o);
            work.emplace();
            work->pattern = py::reinterpret_borrow<py::object>(o);
            work->op = tc::ReOp::SUB;
            work->repl = py::reinterpret_borrow<py::object>(r);
            work->count = count < 0 ? 0 : count;
        }
        if (!PyUnicode_Check(o) || !PyUnicode_Check(r)) return;
        const Py_ssize_t rn = tc::chars(r).length;
        literal = static_cast<double>(rn);
        if (!work) {
            min_width = max_width = static_cast<double>(tc::chars(o).length);
            parsed = true;
            return;
        }
        for (Py_ssize_t at = 0; (at = PyUnicode_FindChar(r, '\\', at, rn, 1)) >= 0; at += 2) ++refs;
    }
    void parse() const {
        parsed = true;
        py::tuple width = tc::attr(tc::attr(tc::attr(tc::module("re"), "_parser"), "parse")(py::handle(old)),
                                   "getwidth")();
        min_width = py::cast<double>(width[0]);
        max_width = py::cast<double>(width[1]);
        py::object tpl = rx::parsed_template(old, 0, repl);
        if (!tpl) return;
        refs = static_cast<double>(py::len(tpl[py::int_(0)]));
        literal = 0;
        for (py::handle piece : py::reinterpret_borrow<py::list>(tpl[py::int_(1)])) {
            if (!piece.is_none()) literal += static_cast<double>(tc::chars(piece).length);
        }
    }
    // The longest result `m` matches in a text of `len` characters can give.
    double longest(double len, double m) const {
        const double grow = literal - (refs == 0 ? min_width : 0);
        double most = len + m * grow;
        if (refs > 1) most += (refs - 1) * std::min(len, m * max_width);
        return most;
    }
    // The most matches a text of `len` characters holds (a pattern that can
    // match the empty text matches at most twice per character, an empty
    // match after each non-empty one, and once at the end).
    double most_matches(double len) const {
        double places = min_width > 0 ? std::floor(len / min_width) : work ? 2 * len + 1 : len + 1;
        return count > 0 ? std::min(places, static_cast<double>(count)) : places;
    }
    // A result over the text bound is refused before it is built: first
    // from the most matches the text can hold; when that passes the bound,
    // from the matches the text does hold, counted by the same engine.
    void check_size(PyObject* s) const {
        if (count == 0 || !PyUnicode_Check(repl) || !PyUnicode_Check(s)) return;
        const double len = static_cast<double>(tc::chars(s).length);
        if (longest(len, most_matches(len)) <= bounds::kMaxChars) return;
        if (!parsed) {
            parse();
            if (longest(len, most_matches(len)) <= bounds::kMaxChars) return;
        }
        double found;
        if (!work) {
            found = static_cast<double>(count_literal(s, old));
        } else {
            tc::ReWork counting = *work;
            counting.op = tc::ReOp::COUNT;
            found = static_cast<double>(regex_one(counting, s, *budget));
        }
        if (count > 0) found = std::min(found, static_cast<double>(count));
        if (longest(len, found) > bounds::kMaxChars) {
            tc::raise(PyExc_ValueError, "Replacement result longer than 100000000 characters");
        }
    }
    py::object one(PyObject* s) const {
        if (count == 0) return checked(PyUnicode_Substring(s, 0, tc::chars(s).length));
        check_size(s);
        if (!work) return checked(PyUnicode_Replace(s, old, repl, count));
        std::vector<py::object> objs;
        rx::run(*work, {s}, nullptr, &objs, *budget);
        return objs[0];
    }
};

py::object trv_replace2(const Call& c) {
    Replacer r(c.v[1], c.v[2], c.v[3]);
    return r.one(c.v[0]);
}
py::object trv_substitute2(const Call& c) {
    Replacer r(c.v[1], c.v[2], Py_None);
    return r.one(c.v[0]);
}

py::object trv_replace2_fast(const Call& c) {
    Replacer rep(c.v[3], c.v[4], c.v[5]);
    py::object column = text::string_column(c.v[0], c.v[1], c.v[2]);
    // the accessor gives a categorical column the results of its values
    if (py::object objects = text::categorical_values(column)) column = objects;
    if (rep.count != 0 && rep.work) {
        auto cols = text::column_texts(column);
        for (size_t i = 0; cols && i < cols->n; ++i) {
            if (PyUnicode_Check(cols->at(i))) rep.check_size(cols->at(i));
        }
        if (auto r = regex_column(cols, Kind::TEXT, *rep.work, *rep.budget)) return *r;
    } else {
        auto r = text::map_column(column, Kind::TEXT, [&](PyObject* s) { return text::text_elem(rep.one(s).release().ptr()); });
        if (r) return *r;
    }
    auto replace = [&]() -> py::object {
        if (rep.count == 0) return column.attr("copy")();
        return tc::attr(tc::attr(column, "str"), "replace")(py::handle(c.v[3]), py::handle(c.v[4]),
                                                           py::arg("n") = rep.count, py::arg("regex") = true);
    };
    if (!rep.work || rep.count == 0) return replace();
    return bounded_accessor(column, *rep.work, *rep.budget, replace);
}
py::object trv_substitute2_fast(const Call& c) {
    return call(own("trv_replace2_fast"), {c.v[0], c.v[1], c.v[2], c.v[3], c.v[4]});
}

}  // namespace

void add_text_find_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_find", trv_find}, {"trv_find_fast", trv_find_fast}, {"trv_find2", trv_find2},
        {"trv_find2_fast", trv_find2_fast}, {"trv_search", trv_search}, {"trv_search_fast", trv_search_fast},
        {"trv_search2", trv_search2}, {"trv_search2_fast", trv_search2_fast}, {"trv_exact", trv_exact},
        {"trv_exact_fast", trv_exact_fast},
        {"trv_contains", trv_contains}, {"trv_contains_fast", trv_contains_fast}, {"trv_countt", trv_countt},
        {"trv_countt_fast", trv_countt_fast}, {"trv_startswith", trv_startswith},
        {"trv_startswith_fast", trv_startswith_fast}, {"trv_endswith", trv_endswith},
        {"trv_endswith_fast", trv_endswith_fast},
        {"trv_replace", trv_replace}, {"trv_substitute", trv_substitute}, {"trv_replace2", trv_replace2},
        {"trv_replace2_fast", trv_replace2_fast}, {"trv_substitute2", trv_substitute2},
        {"trv_substitute2_fast", trv_substitute2_fast},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
