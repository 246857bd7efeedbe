// The formula-function library: the catalogue of formula functions, the
// callable objects that carry them, the column helpers and the bodies.
#pragma once

#include "common.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tablecraft2 {

// ---- the catalogue -------------------------------------------------------------
// One parameter cell of a row: label with its "!" / "*" prefix, type text, help.
struct ParamCell {
    const char* label;
    const char* type;
    const char* help;
};

// A registered form of a row: its name, its parameter list as Python writes it
// ("n, b=10", "engine, row_count, *col") and its declared types
// ("n:Union[int, float];return:int"). An empty form: the row has none.
struct Form {
    const char* name = nullptr;
    const char* params = nullptr;
    const char* decl = nullptr;
};

// What a formula function's value is made of: its arguments (a function with
// parameters that says nothing else), nothing at all (a constant of the step:
// PI, TRUE, NA, NOW), or each row's own draw or place (RAND, RANDBETWEEN,
// CREATE_INDICES), which is never a constant of a formula. A function without
// parameters says which it is; one that says nothing is taken as each row's
// own (never worked out once for all rows).
enum class ValueOf : unsigned char { unsaid, arguments, step_constant, each_row };

struct CatalogueRow {
    const char* name;
    const char* description;
    const char* example;
    const char* help_url;
    const char* keywords;
    std::vector<ParamCell> params;
    const char* return_type;
    Form per_row;
    Form fast;
    ValueOf value_of = ValueOf::unsaid;
};

// A row's value as a formula takes it: whether it is each row's own (see ValueOf).
inline bool each_rows_own(const CatalogueRow& r) {
    return r.value_of == ValueOf::each_row || (r.value_of == ValueOf::unsaid && r.params.empty());
}

// The rows of each category, in catalogue order.
std::vector<CatalogueRow> math_rows();
std::vector<CatalogueRow> text_rows();
std::vector<CatalogueRow> logic_rows();
std::vector<CatalogueRow> datetime_rows();
std::vector<CatalogueRow> statistics_rows();

// ---- formula function objects ------------------------------------------------------
// What a body receives: the bound named parameters in declaration order
// (defaults filled in), then the variable-length tail.
struct Call {
    PyObject* const* v;
    PyObject* const* rest;
    size_t nrest;
};
using Body = py::object (*)(const Call&);

struct BodyEntry {
    const char* name;
    Body body;
};

// A callable with the host's function attributes (__defaults__,
// __kwdefaults__, __annotations__, __signature__) and the host's binding rules,
// its binding errors worded as a compiled extension words them ("f() takes
// exactly 1 positional argument (2 given)"), declared "int" / "str" parameters
// checked for their exact type. `annotations` maps parameter names (and
// "return") to annotation objects.
// `takes`: for a vectorised form, its catalogue row's parameters (after the
// engine and the row count, in order; a "*" one takes the rest).
py::object make_formula_function(const std::string& qualname, const std::string& name, const char* params,
                                 const std::vector<std::pair<std::string, std::string>>& decl,
                                 py::dict annotations, Body body, const std::vector<ParamCell>* takes = nullptr);

// ---- load-time registration ---------------------------------------------------------
void register_imports(py::module_& m);  // datetime, pd, TRVEng, AllEngineTypes, typing names
void register_library(py::module_& m);  // TableCraftC2

// Bodies by function name, per topic file.
void add_helper_bodies(std::vector<BodyEntry>& out);
void add_trig_bodies(std::vector<BodyEntry>& out);
void add_arith_bodies(std::vector<BodyEntry>& out);
void add_rounding_bodies(std::vector<BodyEntry>& out);
void add_aggregate_bodies(std::vector<BodyEntry>& out);
void add_number_bodies(std::vector<BodyEntry>& out);
void add_text_bodies(std::vector<BodyEntry>& out);
void add_logic_bodies(std::vector<BodyEntry>& out);
void add_datetime_bodies(std::vector<BodyEntry>& out);
void add_statistics_bodies(std::vector<BodyEntry>& out);

// ---- shared helpers of the bodies -------------------------------------------------
// The array module for one column / for two columns (cupy only for GPU
// columns, numpy when cupy cannot be imported).
py::object array_module(py::handle col);
py::object array_module2(py::handle col1, py::handle col2);
py::object numpy();
py::object pandas();
// numpy's two-operand ufunc `f` (power, hypot) of the floats x and y, as a
// float, with numpy's reports off (a value outside the domain, an overflow:
// numpy's NaN or inf, as its loop gives them in a column).
double numpy_of_floats(PyObject* f, double x, double y);
// `module`.`name` of the standard library, imported now.
py::object stdlib(const char* module, const char* name);
// A function or constant of the math, builtins or statistics library,
// resolved once at load (borrowed). Call-time statics take them from here, so
// their first use never runs Python code under a static guard.
PyObject* stdlib_fn(const char* module, const char* name);
void preload_stdlib();
#define TC_STD(var, module, name) static PyObject* const var = ::tablecraft2::stdlib_fn(module, name)
// A new reference from the C API, or the pending error raised.
inline py::object checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
// Calls f(args...) through vectorcall.
py::object call(py::handle f, std::initializer_list<PyObject*> args);
// A pandas Series over a numpy array, with the index and name of `like`.
py::object series_like(py::handle array, py::handle like);
// pandas.Series(values, index=index, name=name, copy=False); numbers and
// booleans in a numpy array and pandas' nullable arrays (which that
// constructor takes as they are) go straight into the Series' block, as
// pandas builds its own results.
py::object make_series(py::handle values, py::handle index, py::handle name);
// The values of a pandas column as the per-row road hands them to a formula
// (the column's tolist(): host numbers, the storage's own missing value, a
// list cell as a list), in a one-dimensional object array. A column of numpy
// values gives its objects as they are (their tolist() is those values).
py::object row_values(py::handle col);
// The per-row form `row_form` applied to every row of arguments of which the
// pandas columns give each row its value (the one the per-row road hands it)
// and the others are the same in every row: its results, the per-row form's
// errors and missing values included, as a column under the first column's
// index, in pandas' dtype for them (integers beside missing values: Int64).
py::object each_row(const char* row_form, const std::vector<PyObject*>& args);
// The same with `form` called on each row's arguments (a pointer to them and
// their count) in place of a per-row form; with `objects`, the results as the
// objects they are (an integer beside a float stays that integer).
py::object each_row(const std::vector<PyObject*>& args, const std::function<py::object(PyObject* const*, size_t)>& form,
                    bool objects = false);
// An Arrow dictionary column of texts as a column of its texts (pandas' text
// accessor takes no dictionary); none for anything else.
py::object arrow_dictionary_texts(py::handle col);
// Whether `v` is pandas' NaT or numpy's NaT of either kind (a date-time or a
// duration): the missing value of dates and times. Raises nothing, and keeps
// a pending error as it is.
bool is_nat(PyObject* v);

// An Arrow column of flags as pandas' nullable flags (values and missing cells
// as they are, labels, name, attrs and flags kept); none for anything else.
py::object arrow_flags(py::handle col);
// Whether `v` is a pandas Series (exactly, not a subclass check of other engines).
bool is_pandas_series(py::handle v);
// The one host value of a constant the vectorised road holds in numpy's
// forms (a 0-d array, or a numpy number such as a 0-d array's arithmetic
// gives) of numbers, flags, texts or objects, as each row's road has it; none
// for anything else (a moment keeps its numpy form, whose host value would be
// a count of units).
py::object host_constant(py::handle v);
// The text a number or truth value given as a constant where a function takes
// a text is: the host's text of the value (numpy's numbers and flags as the
// host values they are; 2.5 is '2.5', 1e20 '1e+20', True 'True'); none for
// anything else (a text, a missing value, a column, a date), which is taken as
// it is.
py::object constant_text(py::handle v);
// Marks a formula's syntax tree in place: each argument given to a text
// parameter of a form (the catalogue's parameters of type Text) that is a
// constant of the formula (it reads no column and calls no function whose
// value is each row's own: RAND, RANDBETWEEN, CREATE_INDICES) is handed on as
// its text: a literal number or truth value is made its text, any other
// constant is called through TableCraftC2._constant_text. On the vectorised
// road (`vectorised`, before its keywords are made the vectorised forms'
// names) such a constant is worked out by the per-row forms, as each row's
// road works it out: one value, never a column of it.
void mark_constant_texts(py::handle tree, bool vectorised);
// Whether `v`, given for every row, is a missing value: None, pandas' NA, a
// float NaN (a numpy number or a 0-d array of one included), NaT or a Decimal NaN.
bool is_missing_constant(PyObject* v);
// Whether `v` is exactly a pandas Series / a numpy array (no subclass) /
// one of pandas' nullable arrays of numbers and booleans (IntegerArray,
// FloatingArray, BooleanArray).
bool is_exact_series(py::handle v);
bool is_exact_ndarray(py::handle v);
bool is_masked_array(py::handle v);
// obj.<name> (an interned name); none when obj has no such attribute.
py::object attr_if_any(py::handle obj, const char* name);
// For a pandas dtype that is pyarrow's string or large_string type
// (ArrowDtype), the width of its offsets (32 or 64); 0 for any other dtype.
int arrow_text_offsets(py::handle dtype);
// The get_column registered at load (borrowed, lives as long as the class):
// while TableCraftC2.get_column is still this one, an aggregate may take a
// number literal as the constant column get_column would build from it.
extern PyObject* g_get_column;
// TableCraftC2.<name> of this module, looked up at call time.
py::object own(const char* name);

// ---- work on several threads ---------------------------------------------------
// How many parts `n` rows are cut into: one per `min_rows` rows, at most one
// per hardware thread and at most 8.
inline unsigned part_count(size_t n, size_t min_rows) {
    const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    return static_cast<unsigned>(std::min<size_t>(cores, std::max<size_t>(1, n / min_rows)));
}
// Starts a thread running fn; false when the system cannot start one (the
// caller then does that work itself).
using tc::start_helper;

// Runs fn(part, begin, end) on the `parts` even pieces of [0, n), the first on
// the calling thread and each other on a thread of its own (on the calling
// thread too when no thread can be started for it); the first exception of a
// part is raised once all have ended. The parts must not touch the
// interpreter (the caller may hold the GIL throughout, which keeps every
// object they read alive and unchanged).
template <class F>
void in_parts(size_t n, unsigned parts, F&& fn) {
    std::vector<std::exception_ptr> errors(parts);
    auto part = [&](unsigned k) {
        try {
            fn(k, n * k / parts, n * (k + 1) / parts);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(parts);
    std::vector<unsigned> left;  // parts no thread could be started for
    for (unsigned k = 1; k < parts; ++k) {
        if (!start_helper(helpers, [&part, k] { part(k); })) left.push_back(k);
    }
    part(0);
    for (unsigned k : left) part(k);
    for (auto& t : helpers) t.join();
    for (auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// How many helper threads `in_order` gives `n` rows: one per `min_rows` rows,
// at most one per hardware thread but the caller's and at most 8; none for
// fewer than twice `min_rows` rows or on a single hardware thread.
inline unsigned helper_count(size_t n, size_t min_rows) {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores <= 1 || n < 2 * min_rows) return 0;
    return static_cast<unsigned>(std::min<size_t>({cores - 1u, 8u, n / min_rows}));
}

// Rows [0, n) in chunks of `chunk` rows, made by produce(worker, begin, end)
// and handed in row order to consume(worker, begin, end) on the calling
// thread, `worker` naming who made the chunk: helper threads 0 .. helpers-1
// take the chunks in turn from a shared count, each its chunks in row order;
// the calling thread (worker `helpers`) makes a chunk itself when its turn to
// consume it comes and no helper has taken it yet, so that it never waits for
// a helper that has not started or is held up, only for a chunk a helper is
// making. produce returns whether it made the chunk: on a helper thread it
// may give it back (false), and that helper ends, leaving the chunk to the
// calling thread, where produce makes it (returns true) or throws. No
// helpers: both run on the calling thread (worker 0), chunk by chunk. An
// exception of a helper is raised on the calling thread; one of consume or of
// the calling thread's produce stops the helpers (after the chunk each is at). produce must not touch the interpreter; the caller holds
// the GIL throughout, and consume must not let it go while helpers run (no
// Python code), so every object the helpers read stays alive and unchanged.
template <class P, class C>
void in_order(size_t n, size_t chunk, unsigned helpers, P&& produce, C&& consume) {
    const size_t chunks = (n + chunk - 1) / chunk;
    if (helpers == 0) {
        for (size_t c = 0; c < chunks; ++c) {
            const size_t begin = c * chunk, end = std::min(n, begin + chunk);
            produce(0u, begin, end);
            consume(0u, begin, end);
        }
        return;
    }
    // A chunk's state: free, taken by a worker, made, or failed; `owner` is
    // written by the worker that took it before it publishes made or failed.
    enum : unsigned { kFree = 0, kTaken = 1, kMade = 2, kFailed = 3 };
    std::unique_ptr<std::atomic<unsigned>[]> state(new std::atomic<unsigned>[chunks]);
    std::unique_ptr<unsigned[]> owner(new unsigned[chunks]);
    for (size_t c = 0; c < chunks; ++c) state[c].store(kFree, std::memory_order_relaxed);
    std::vector<std::exception_ptr> errors(helpers);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    auto take = [&](size_t c) {
        unsigned expected = kFree;
        return state[c].compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel);
    };
    struct Crew {
        std::vector<std::thread> threads;
        std::atomic<bool>& stop;
        ~Crew() {
            stop.store(true, std::memory_order_relaxed);
            for (auto& t : threads) t.join();
        }
    } crew{{}, stop};
    crew.threads.reserve(helpers);
    // (a helper no thread can be started for leaves its chunks to the others)
    for (unsigned h = 0; h < helpers; ++h) {
        start_helper(crew.threads, [&, h] {
            for (;;) {
                const size_t c = next.fetch_add(1, std::memory_order_relaxed);
                if (c >= chunks || stop.load(std::memory_order_relaxed)) return;
                if (!take(c)) continue;
                owner[c] = h;
                bool made;
                try {
                    made = produce(h, c * chunk, std::min(n, c * chunk + chunk));
                } catch (abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    errors[h] = std::current_exception();
                    state[c].store(kFailed, std::memory_order_release);
                    return;
                }
                if (!made) {  // given back: the calling thread makes it
                    state[c].store(kFree, std::memory_order_release);
                    return;
                }
                state[c].store(kMade, std::memory_order_release);
            }
        });
    }
    for (size_t c = 0; c < chunks; ++c) {
        const size_t begin = c * chunk, end = std::min(n, begin + chunk);
        for (;;) {
            if (take(c)) {
                produce(helpers, begin, end);
                consume(helpers, begin, end);
                break;
            }
            unsigned s;
            for (unsigned spins = 0; (s = state[c].load(std::memory_order_acquire)) == kTaken; ++spins) {
                if (spins > 100) std::this_thread::yield();
            }
            if (s == kFailed) std::rethrow_exception(errors[owner[c]]);
            if (s == kMade) {
                consume(owner[c], begin, end);
                break;
            }
            // (given back by its helper: free again)
        }
    }
}

// The named parameters of a form's parameter list ("text, n=1, *rest"): each
// name without its default; `varargs` is set where a *args tail follows.
std::vector<std::string> split_params(const char* text, bool* varargs);

}  // namespace tablecraft2
