// Formula step evaluation: the rewritten formula is compiled once and
// evaluated either once over the whole frame (vectorised form) or once per
// row, in namespaces that hold no built-in names: only TableCraftC2 and the
// frame or the row.
//
// Vectorised on pandas, the formula runs over a shallow copy of the frame
// whose rows are labelled 0..n-1 and its column result goes back by position,
// so a constant spread by a formula function never misaligns with a frame
// whose index is not 0..n-1 (after a filter, for instance). A formula whose
// `and`, `or`, `not`, if-else, `in` or `is` meets a column takes the row road
// as a whole: a column has no one truth value, identity or membership.
//
// Per row on pandas, a row driver takes each referenced column once as its
// Python values, evaluates the compiled formula for each row with one small
// mapping of those values and builds the result column once: no pandas row is
// made. Dask partitions and Spark batches are pandas frames, on which the
// formula step runs as on pandas; the other engines (and formulas that number
// the whole frame's rows) use their own row-wise apply with a row function.
#include "formula.hpp"
#include "categories.hpp"
#include "objectkinds.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace tablecraft {
namespace {

py::object conditions_checked_when_run(py::handle tree);


// The formula's globals: built-ins reduced to the import hook alone. The
// whitelist already refuses every name but df, _trv_row and TableCraftC2, so
// a formula reaches none of them; the hook is there for the library code that
// the formula functions run in this frame (an import from native code looks
// the hook up in the calling frame's built-ins).
py::dict builtins_for_formulas() {
    py::dict b;
    b["__import__"] = py::module_::import("builtins").attr("__import__");
    return b;
}

py::dict empty_globals() {
    py::dict g;
    g["__builtins__"] = builtins_for_formulas();
    return g;
}

// The `_trv_const` each row's road reads its constants from (None where it has none: the name is not there).
py::object constants_of(py::handle codes, py::handle step) {
    if (!codes || py::len(codes) == 0) return py::none();
    return constant_values(codes, step);
}

// The step's values of the functions whose value is a constant of the step
// (see step_values), put into a namespace the formula's code runs in; none
// where the formula reads none.
void put_step_values(py::dict& names, py::handle step) {
    if (step && !step.is_none()) names[kStepValues] = step;
}

py::object eval_code(py::handle code, py::handle globals, py::handle locals) {
    PyObject* r = PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The row function given to the engines' row-wise apply. It is a plain Python
// function (so Dask and Spark can ship it to their workers) of one parameter
// `_trv_row` that evaluates the compiled formula in the row namespace, with
// the row's cells as plain Python values (a numpy integer becomes an int), as
// the pandas row driver hands them.
py::object row_function(py::handle code, py::handle constants, py::handle step) {
    static py::object* maker = [] {
        py::dict ns;
        ns["__name__"] = "_trv_formula_rows";
        ns["__builtins__"] = py::module_::import("builtins");
        ns["_trv_eval"] = py::module_::import("builtins").attr("eval");
        ns["_trv_import"] = py::module_::import("builtins").attr("__import__");
        py::module_::import("builtins").attr("exec")(R"(
def _trv_make_row_function(code, lib, constants, step, step_name):
    def _trv_row_function(_trv_row):
        cells = _trv_row.to_dict() if hasattr(_trv_row, "to_dict") else _trv_row
        names = {"TableCraftC2": lib, "_trv_row": cells}
        if constants is not None:
            names["_trv_const"] = constants
        if step is not None:
            names[step_name] = step
        return _trv_eval(code, {"__builtins__": {"__import__": _trv_import}}, names)
    return _trv_row_function
)", ns);
        return new py::object(ns["_trv_make_row_function"]);
    }();
    return (*maker)(code, library(), constants_of(constants, step), step, kStepValues);
}

// The result column is an object array written slot by slot as the rows are
// evaluated (an object array is no container the garbage collector walks,
// unlike a list of the same values); it then gets the object conversion
// pandas applies to a list, so the Series has the dtype Series(list) gives.
struct ObjectColumn {
    py::object array;
    PyObject** slots = nullptr;

    explicit ObjectColumn(Py_ssize_t n)
        : ObjectColumn(tc::module("numpy").attr("empty")(py::int_(n), py::arg("dtype") = "object")) {}
    // The results already made, in an object array.
    explicit ObjectColumn(py::object results) : array(tc::module("numpy").attr("ascontiguousarray")(results)) {
        py::object address = array.attr("__array_interface__")["data"][py::int_(0)];
        slots = reinterpret_cast<PyObject**>(PyLong_AsVoidPtr(address.ptr()));
        if (!slots && PyErr_Occurred()) throw py::error_already_set();
    }
    // Takes the reference.
    void put(Py_ssize_t i, PyObject* value) { Py_XSETREF(slots[i], value); }

    // `joined`: the column is one part of a larger one that others join as
    // pandas concatenates them (a Dask partition's). Numbers keep the storage
    // pandas gives them (int64, uint64, float64, complex), whose join is
    // pandas' own promotion of the whole column's numbers, and so do pandas'
    // own instants and durations (Timestamps, Timedeltas, beside missing
    // values), which a join gives back as they are; every other kind (flags,
    // the host's datetimes, dates and durations...) stays each row's own
    // objects, so that the join changes no value whatever the other parts
    // hold (flags beside integers stay flags, datetimes beside a gap stay
    // datetimes), as the whole frame's column holds them where its rows are of
    // several kinds.
    py::object series(py::handle index, bool joined = false) {
        py::object pd = tc::module("pandas");
        py::object values = array;
        try {
            values = py::module_::import("pandas.core.dtypes.cast").attr("maybe_convert_platform")(array);
        } catch (py::error_already_set&) {
            if (joined) return pd.attr("Series")(array, py::arg("index") = index, py::arg("dtype") = "object");
            values = array.attr("tolist")();  // pandas converts the list itself
        }
        const std::string kind =
            py::hasattr(values, "dtype") ? std::string(tc::utf8(py::str(tc::attr(values, "dtype").attr("kind")))) : "";
        if (kind == "f" && !tc::integers_exact_in_floats(slots, static_cast<size_t>(py::len(array)))) {
            values = array;  // integers beside missing values keep every digit
        } else if (joined && kind.find_first_of("iufc") == std::string::npos && !pandas_instants()) {
            return pd.attr("Series")(array, py::arg("index") = index, py::arg("dtype") = "object");
        }
        return pd.attr("Series")(values, py::arg("index") = index);
    }

    // Whether the values are pandas' Timestamps alone or its Timedeltas alone,
    // beside missing values (None, NaT), one of them at least: pandas holds
    // them in its own storage, from which each comes back as it was.
    bool pandas_instants() const {
        const py::object stamp = tc::lookup("pandas", "Timestamp"), duration = tc::lookup("pandas", "Timedelta"),
                         nat = tc::lookup("pandas", "NaT");
        PyObject* seen = nullptr;
        const Py_ssize_t n = py::len(array);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* v = slots[i];
            if (v == Py_None || v == nat.ptr()) continue;
            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
            if ((type != stamp.ptr() && type != duration.ptr()) || (seen && type != seen)) return false;
            seen = type;
        }
        return seen != nullptr;
    }
};

// numpy's integers and flags among a column's values (an object column holds
// them as they were put in) as host integers and flags, so each row computes
// with exact integers as in any integer column, never numpy's wrapping ones.
void as_host_numbers(py::handle values) {
    py::object np = tc::module("numpy");
    py::object integer = np.attr("integer"), flag = np.attr("bool_");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        PyObject* v = PyList_GET_ITEM(values.ptr(), i);
        if (PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v) || v == Py_None) continue;
        const int is_integer = PyObject_IsInstance(v, integer.ptr());
        const int is_flag = is_integer ? 0 : PyObject_IsInstance(v, flag.ptr());
        if (is_integer < 0 || is_flag < 0) throw py::error_already_set();
        if (!is_integer && !is_flag) continue;
        PyObject* host = is_integer ? PyNumber_Index(v) : PyBool_FromLong(PyObject_IsTrue(v));
        if (!host) throw py::error_already_set();
        PyList_SetItem(values.ptr(), i, host);
    }
}

// The row driver over a pandas frame: one result per row, as a Series under
// the frame's own index. The compiled formula becomes one function object
// whose namespace holds the built-ins, TableCraftC2 and the row mapping (an
// expression's code reads its names from that one mapping), so each row costs
// one call and no new function or frame setup beyond it.
py::object drive_rows(py::handle df, py::handle code, const std::vector<std::string>& columns, py::handle constants,
                      py::handle step, bool joined = false) {
    py::object pd = tc::module("pandas");
    py::object index = tc::attr(df, "index");
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(index));
    if (n == 0) return pd.attr("Series")(py::list(), py::arg("index") = index, py::arg("dtype") = "object");
    std::vector<py::str> keys;
    std::vector<py::list> values;
    for (const std::string& name : columns) {
        py::str key = tc::make_text(name);
        py::object col = get_item(df, key);
        py::object listed = tc::attr(col, "tolist")();
        if (!PyList_CheckExact(listed.ptr()) || PyList_GET_SIZE(listed.ptr()) != n) {
            tc::raise(PyExc_ValueError, py::str("Column {!r} does not hold one value per row").format(key));
        }
        // (numpy's object dtype: pandas' own storages hand back host values)
        if (py::getattr(col, "dtype", py::none()).equal(py::str("object"))) {
            as_host_numbers(listed);
        }
        // Interned, the key is the very object the compiled formula's
        // constant holds, so each row read matches it by identity.
        PyObject* interned = key.release().ptr();
        PyUnicode_InternInPlace(&interned);
        keys.push_back(py::reinterpret_steal<py::str>(interned));
        values.push_back(py::reinterpret_steal<py::list>(listed.release()));
    }
    py::dict row;
    py::dict names;
    names["__builtins__"] = builtins_for_formulas();
    names["TableCraftC2"] = library();
    names["_trv_row"] = row;
    if (py::object read = constants_of(constants, step); !read.is_none()) names["_trv_const"] = read;
    put_step_values(names, step);
    PyObject* made = PyFunction_New(code.ptr(), names.ptr());
    if (!made) throw py::error_already_set();
    py::object function = py::reinterpret_steal<py::object>(made);
    ObjectColumn results(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < keys.size(); ++k) {
            if (PyDict_SetItem(row.ptr(), keys[k].ptr(), PyList_GET_ITEM(values[k].ptr(), i)) != 0) {
                throw py::error_already_set();
            }
        }
        PyObject* r = PyObject_CallNoArgs(function.ptr());
        if (!r) throw py::error_already_set();
        results.put(i, r);
    }
    return results.series(index, joined);
}

// Whether a column the formula reads holds objects that the array module
// does not compute as each row does: numbers beyond the integers (floats, NaN
// among them, Decimals, fractions or flags) or a missing value (None, which
// each row refuses as a number, or pandas' NA, whose row's result is missing),
// or no value at all; or numbers (integers too) beside texts or other values,
// which each row computes with its own value's operations ('x' * 2). Such a
// frame takes the row road, whose host values are the formula's meaning. `df`
// is read by value (read_by_value: a category by its values). Integers alone
// (host and numpy's, beyond 64 bits too) keep the vectorised road, exact in
// int64 or refused, and so does a column of texts and other values without a
// number (missing values among them), which the text kernels read.
//
// `whole` (a dict, or None): the kinds of the object columns of the whole
// frame whose part `df` is (a Dask partition; name -> kinds_as_tuple), so that
// the part takes the row road where the whole column would take it, whatever
// values the part holds itself (a part of gaps alone beside texts elsewhere
// keeps the texts' road); a column the dict does not name by its own values.
bool asks_rows(const tc::ObjectKinds& k) {
    return k.others ? k.mixed() : k.numbers || k.missing || !k.integers;  // (an empty column holds no kind)
}

bool reads_number_objects(py::handle df, const std::vector<std::string>& columns, py::handle whole = py::none()) {
    if (!whole.is_none() && !PyDict_Check(whole.ptr())) {
        tc::raise(PyExc_TypeError, "The kinds of a frame's columns are a dict or None");
    }
    for (const std::string& name : columns) {
        py::str key = tc::make_text(name);
        if (!whole.is_none() && py::reinterpret_borrow<py::dict>(whole).contains(key)) {
            if (asks_rows(tc::kinds_from_tuple(py::reinterpret_borrow<py::dict>(whole)[key]))) return true;
            continue;
        }
        if (!tc::truthy(tc::attr(tc::attr(df, "columns"), "__contains__")(key))) continue;
        tc::ObjectKinds k;
        if (tc::object_column_kinds(get_item(df, key), k) && asks_rows(k)) return true;
    }
    return false;
}

// The columns the formula reads that are of objects or a category (by the
// frame's dtypes alone: a partitioned frame's values are not at hand).
py::list object_columns(py::handle df, const std::vector<std::string>& columns) {
    py::object category = tc::lookup("pandas", "CategoricalDtype");
    py::list out;
    for (const std::string& name : columns) {
        py::str key = tc::make_text(name);
        if (!tc::truthy(tc::attr(tc::attr(df, "columns"), "__contains__")(key))) continue;
        py::object dtype = py::getattr(get_item(df, key), "dtype", py::none());
        if (dtype.equal(py::str("object")) || py::isinstance(dtype, category)) out.append(key);
    }
    return out;
}

// The kinds of the object columns `columns` of a pandas frame, as the
// formula step reads them (a category by its values): name -> kinds_as_tuple.
py::dict column_kinds(py::handle df, py::handle columns) {
    std::vector<std::string> names;
    for (py::handle c : columns) names.emplace_back(tc::utf8(c));
    py::object frame = read_by_value(df, names);
    py::dict out;
    for (py::handle c : columns) {
        tc::ObjectKinds k;
        if (tc::object_column_kinds(get_item(frame, c), k)) out[c] = tc::kinds_as_tuple(k);
    }
    return out;
}

// The kinds of the object columns `columns` of a Dask frame over all its
// partitions, each partition's combined, which each partition's formula is
// handed, and for each column of objects (no category) holding texts or
// other values that are no number, a row holding one of those values (the
// first partition's that holds one), as a frame of one row of the columns
// `read` (those the formula reads, `columns` among them): a partition of gaps
// alone there computes its gaps beside that row (see partition_formula). Read
// by a pass of its own over the columns `read` alone, run before the formula's
// work is laid out (as the size analysis reads its extents): were it a step
// of the same graph, every partition of the whole frame would wait in memory
// until the last one's kinds are read. Gives the pair (kinds, rows).
std::pair<py::object, py::object> whole_column_kinds(py::handle df, const py::list& columns, const py::list& read) {
    py::object of_part = tc::source_function(
        "def _formula_kinds(part, columns):\n"
        "    import numpy, pandas\n"
        "    from tarvenacore import tablecraft\n"
        "    kinds = tablecraft._column_kinds(part, columns)\n"
        "    held, rows = {}, {}\n"
        "    for name, (integers, numbers, missing, others) in kinds.items():\n"
        "        # (a category keeps its categories, texts, in a partition of gaps alone; numbers beside other\n"
        "        # values take each row's road)\n"
        "        if not others or integers or numbers or part[name].dtype != object:\n"
        "            continue\n"
        "        values = part[name].to_numpy()\n"
        "        # (a value near the start, mostly: no partition reads all its gaps for it)\n"
        "        gaps = pandas.isna(values[:1024]) if missing else numpy.zeros(1, bool)\n"
        "        if gaps.all():\n"
        "            gaps = pandas.isna(values)\n"
        "        if not gaps.all():\n"
        "            # (the whole row: its other cells are the ones pandas computes beside that value; one frame\n"
        "            # for columns that share it)\n"
        "            at = int(gaps.argmin())\n"
        "            held[name] = rows.get(at)\n"
        "            if held[name] is None:\n"
        "                held[name] = rows[at] = part.iloc[[at]]\n"
        "    return kinds, held\n",
        "_formula_kinds", "tarvenacore.tablecraft", "<formula>");
    py::object combined = tc::source_function(
        "def _formula_whole_kinds(parts):\n"
        "    whole, held = {}, {}\n"
        "    for kinds, values in parts:\n"
        "        for name, flags in kinds.items():\n"
        "            had = whole.get(name, (False,) * len(flags))\n"
        "            whole[name] = tuple(a or b for a, b in zip(had, flags))\n"
        "        for name, row in values.items():\n"
        "            held.setdefault(name, row)\n"
        "    return whole, held\n",
        "_formula_whole_kinds", "tarvenacore.tablecraft", "<formula>");
    py::object delayed = tc::lookup("dask", "delayed");
    py::list parts;
    for (py::handle part : tc::attr(get_item(df, read), "to_delayed")()) {
        parts.append(delayed(of_part)(part, columns));
    }
    py::object both = tc::attr(delayed(combined)(parts), "compute")();
    return {both[py::int_(0)], both[py::int_(1)]};
}

// The vectorised value over a pandas frame relabelled 0..n-1; a Series
// result on those labels comes back as its values, placed by position.
py::object eval_relabelled(py::handle df, py::handle code, py::handle step) {
    py::object pd = tc::module("pandas");
    py::object view = tc::attr(df, "copy")(py::arg("deep") = false);
    py::object labels = pd.attr("RangeIndex")(py::len(tc::attr(df, "index")));
    view.attr("index") = labels;
    py::dict locals;
    locals["df"] = view;
    locals["TableCraftC2"] = library();
    put_step_values(locals, step);
    py::object value = eval_code(code, empty_globals(), locals);
    // numbers as objects with a complex number among them (a power's rows,
    // real and complex, that another part of the formula took) are the
    // formula's column as the row driver makes it of each row's results
    tc::ObjectKinds k;
    if (tc::object_column_kinds(value, k) && k.complex && !k.others) {
        value = ObjectColumn(tc::attr(value, "to_numpy")()).series(tc::attr(value, "index"));
    }
    if (py::isinstance(value, pd.attr("Series")) && tc::truthy(tc::attr(value, "index").attr("equals")(labels))) {
        return tc::attr(value, "_values");
    }
    return value;
}

py::object eval_whole(py::handle df, py::handle code, py::handle step) {
    py::dict locals;
    locals["df"] = df;
    locals["TableCraftC2"] = library();
    put_step_values(locals, step);
    return eval_code(code, empty_globals(), locals);
}

std::string meta_type(const std::string& return_type) {
    if (return_type == "String" || return_type.empty() || return_type == "None") return "object";
    if (return_type == "Integer") return "i8";
    if (return_type == "Double") return "f8";
    if (return_type == "DateTime") return "datetime64[D]";
    if (return_type == "Boolean") return "bool";
    return return_type;
}

struct Prepared {
    py::object engine;
    bool use_fast;
    bool all_fast;     // every function of the formula has a vectorised form
    py::object tree;   // the checked tree the code was compiled from
    py::object code;
    py::object constants;  // the codes of the constants each row reads once (compile_guarded)
    std::vector<std::string> row_columns;
    std::vector<std::string> frozen;  // the constants of the step it reads (compile_guarded)
    long long rows = -1;              // the row count its vectorised forms are given; -1 on each row's road
};

// ---- compiled forms, kept per formula ----------------------------------------
//
// Rewriting, checking and compiling a formula costs more than evaluating it on
// a small frame, and worksheets run the same formulas again and again, so the
// checked and compiled form is kept per formula text, for each engine and row
// count it was made for (the rewritten text holds both; a frame's columns play
// no part in it). Everything else it depends on is class-level: the operations
// of TableCraftC that choose the road and rewrite (callers and tests may
// replace them) and the catalogue and functions of TableCraftC2. A form is
// reused only while neither class has changed since it was made: assigning or
// deleting a class attribute drops the class's version tag (the interpreter's
// method-cache tag; a new one is never a reused number), so after any change
// the form is made again. The store holds the most recent formulas, a few
// forms each; it is read and written under its own mutex and never calls the
// interpreter while holding it (forms it lets go are released afterwards).

constexpr size_t kFormulaCacheSize = 256;  // formulas
constexpr size_t kFormsPerFormula = 4;     // engines and row counts of one formula

// The class's version tag, made valid first; 0 when the class has none.
unsigned int formula_class_version(py::handle cls) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (!PyType_Check(cls.ptr())) return 0;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        _PyType_Lookup(type, tc::interned("__doc__"));  // assigns a tag where it can
    }
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#else
    (void)cls;
    return 0;
#endif
}

// The state of the two classes a compiled form depends on.
struct FormulaClasses {
    py::object runner;
    py::object library;
    unsigned int runner_version = 0;
    unsigned int library_version = 0;

    static FormulaClasses now() {
        FormulaClasses c{runner_class(), tablecraft::library()};
        c.runner_version = formula_class_version(c.runner);
        c.library_version = formula_class_version(c.library);
        return c;
    }
    bool known() const { return runner_version != 0 && library_version != 0; }
    bool same(const FormulaClasses& o) const {
        return known() && runner.ptr() == o.runner.ptr() && library.ptr() == o.library.ptr() &&
               runner_version == o.runner_version && library_version == o.library_version;
    }
};

struct FormulaForm {
    py::object engine;    // the TRVEng member it was rewritten for
    long long row_count;  // -1 on the row-wise road
    py::object tree;
    py::object code;
    py::object constants;
    std::vector<std::string> row_columns;
    std::vector<std::string> frozen;
};

struct FormulaEntry {
    FormulaClasses classes;
    bool use_fast = false;           // _all_f_has_fast of the formula
    std::vector<FormulaForm> forms;  // the most recently made first
};

class FormulaCache {
public:
    // _all_f_has_fast of the formula as last worked out under these classes.
    std::optional<bool> use_fast(const std::string& formula, const FormulaClasses& now) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = index_.find(formula);
        if (it == index_.end() || !it->second.entry.classes.same(now)) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second.place);
        return it->second.entry.use_fast;
    }

    // The form made for this engine and row count under these classes.
    bool find(const std::string& formula, const FormulaClasses& now, py::handle engine, long long row_count,
              Prepared& p) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = index_.find(formula);
        if (it == index_.end() || !it->second.entry.classes.same(now)) return false;
        for (const FormulaForm& f : it->second.entry.forms) {
            if (f.engine.ptr() == engine.ptr() && f.row_count == row_count) {
                p.tree = f.tree;
                p.code = f.code;
                p.constants = f.constants;
                p.row_columns = f.row_columns;
                p.frozen = f.frozen;
                return true;
            }
        }
        return false;
    }

    void store(const std::string& formula, const FormulaClasses& made_under, bool use_fast, FormulaForm form) {
        std::vector<FormulaEntry> released;  // dropped after the mutex, outside it
        FormulaForm dropped;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = index_.find(formula);
            if (it == index_.end()) {
                order_.push_front(formula);
                it = index_.emplace(formula, Slot{{}, order_.begin()}).first;
            } else {
                order_.splice(order_.begin(), order_, it->second.place);
            }
            FormulaEntry& e = it->second.entry;
            if (!e.classes.same(made_under)) {
                released.push_back(std::move(e));
                e = FormulaEntry{};
                e.classes = made_under;
            }
            e.use_fast = use_fast;
            e.forms.insert(e.forms.begin(), std::move(form));
            if (e.forms.size() > kFormsPerFormula) {
                dropped = std::move(e.forms.back());
                e.forms.pop_back();
            }
            while (index_.size() > kFormulaCacheSize) {
                auto last = index_.find(order_.back());
                released.push_back(std::move(last->second.entry));
                index_.erase(last);
                order_.pop_back();
            }
        }
    }

private:
    struct Slot {
        FormulaEntry entry;
        std::list<std::string>::iterator place;
    };
    std::mutex mutex_;
    std::list<std::string> order_;  // the most recently used first
    std::unordered_map<std::string, Slot> index_;
};

// One store for the process; never destroyed, so no Python object is released
// after the interpreter has finished.
FormulaCache& formula_cache() {
    static FormulaCache* cache = new FormulaCache();
    return *cache;
}

// The formula as the store's key: its UTF-8 text; none for anything that is
// not exactly a text, or a text UTF-8 cannot hold (those take the full road and
// its errors).
std::optional<std::string> formula_key(py::handle formula) {
    if (!PyUnicode_CheckExact(formula.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(formula.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(size));
}

// Whether the checked tree asks the host for the truth value, the identity or
// the membership of something made from the frame: an operand of `and` / `or`
// other than the last, the operand of `not`, the test of `x if c else y`, an
// operand of `in`, `not in`, `is` or `is not` (and so every link of a chain
// holding one). A whole column has no one truth value, and the identity or
// membership of a column is no test of its cells, so such a formula takes each
// row's road as a whole, where each row's values meet them. A part made of
// constants alone is the host's own value on every road.
struct TruthScan {
    bool asks = false;

    static std::string_view kind(py::handle node) { return Py_TYPE(node.ptr())->tp_name; }

    // Whether the node reads a column or calls a function (the whitelist's nodes).
    bool reads(py::handle node) {
        const std::string_view k = kind(node);
        if (k == "Subscript") return true;
        if (k == "Call") {
            for (py::handle arg : tc::attr(node, "args")) reads(arg);
            for (py::handle keyword : tc::attr(node, "keywords")) reads(tc::attr(keyword, "value"));
            return true;
        }
        if (k == "BinOp") return reads(tc::attr(node, "left")) | reads(tc::attr(node, "right"));
        if (k == "UnaryOp") {
            const bool r = reads(tc::attr(node, "operand"));
            if (r && kind(tc::attr(node, "op")) == "Not") asks = true;
            return r;
        }
        if (k == "BoolOp") {
            py::list values = tc::attr(node, "values");
            bool any = false;
            for (size_t i = 0; i < values.size(); ++i) {
                const bool r = reads(values[i]);
                if (r && i + 1 < values.size()) asks = true;
                any = any || r;
            }
            return any;
        }
        if (k == "IfExp") {
            const bool test = reads(tc::attr(node, "test"));
            if (test) asks = true;
            return reads(tc::attr(node, "body")) | reads(tc::attr(node, "orelse")) | test;
        }
        if (k == "Compare") {
            bool any = reads(tc::attr(node, "left"));
            for (py::handle c : tc::attr(node, "comparators")) any = reads(c) || any;
            for (py::handle op : tc::attr(node, "ops")) {
                if (any && !comparison_text(kind(op))) asks = true;  // in, not in, is, is not
            }
            return any;
        }
        if (k == "Tuple" || k == "List") {
            bool any = false;
            for (py::handle item : tc::attr(node, "elts")) any = reads(item) || any;
            return any;
        }
        return false;  // a constant
    }
};

bool asks_each_rows_truth(py::handle tree) {
    TruthScan scan;
    scan.reads(tc::attr(tree, "body"));
    return scan.asks;
}

// The column through which a formula step hands CREATE_INDICES each row's
// position in the whole frame (0..n-1), on every road: the vectorised forms
// read it as a column of the frame's length, the per-row forms as the row's
// value, Dask's partitions and Spark's batches as positions the whole frame
// gave them. The step reads it only from the working copy it adds it to,
// under a name of its own (see positions_name).
bool numbers_rows(py::handle tree);

constexpr const char* kPositions = "__trv_row_position__";

// The name of the positions column for this frame and formula: kPositions,
// or kPositions with a number, whichever is first neither a name of the
// frame's columns nor anywhere in the formula's text, so that no column the
// user has or names is ever taken for the positions, or overwritten.
std::string positions_name(py::handle df, py::handle formula) {
    py::object columns = py::getattr(df, "columns", py::none());
    const std::string_view written = PyUnicode_Check(formula.ptr()) ? tc::utf8(formula) : std::string_view();
    std::string name = kPositions;
    for (int k = 1;; ++k) {
        if (written.find(name) == std::string_view::npos &&
            (columns.is_none() || !tc::truthy(tc::attr(columns, "__contains__")(tc::make_text(name))))) {
            return name;
        }
        name = std::string(kPositions) + std::to_string(k) + "__";
    }
}

// The tree with every call of CREATE_INDICES (either form) replaced by a read
// of the positions column `name`; whether it had any.
bool read_positions(Prepared& p, const std::string& name) {
    static PyObject* const replace = tc::source_function(
        "def _read_positions(tree, name, fast):\n"
        "    import ast\n"
        "    owner = 'df' if fast else '_trv_row'\n"
        "    found = []\n"
        "    class Positions(ast.NodeTransformer):\n"
        "        def visit_Call(self, node):\n"
        "            self.generic_visit(node)\n"
        "            f = node.func\n"
        "            if (isinstance(f, ast.Attribute) and isinstance(f.value, ast.Name) and\n"
        "                    f.value.id == 'TableCraftC2' and not node.args[2 if fast else 0:] and not node.keywords\n"
        "                    and f.attr == ('trv_create_indices_fast' if fast else 'trv_create_indices')):\n"
        "                found.append(node)\n"
        "                read = ast.Subscript(ast.Name(owner, ast.Load()), ast.Constant(name), ast.Load())\n"
        "                return ast.fix_missing_locations(ast.copy_location(read, node))\n"
        "            return node\n"
        "    tree = Positions().visit(tree)\n"
        "    return tree, bool(found)\n",
        "_read_positions", "tarvenacore.tablecraft", "<formula>").release().ptr();
    if (!numbers_rows(p.tree)) return false;
    py::tuple out = py::reinterpret_borrow<py::object>(replace)(p.tree, tc::make_text(name), py::bool_(p.use_fast));
    if (!tc::truthy(out[1])) return false;
    p.tree = out[0];
    if (std::find(p.row_columns.begin(), p.row_columns.end(), name) == p.row_columns.end()) {
        p.row_columns.push_back(name);
    }
    return true;
}

// Whether the prepared formula reads the positions column `name` (a name no
// column of the frame has and the formula does not write: only CREATE_INDICES reads it).
bool reads_positions(const Prepared& p, const std::string& name) {
    return !name.empty() && std::find(p.row_columns.begin(), p.row_columns.end(), name) != p.row_columns.end();
}

// A working copy of the frame with the positions column `name`: 0..n-1 over
// the whole frame (a Dask frame's partitions numbered on from the rows before
// them, lazily; a Spark frame's by its own distributed sequence).
py::object with_positions(py::handle df, py::handle engine, const std::string& name) {
    py::str key = tc::make_text(name);
    if (is_engine(engine, "SPARK")) {
        return tc::attr(tc::attr(df, "pandas_on_spark"), "attach_id_column")("distributed-sequence", key);
    }
    if (is_engine(engine, "DASK") || is_engine(engine, "RAPIDS_DASK")) {
        static PyObject* const number = tc::source_function(
            "def _positions(df, name):\n"
            "    import numpy as np, pandas as pd\n"
            "    ones = df.map_partitions(lambda part: pd.Series(np.ones(len(part), 'int64'), index=part.index),\n"
            "                             meta=pd.Series(dtype='int64'))\n"
            "    return df.assign(**{name: ones.cumsum() - 1})\n",
            "_positions", "tarvenacore.tablecraft", "<formula>").release().ptr();
        return py::reinterpret_borrow<py::object>(number)(df, key);
    }
    py::object out = tc::attr(df, "copy")(py::arg("deep") = false);
    py::object rows = tc::attr(df, "shape")[py::int_(0)];
    set_item(out, key, tc::attr(tc::module("numpy"), "arange")(rows, py::arg("dtype") = "int64"));
    return out;
}

// count_rows: whether a vectorised form may be made for the whole frame's row
// count (a Spark frame counts its rows with a job, which the batch road needs not).
// positions: the positions column CREATE_INDICES reads (see positions_name);
// empty where it reads none (a formula evaluated without any row).
Prepared prepare(py::handle df, py::handle engine, py::handle formula, bool count_rows,
                 const std::string& positions) {
    Prepared p;
    p.engine = py::reinterpret_borrow<py::object>(engine);
    FormulaClasses classes = FormulaClasses::now();
    std::optional<std::string> key = classes.known() ? formula_key(formula) : std::nullopt;
    FormulaCache& cache = formula_cache();
    std::optional<bool> known_fast = key ? cache.use_fast(*key, classes) : std::nullopt;
    bool formula_fast =
        known_fast ? *known_fast : tc::truthy(tc::attr(classes.runner, "_all_f_has_fast")(formula));
    p.use_fast = formula_fast;
    p.all_fast = formula_fast;
    py::object row_count = py::int_(-1);
    if (!count_rows) p.use_fast = false;
    if (p.use_fast) {
        // A frame whose shape gives no whole row count (Dask's is computed
        // lazily) takes the row-wise road with the engine's own apply.
        row_count = tc::attr(df, "shape")[py::int_(0)];
        if (PyLong_Check(row_count.ptr()) || tc::truthy(tc::lookup("pandas.api.types", "is_integer")(row_count))) {
            row_count = py::int_(row_count);
        } else {
            p.use_fast = false;
            row_count = py::int_(-1);
        }
    }
    int overflow = 0;
    long long rows = PyLong_AsLongLongAndOverflow(row_count.ptr(), &overflow);
    if (rows == -1 && PyErr_Occurred()) throw py::error_already_set();
    // (forms are kept for the usual positions name alone)
    if (overflow || positions != kPositions) key.reset();
    p.rows = overflow ? -1 : rows;
    if (key && cache.find(*key, classes, engine, rows, p)) return p;
    py::object text = tc::attr(classes.runner, "_convert_to_pandas_function")(engine, row_count, formula,
                                                                                py::bool_(p.use_fast));
    // Whatever produced the text, only whitelisted expressions are evaluated,
    // with their operators bounded.
    p.tree = take_checked(text, &p.row_columns, p.use_fast ? row_count : py::handle());
    if (formula_fast && asks_each_rows_truth(p.tree)) {
        // (kept as the formula's road: the next call goes to each row's form at once)
        formula_fast = p.all_fast = false;
        if (p.use_fast) {
            p.use_fast = false;
            row_count = py::int_(-1);
            rows = -1;
            p.rows = -1;
            p.row_columns.clear();
            text = tc::attr(classes.runner, "_convert_to_pandas_function")(engine, row_count, formula,
                                                                           py::bool_(false));
            p.tree = take_checked(text, &p.row_columns, py::handle());
        }
    }
    if (!positions.empty()) read_positions(p, positions);
    p.code = compile_guarded(conditions_checked_when_run(p.tree), p.use_fast, &p.constants, &p.frozen);
    // Kept only when neither class changed while the form was made.
    if (key && FormulaClasses::now().same(classes)) {
        cache.store(*key, classes, formula_fast, FormulaForm{p.engine, rows, p.tree, p.code, p.constants, p.row_columns, p.frozen});
    }
    return p;
}

// The values of the constants of the step that the formula reads (NOW,
// TODAY, PI...: the catalogue's), taken once, when the step starts, each by its
// vectorised form (TableCraftC2._step_values), for every road and engine of the
// step to read in every row; `given` where the step took them already for the
// whole frame that `p` runs a part of (a Dask partition, a Spark batch: the
// values shipped with the step's work, to whichever process runs it); None
// where the formula reads none.
py::object step_values(const Prepared& p, py::handle given = py::none()) {
    if (given && !given.is_none()) return py::reinterpret_borrow<py::object>(given);
    if (p.frozen.empty()) return py::none();
    py::list names;
    for (const std::string& n : p.frozen) names.append(tc::make_text(n));
    return tc::attr(library(), "_step_values")(names, tc::to_text(p.engine), py::int_(p.rows));
}

// The parameters of the catalogue's functions that take truth values
// (IF's condition, the connectives' conditions), from the catalogue itself:
// the form's name ("trv_if") -> the positions of those parameters, and whether
// the last of them stands for every later argument.
struct Conditions {
    std::vector<size_t> at;
    bool rest = false;
};
const std::unordered_map<std::string, Conditions>& condition_parameters() {
    static const auto* table = [] {
        auto* out = new std::unordered_map<std::string, Conditions>();
        for (py::handle row : tc::attr(library(), "arr_fn")) {
            Conditions c;
            size_t i = 0;
            for (py::handle param : row[py::int_(6)]) {
                if (tc::utf8(param[py::int_(1)]) == "Boolean") {
                    c.at.push_back(i);
                    c.rest = tc::utf8(param[py::int_(0)]).starts_with("*");
                }
                ++i;
            }
            if (c.at.empty()) continue;
            std::string name = "trv_";
            for (char ch : tc::utf8(row[py::int_(1)])) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            out->emplace(std::move(name), std::move(c));
        }
        return out;
    }();
    return *table;
}

// Whether the column `name` of `df` holds texts, as far as its engine tells
// before any work: a text storage (pandas' strings, Arrow's, Spark's), a
// category of texts, or (a pandas frame's) an object column with a text among
// its values. A Dask frame's object column is told by each partition, which
// the step runs on as on a pandas frame.
bool holds_texts(py::handle df, py::handle name) {
    py::object dtypes = tc::attr(df, "dtypes");
    if (!tc::truthy(tc::attr(tc::attr(dtypes, "index"), "__contains__")(name))) return false;
    py::object dtype = get_item(dtypes, name);
    if (!PyObject_TypeCheck(dtype.ptr(), reinterpret_cast<PyTypeObject*>(tc::lookup("numpy", "dtype").ptr())) &&
        !py::isinstance(dtype, tc::lookup("pandas", "CategoricalDtype"))) {
        // pandas' strings and Arrow's texts (of every offset width, in a dictionary too)
        py::object types = tc::module("pandas.api.types");
        if (tc::truthy(tc::attr(types, "is_string_dtype")(dtype))) return true;
        py::object arrow = py::getattr(dtype, "pyarrow_dtype", py::none());
        if (arrow.is_none()) return false;
        py::object pat = tc::module("pyarrow.types");
        if (tc::truthy(tc::attr(pat, "is_dictionary")(arrow))) arrow = tc::attr(arrow, "value_type");
        return tc::truthy(tc::attr(pat, "is_string")(arrow)) || tc::truthy(tc::attr(pat, "is_large_string")(arrow));
    }
    py::object values;
    const bool category = py::isinstance(dtype, tc::lookup("pandas", "CategoricalDtype"));
    if (is_engine(engine_of(df), "PANDAS") && (category || py::str(tc::attr(dtype, "kind")).equal(py::str("O")))) {
        // the values the column holds (a category's unused texts are none of them)
        values = tc::attr(get_item(df, name), "to_numpy")(py::arg("dtype") = "object");
    } else if (category) {
        values = tc::attr(tc::attr(dtype, "categories"), "to_numpy")(py::arg("dtype") = "object");
    } else if (py::str(tc::attr(dtype, "kind")).equal(py::str("O"))) {
        if (is_engine(engine_of(df), "SPARK")) {
            // Spark's texts are its strings
            py::object field = get_item(tc::attr(tc::attr(df, "spark"), "frame")().attr("schema"), name);
            return tc::utf8(tc::attr(tc::attr(field, "dataType"), "typeName")()) == "string";
        }
        if (!is_engine(engine_of(df), "PANDAS")) return false;
        values = tc::attr(get_item(df, name), "to_numpy")(py::arg("dtype") = "object");
    } else {
        return false;
    }
    auto array = py::reinterpret_borrow<py::array>(values);
    for (py::ssize_t i = 0; i < array.size(); ++i) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(static_cast<const char*>(array.data()) + i * array.strides(0));
        if (PyUnicode_Check(v)) return true;
    }
    return false;
}

}  // namespace

// A text is no truth value: a condition of the formula (a parameter the
// catalogue gives truth values) that names a column holding texts is refused
// naming the function and the column, on every road and engine alike (a
// text's own truth is whether it is empty: 'False' would be true).

std::string form_called(py::handle node, py::list& args, bool& fast) {
    if (std::string_view(Py_TYPE(node.ptr())->tp_name) != "Call") return {};
    py::object func = tc::attr(node, "func");
    if (std::string_view(Py_TYPE(func.ptr())->tp_name) != "Attribute") return {};
    std::string form(tc::utf8(tc::attr(func, "attr")));
    args = tc::attr(node, "args");
    if ((form == "_inner_form" || form == "_inner_values_form") && !args.empty() &&
        std::string_view(Py_TYPE(args[0].ptr())->tp_name) == "Attribute") {
        form = std::string(tc::utf8(tc::attr(args[0], "attr")));
        args = args[py::slice(1, static_cast<py::ssize_t>(args.size()), 1)];
    }
    fast = form.ends_with("_fast");
    if (fast) form.resize(form.size() - 5);
    return form;
}

namespace {

// The catalogue functions whose result type is `type` ("Text", "Any"), from
// the catalogue itself: the per-row form's name -> the function's name.
std::unordered_map<std::string, std::string>* results_of(const char* type) {
        auto* out = new std::unordered_map<std::string, std::string>();
        for (py::handle row : tc::attr(library(), "arr_fn")) {
            if (tc::utf8(row[py::int_(7)]) != type) continue;
            std::string name(tc::utf8(row[py::int_(1)]));
            std::string form = "trv_";
            for (char ch : name) form.push_back(ch == '.' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            out->emplace(std::move(form), std::move(name));
        }
        return out;
}
const std::unordered_map<std::string, std::string>& text_results() {
    static const auto* table = results_of("Text");
    return *table;
}
const std::unordered_map<std::string, std::string>& any_results() {
    static const auto* table = results_of("Any");
    return *table;
}

// Calls fn(node, upper, args, i) for each argument args[i] of a call in the
// tree that is a condition (a parameter the catalogue gives truth values):
// node the call, upper the function's name in capitals, args its formula
// arguments as form_called reads them.
template <class F>
void each_condition(py::handle tree, F&& fn) {
    const auto& table = condition_parameters();
    for (py::handle node : tc::lookup("ast", "walk")(tree)) {
        py::list args;
        bool fast = false;
        const std::string form = form_called(node, args, fast);
        if (form.empty()) continue;
        auto found = table.find(form);
        if (found == table.end()) continue;
        const Conditions& c = found->second;
        const size_t first = fast ? 2 : 0;
        std::string upper = form.substr(4);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (size_t i = first; i < args.size(); ++i) {
            const size_t k = i - first;
            const bool condition = std::find(c.at.begin(), c.at.end(), k) != c.at.end() || (c.rest && k >= c.at.back());
            if (condition) fn(node, upper, args, i);
        }
    }
}

// A copy of the checked tree in which each condition that is the call of a
// function whose result type is Any (IF, IFNA, CHOOSE...) is handed through
// TableCraftC2._condition_value, which refuses it where the value it gives
// when the step runs is of the kind of texts, naming both functions; flags and
// numbers pass as they are. The tree itself (which the size analysis reads) is
// left as it is.
py::object conditions_checked_when_run(py::handle tree) {
    const auto& anys = any_results();
    py::object copy = tc::lookup("copy", "deepcopy")(tree);
    py::object ast = tc::module("ast");
    each_condition(copy, [&](py::handle node, const std::string& upper, py::list& args, size_t i) {
        py::object arg = args[i];
        py::list inner_args;
        bool inner_fast = false;
        auto giver = anys.find(form_called(arg, inner_args, inner_fast));
        if (giver == anys.end()) return;
        // (the call's own argument list: form_called's of a form another part takes is a slice of it)
        py::list own = tc::attr(node, "args");
        const size_t shift = own.size() - args.size();
        py::object load = tc::attr(ast, "Load")();
        py::object func = tc::attr(ast, "Attribute")(tc::attr(ast, "Name")("TableCraftC2", load), "_condition_value", load);
        py::list call_args;
        call_args.append(arg);
        call_args.append(tc::attr(ast, "Constant")(upper));
        call_args.append(tc::attr(ast, "Constant")(giver->second));
        py::object made = tc::attr(ast, "Call")(func, call_args, py::list());
        for (py::handle n : {made, py::object(tc::attr(func, "value")), func, py::object(call_args[1]),
                             py::object(call_args[2])}) {
            tc::attr(ast, "copy_location")(n, arg);
        }
        own[shift + i] = made;
    });
    return copy;
}

// A text is no truth value: a condition of the formula that is a column
// holding texts, or the call of a function whose result is a text, is refused
// naming the function and the column or the function giving the text, on
// every road and engine alike (a text's own truth is whether it is empty:
// 'False' would be true). A function that gives flags stays a condition.
void refuse_text_conditions(py::handle tree, py::handle df) {
    const auto& texts = text_results();
    each_condition(tree, [&](py::handle, const std::string& upper, py::list& args, size_t i) {
        py::handle arg = args[i];
        py::list inner_args;
        bool inner_fast = false;
        if (auto text = texts.find(form_called(arg, inner_args, inner_fast)); text != texts.end()) {
            tc::raise(PyExc_TypeError, "The condition of " + upper + " is the text " + text->second +
                                           " gives: a text is no truth value");
        }
        if (std::string_view(Py_TYPE(arg.ptr())->tp_name) != "Subscript") return;
        py::object key = tc::attr(arg, "slice");
        if (std::string_view(Py_TYPE(key.ptr())->tp_name) != "Constant") return;
        py::object name = tc::attr(key, "value");
        if (!PyUnicode_Check(name.ptr()) || !holds_texts(df, name)) return;
        tc::raise(PyExc_TypeError, "The condition of " + upper + " is the column '" + std::string(tc::utf8(name)) +
                                       "' of texts: a text is no truth value");
    });
}

// Refuses a formula whose result could pass the size bounds on this frame
// (the formula library's size analysis of its tree, on the frame's columns as
// its engine reads them), before anything of it runs.
void bound_sizes(py::handle tree, py::handle frame, py::handle engine) {
    tc::attr(library(), "_size_bound")(tree, frame, tc::to_text(engine));
}

// Whether the tree calls a function that numbers the frame's rows (each
// partition of a partitioned frame would number its own from 0), directly or
// as a form whose result another part takes (_inner_form(form, ...)).
bool numbers_rows(py::handle tree) {
    for (py::handle node : tc::lookup("ast", "walk")(tree)) {
        if (std::string_view(Py_TYPE(node.ptr())->tp_name) == "Attribute" &&
            tc::utf8(tc::attr(node, "attr")).starts_with("trv_create_indices")) {
            return true;
        }
    }
    return false;
}

// Whether `dtype` is Arrow's decimal storage (of any width).
bool arrow_decimals(py::handle dtype) {
    return std::string_view(Py_TYPE(dtype.ptr())->tp_name) == "ArrowDtype" &&
           tc::truthy(tc::lookup("pyarrow.types", "is_decimal")(tc::attr(dtype, "pyarrow_dtype")));
}

// A Dask frame with its Arrow decimal columns as the Decimals each partition
// reads them as (read_by_value), for the formula's work alone: Dask makes a
// sample of every column's storage to work out what each step gives, and its
// sample of a decimal storage that cannot hold it (a negative scale holds no
// 1) fails, and with it every step of the frame, its row count included.
// Their objects are each row's own values, so the formula gives what pandas
// gives; the frame itself keeps its storages.
py::object dask_decimals_as_objects(py::handle df) {
    py::list decimals;
    for (py::handle item : tc::attr(tc::attr(df, "dtypes"), "items")()) {
        if (arrow_decimals(item[py::int_(1)])) decimals.append(item[py::int_(0)]);
    }
    if (decimals.empty()) return py::reinterpret_borrow<py::object>(df);
    py::object meta = tc::attr(df, "_meta");
    py::object as_objects = tc::source_function(
        "def _decimals_as_objects(part, columns):\n"
        "    return part.astype(dict.fromkeys(columns, object))\n",
        "_decimals_as_objects", "tarvenacore.tablecraft", "<formula>");
    py::dict objects;
    for (py::handle name : decimals) objects[name] = py::module_::import("builtins").attr("object");
    return tc::attr(df, "map_partitions")(as_objects, decimals, py::arg("meta") = tc::attr(meta, "astype")(objects));
}

// ---- the storage a formula fixes for its result -----------------------------
//
// A Dask partition's result takes its storage from the values that partition
// holds: a partition of gaps alone gives objects holding None where the whole
// frame's column (dates, durations, floats elsewhere) holds NaT or NaN, and a
// partition of integers alone gives int64 beside complex numbers elsewhere.
// Where the formula itself fixes its result's storage from the storages of its
// operands (the frame's own column storages, which a Dask frame knows before
// any work, and its constants), every partition takes that storage, gaps as
// its missing value, with no pass over the data.
//
// What each catalogue function gives, from the catalogue's own result kinds: a
// function of result kind Any passes the values of some of its parameters on
// (IF either branch, IFNA the value or its fallback) or gives a gap (NA), or
// gives values of its own kind; every other function's result is its own
// kind, whose storage its values tell (integers beside a gap are floats or
// objects, dates beyond nanoseconds the host's).
struct ResultStorageRow {
    enum How { BY_VALUES, PASSES, GAP } how = BY_VALUES;
    std::vector<size_t> passes;  // the parameters whose values it passes on (PASSES)
    std::string name;            // the catalogue's name of the function
};

// The functions of result kind Any, each with what it gives; a function of
// that kind missing here has no row, and the formula's storage is not fixed
// where it is met (a test fails for it).
const std::unordered_map<std::string, ResultStorageRow>& any_result_rows() {
    static const auto* rows = new std::unordered_map<std::string, ResultStorageRow>{
        {"IF", {ResultStorageRow::PASSES, {1, 2}, "IF"}},
        {"IFNA", {ResultStorageRow::PASSES, {0, 1}, "IFNA"}},
        {"NA", {ResultStorageRow::GAP, {}, "NA"}},
        {"N", {ResultStorageRow::BY_VALUES, {}, "N"}},              // the value as a number
        {"ISERR", {ResultStorageRow::BY_VALUES, {}, "ISERR"}},      // flags
        {"ISERROR", {ResultStorageRow::BY_VALUES, {}, "ISERROR"}},  // flags
    };
    return *rows;
}

// The per-row form's name ("trv_if") -> its row, for every catalogue function
// that has one.
const std::unordered_map<std::string, ResultStorageRow>& result_storage_rows() {
    static const auto* table = [] {
        auto* out = new std::unordered_map<std::string, ResultStorageRow>();
        const auto& anys = any_result_rows();
        for (py::handle row : tc::attr(library(), "arr_fn")) {
            const std::string name(tc::utf8(row[py::int_(1)]));
            std::string form = "trv_";
            for (char ch : name) form.push_back(ch == '.' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            if (tc::utf8(row[py::int_(7)]) != "Any") {
                out->emplace(std::move(form), ResultStorageRow{ResultStorageRow::BY_VALUES, {}, name});
            } else if (auto found = anys.find(name); found != anys.end()) {
                out->emplace(std::move(form), ResultStorageRow{found->second.how, found->second.passes, name});
            }
        }
        return out;
    }();
    return *table;
}

// The table as the catalogue's name -> ("by values" | "passes" | "gap", the parameters passed on).
py::dict result_storage_table() {
    py::dict out;
    for (const auto& [form, row] : result_storage_rows()) {
        const char* how = row.how == ResultStorageRow::PASSES ? "passes" : row.how == ResultStorageRow::GAP ? "gap" : "by values";
        py::list passes;
        for (size_t i : row.passes) passes.append(py::int_(i));
        out[tc::make_text(row.name)] = py::make_tuple(py::str(how), py::tuple(passes));
    }
    return out;
}

// The storage of a part of the formula, as far as the formula fixes it.
struct FixedStorage {
    enum Kind { UNKNOWN, GAP, INTEGER, FLOAT, COMPLEX, INSTANT } kind = UNKNOWN;
    std::string dtype;      // INSTANT: the column storage of the dates or durations
    bool gap = false;       // a branch of it gives a gap
    bool integers = false;  // a branch of it gives integers

    FixedStorage() = default;
    explicit FixedStorage(Kind k, std::string storage = {}, bool gaps = false, bool ints = false)
        : kind(k), dtype(std::move(storage)), gap(gaps), integers(ints) {}
};

FixedStorage joined_storage(const FixedStorage& a, const FixedStorage& b) {
    using K = FixedStorage::Kind;
    if (a.kind == K::UNKNOWN || b.kind == K::UNKNOWN) return {};
    if (a.kind == K::GAP || b.kind == K::GAP) {
        FixedStorage out = a.kind == K::GAP ? b : a;
        out.gap = true;
        return out;
    }
    FixedStorage out;
    out.gap = a.gap || b.gap;
    out.integers = a.integers || b.integers;
    if (a.kind == K::INSTANT || b.kind == K::INSTANT) {
        if (a.kind != b.kind || a.dtype != b.dtype) return {};
        out.kind = K::INSTANT;
        out.dtype = a.dtype;
        return out;
    }
    out.kind = std::max(a.kind, b.kind);  // integers, floats, complex numbers: the widest
    return out;
}

// `dtypes`: the frame's column name -> storage (its dtypes).
FixedStorage storage_of(py::handle node, py::handle dtypes) {
    using K = FixedStorage::Kind;
    const std::string_view k = Py_TYPE(node.ptr())->tp_name;
    if (k == "Constant") {
        PyObject* v = tc::attr(node, "value").ptr();
        if (v == Py_None) return FixedStorage(K::GAP, {}, true);
        if (PyBool_Check(v)) return {};
        if (PyLong_CheckExact(v)) return FixedStorage(K::INTEGER, {}, false, true);
        if (PyFloat_CheckExact(v)) return FixedStorage(K::FLOAT);
        if (PyComplex_CheckExact(v)) return FixedStorage(K::COMPLEX);
        return {};
    }
    if (k == "Subscript") {
        py::object key = tc::attr(node, "slice");
        if (std::string_view(Py_TYPE(key.ptr())->tp_name) != "Constant") return {};
        py::object name = tc::attr(key, "value");
        if (!PyUnicode_Check(name.ptr()) || !tc::truthy(tc::attr(tc::attr(dtypes, "index"), "__contains__")(name))) {
            return {};
        }
        py::object dtype = get_item(dtypes, name);
        if (py::isinstance(dtype, tc::lookup("pandas", "DatetimeTZDtype"))) {
            return FixedStorage(K::INSTANT, std::string(tc::utf8(py::str(dtype))));
        }
        if (!py::isinstance<py::dtype>(dtype)) return {};
        switch (py::reinterpret_borrow<py::dtype>(dtype).kind()) {
            case 'M':
            case 'm': return FixedStorage(K::INSTANT, std::string(tc::utf8(py::str(dtype))));
            case 'i':
            case 'u': return FixedStorage(K::INTEGER, {}, false, true);
            case 'f': return FixedStorage(K::FLOAT);
            case 'c': return FixedStorage(K::COMPLEX);
            default: return {};
        }
    }
    py::list args;
    bool fast = false;
    const std::string form = form_called(node, args, fast);
    if (form.empty() || py::len(tc::attr(node, "keywords")) != 0) return {};
    const auto& rows = result_storage_rows();
    auto row = rows.find(form);
    if (row == rows.end()) return {};
    if (row->second.how == ResultStorageRow::GAP) return FixedStorage(K::GAP, {}, true);
    if (row->second.how != ResultStorageRow::PASSES) return {};
    const size_t first = fast ? 2 : 0;
    FixedStorage out(K::GAP);
    bool any = false;
    for (size_t i : row->second.passes) {
        if (first + i >= args.size()) return {};
        FixedStorage part = storage_of(args[first + i], dtypes);
        out = any ? joined_storage(out, part) : part;
        any = true;
        if (out.kind == K::UNKNOWN) return {};
    }
    return out;
}

// The storage the formula fixes for its result over a frame of these column
// storages (dtypes), as the whole frame's column holds it; empty where its
// values tell. `by_rows`: the frame takes each row's road, whose column of
// floats beside gaps is floats (the vectorised road holds those as objects).
// Dates and durations of one storage beside gaps are that storage in
// nanoseconds on both roads; numbers with a complex one among them (no gap) are complex numbers;
// floats beside gaps (no integer, which keeps every digit as an object) floats.
std::string fixed_storage(py::handle tree, py::handle dtypes, bool by_rows) {
    using K = FixedStorage::Kind;
    const FixedStorage s = storage_of(tc::attr(tree, "body"), dtypes);
    if (s.kind == K::INSTANT) {
        // beside gaps pandas holds dates and durations of any unit as nanoseconds (a time zone kept);
        // without one, their own unit, which each partition keeps by itself
        if (!s.gap) return {};
        std::string storage = s.dtype;
        const size_t open = storage.find('['), close = storage.find_first_of(",]", open);
        if (open == std::string::npos || close == std::string::npos) return {};
        return storage.replace(open + 1, close - open - 1, "ns");
    }
    if (s.kind == K::COMPLEX && !s.gap) return "complex128";
    if (s.kind == K::FLOAT && s.gap && !s.integers && by_rows) return "float64";
    return {};
}

// What a Dask frame runs on each of its pandas partitions: the formula step
// itself on a shallow copy, as on any pandas frame, giving the new column. A
// plain function, so that Dask can name the work by its contents and ship it
// to other processes. The row driver types each partition's result by that
// partition's values alone (int64 here, uint64 or float64 there), and Dask
// joins the partitions as pandas concatenates them, in floats: integers that
// a float does not hold exactly are kept as host integers instead (a
// partition of missing values alone has none to keep), and complex numbers
// as the host's (another partition's missing values would become a complex
// NaN beside them). `storage`: the storage the formula fixes for its result
// (fixed_storage), which every partition takes, or None. `beside`: on the
// vectorised road, for each object column whose whole column holds texts or
// other values that are no number, a row of the whole frame holding one
// (whole_column_kinds), or None. A partition whose column holds gaps alone
// there is computed with that row more (one for each such column, a row shared
// once), which is then dropped: its gaps meet the kernels as the whole
// column's gaps do, beside a value (a column of gaps alone is no text column
// to them: a length's gap is an object, not the float NaN beside the other
// partitions' lengths; an operator reads it as integers and gives pandas' NA
// where the whole column's text gives NaN). The whole row, not the value
// alone beside this partition's cells: each pair of cells the formula meets
// there is one pandas meets in the whole frame (a text's length times another
// row's number may leave int64 where that row's gap gives a gap). Only such a
// partition pays: a copy of itself a row longer for each such row, and a test
// of all its gaps (another partition's test ends at its first value).
py::object partition_formula() {
    return tc::source_function(
        "def _formula_partition(part, step, name, by_rows, kinds, positions=None, instants=None, joined=True,\n"
        "                       storage=None, beside=None):\n"
        "    from tarvenacore import tablecraft\n"
        "    more = {'joined': joined} if positions is None else {'positions': positions, 'joined': joined}\n"
        "    if instants is not None:\n"
        "        more['instants'] = instants\n"
        "    import numpy, pandas\n"
        "    # (a value near the start ends the test, mostly)\n"
        "    gaps_alone = [c for c in beside or () if len(part) and pandas.isna(part[c].to_numpy()[:1024]).all() and\n"
        "                  pandas.isna(part[c].to_numpy()).all()]\n"
        "    given = part\n"
        "    if gaps_alone:\n"
        "        rows = []\n"
        "        for c in gaps_alone:\n"
        "            if not any(beside[c] is r for r in rows):\n"
        "                rows.append(beside[c])\n"
        "        n = len(given)\n"
        "        # (labels of their own: the rows added are no rows of the partition's; the columns the formula does\n"
        "        # not read hold the first row's cells)\n"
        "        part = given.iloc[numpy.r_[numpy.arange(n), numpy.zeros(len(rows), dtype=numpy.intp)]]\n"
        "        part = part.reset_index(drop=True)\n"
        "        for c in rows[0].columns:\n"
        "            if c not in part.columns:\n"
        "                continue\n"
        "            # (each column's cells as they are: pandas' join of frames gives NaN for a column of its NA alone)\n"
        "            cells = pandas.concat([given[c], *(r[c] for r in rows)], ignore_index=True)\n"
        "            if cells.dtype != given[c].dtype:\n"
        "                try:\n"
        "                    # (a category of other categories in another partition)\n"
        "                    cells = cells.astype(given[c].dtype)\n"
        "                except (TypeError, ValueError):\n"
        "                    pass\n"
        "            part[c] = cells\n"
        "    out = tablecraft._run_formula_partition(part.copy(deep=False), step, kinds, **more)[name]\n"
        "    if gaps_alone:\n"
        "        out = out.iloc[:n].set_axis(given.index)\n"
        "    if storage is not None:\n"
        "        if len(out) and out.isna().all():\n"
        "            # gaps alone, whatever storage this partition's values gave them (NaT is no date or duration)\n"
        "            out = pandas.Series(None, index=out.index, name=out.name, dtype=object)\n"
        "        return out.astype(storage)\n"
        "    if out.dtype.kind == 'c' or (by_rows and out.dtype.kind in 'iu' and out.count() and not (\n"
        "            -2 ** 53 <= int(out.min()) and int(out.max()) <= 2 ** 53)):\n"
        "        out = out.astype(object)\n"
        "    return out\n",
        "_formula_partition", "tarvenacore.tablecraft", "<formula>");
}

// `whole`: see reads_number_objects (None: `df` is a frame of its own).
// `partition`: `given` is a partition or batch of a larger frame, which holds
// the positions column (named `positions`) where the formula reads it;
// `instants`: the values of the constants of the step that the larger frame's
// step took (see step_values), or None. `joined`: the result is a part of a
// column that other parts join (a Dask partition's; see ObjectColumn::series).
py::object run_formula_of(py::handle given, py::handle step, py::handle whole, bool partition,
                          py::handle positions_given = py::none(), py::handle instants = py::none(),
                          bool joined = false) {
    py::object engine = engine_of(given);
    py::object df = is_engine(engine, "DASK") ? dask_decimals_as_objects(given) : py::reinterpret_borrow<py::object>(given);
    py::object params = params_of(step);
    py::object new_column = get_param(params, "NEW_COLUMN_NAME");
    py::object formula = get_param(params, "FORMULA_EXPRESSION");
    std::string return_type;
    if (has_param(params, "FORMULA_RETURN_TYPE")) {
        py::object friendly = tc::attr(step, "get_developer_friendly_type")(get_param(params, "FORMULA_RETURN_TYPE"));
        return_type = std::string(tc::utf8(tc::to_text(friendly)));
    }
    bool partitioned = is_engine(engine, "DASK") || is_engine(engine, "RAPIDS_DASK");
    if (partitioned) return_type = meta_type(return_type);
    const bool spark = is_engine(engine, "SPARK");
    refuse_bracketed_columns(df, formula);
    refuse_repeated_columns(df, formula, false);
    refuse_repeated_target(df, new_column);
    // (a frame whose columns have several levels read by their first level's names)
    if (is_engine(engine, "PANDAS") || is_engine(engine, "DASK")) df = by_first_level(df, formula);
    const std::string positions = partition && !positions_given.is_none() ? std::string(tc::utf8(positions_given))
                                                                           : positions_name(df, formula);
    Prepared p = prepare(df, engine, formula, !spark, positions);
    refuse_text_conditions(p.tree, df);
    // (each batch a pandas frame, which takes the vectorised form where the formula has one)
    if (spark) refuse_unheld_choices(p.tree, df, positions, p.all_fast);
    // (a Spark frame runs in pandas batches, CREATE_INDICES too: it reads the
    // positions the whole frame gives its rows)
    const bool batches = spark;
    // a pandas frame's columns as both roads read them (a category by its values), read once
    const bool pandas = is_engine(engine, "PANDAS");
    py::object frame = pandas ? read_by_value(df, p.row_columns) : py::reinterpret_borrow<py::object>(df);
    if (p.use_fast && pandas && reads_number_objects(frame, p.row_columns, whole)) {
        p = prepare(df, engine, formula, false, positions);
        frame = read_by_value(df, p.row_columns);
    }
    // CREATE_INDICES: each row's position in the whole frame, from a working
    // copy that holds them (a partition's from the frame it is part of)
    py::object work = py::reinterpret_borrow<py::object>(df);
    const bool numbered = reads_positions(p, positions);
    if (numbered && !partition) {
        work = with_positions(df, engine, positions);
        frame = pandas ? with_positions(frame, engine, positions) : work;
    }
    py::object positions_passed = numbered ? py::object(tc::make_text(positions)) : py::object(py::none());
    bound_sizes(p.tree, work, engine);
    // (NOW, TODAY and the other constants of the step: one value for all its rows, on every road)
    py::object constants_of_step = step_values(p, partition ? instants : py::handle(py::none()));
    py::object value;
    if (batches && !(value = spark_translated_formula(work, p.tree)).is_none()) {
        // Spark's own column expressions, where each piece has an exact translation on its storage
    } else if (batches) {
        // Each batch is a pandas frame, on which the formula runs as on
        // pandas: the same kernels, size analysis, regex bound and results.
        py::list read;
        for (const std::string& c : p.row_columns) read.append(tc::make_text(c));
        value = spark_batch_column(work, step, new_column, read, py::dict(), result_kind(p.tree), positions_passed,
                                   constants_of_step, handed_type(p.tree, df, positions, p.all_fast),
                                   through_type(p.tree, df, positions, p.all_fast));
    } else if (p.use_fast) {
        value = pandas ? eval_relabelled(frame, p.code, constants_of_step) : eval_whole(work, p.code, constants_of_step);
    } else if (pandas) {
        value = drive_rows(frame, p.code, p.row_columns, p.constants, constants_of_step, joined);
    } else if (is_engine(engine, "DASK")) {
        // Each partition is a pandas frame, on which the formula runs as on
        // pandas, vectorised or by the row driver: the results (missing
        // values, division by zero, host integers) are the ones pandas gives.
        // A column of objects or a category may take the row road in one
        // partition (numbers beyond the integers there) and not in another;
        // each partition is handed the kinds of the whole column, so that it
        // takes the row road where pandas would take it for the whole frame.
        // A partition's rows' results keep pandas' storage of numbers and
        // every other kind as each row's objects (ObjectColumn::series,
        // `joined`): their join holds each value as the whole frame's column
        // holds it, flags beside numbers and datetimes beside a gap included.
        const py::list objects = p.all_fast ? object_columns(df, p.row_columns) : py::list();
        const bool by_rows = !p.all_fast || !objects.empty();
        py::object kinds = py::none(), beside = py::none();
        if (!objects.empty()) {
            // (the pass reads the formula's other columns too: the rows it keeps are whole)
            py::list read;
            for (const std::string& c : p.row_columns) {
                py::str key = tc::make_text(c);
                if (tc::truthy(tc::attr(tc::attr(df, "columns"), "__contains__")(key))) read.append(key);
            }
            std::tie(kinds, beside) = whole_column_kinds(df, objects, read);
        }
        // (a frame of one partition is its column as it is: no other part joins it)
        const bool parts_joined = !py::hasattr(work, "npartitions") ||
                                  !PyLong_Check(tc::attr(work, "npartitions").ptr()) ||
                                  py::cast<long long>(tc::attr(work, "npartitions")) > 1;
        // Where the formula fixes its result's storage from the frame's column
        // storages, every partition takes it (a partition of gaps alone too).
        const bool rows_road = !p.all_fast || (!kinds.is_none() && [&] {
            for (auto item : py::reinterpret_borrow<py::dict>(kinds)) {
                if (asks_rows(tc::kinds_from_tuple(item.second))) return true;
            }
            return false;
        }());
        const std::string fixed = fixed_storage(p.tree, tc::attr(df, "dtypes"), rows_road);
        py::object storage = fixed.empty() ? py::object(py::none()) : py::object(py::str(fixed));
        if (!fixed.empty() && return_type == "object") return_type = fixed;
        // (each row's road reads each value by itself: a partition of gaps alone there is as the whole column's)
        if (rows_road || !parts_joined) beside = py::none();
        value = tc::attr(work, "map_partitions")(partition_formula(), step, new_column, py::bool_(by_rows), kinds,
                                                 positions_passed, constants_of_step, py::bool_(parts_joined), storage,
                                                 beside,
                                                 py::arg("meta") = py::make_tuple(new_column, py::str(return_type)));
    } else if (return_type.empty()) {
        value = tc::attr(work, "apply")(row_function(p.code, p.constants, constants_of_step), py::arg("axis") = 1);
    } else if (partitioned) {
        value = tc::attr(work, "apply")(row_function(p.code, p.constants, constants_of_step), py::arg("axis") = 1,
                                      py::arg("meta") = py::make_tuple(new_column, py::str(return_type)));
    } else {
        raise_named(PyExc_AttributeError, "Wrong engine ", engine);
    }
    if (partitioned && !partition) {
        // Nothing of a Dask frame runs before it is computed: the column is set
        // on a copy, so that a refusal met then leaves the caller's frame as
        // it was (it computes as before).
        py::object out = tc::attr(given, "copy")();
        set_item(out, new_column, value);
        return out;
    }
    set_item(given, new_column, value);
    return py::reinterpret_borrow<py::object>(given);
}

py::object run_formula(py::handle df, py::handle step) { return run_formula_of(df, step, py::none(), false); }

py::object get_lambda_compiled(py::handle eval_statement) {
    return py::module_::import("builtins").attr("compile")(eval_statement, "<formula>", "eval");
}

// A one-row copy of a Spark frame as the pandas frame of its batch: pandas on
// Spark's own conversion, but for an integer column the row holds no value in,
// which that conversion gives as a float and the batch as pandas' nullable
// integer of the column's width.
py::object spark_row_as_pandas(py::handle copy) {
    py::object out = tc::attr(copy, "to_pandas")();
    for (py::handle item : tc::attr(tc::attr(copy, "dtypes"), "items")()) {
        py::object label = item[py::int_(0)], held = item[py::int_(1)];
        if (!py::isinstance<py::dtype>(held)) continue;
        const char kind = py::reinterpret_borrow<py::dtype>(held).kind();
        if (kind != 'i' && kind != 'u') continue;
        if (!tc::attr(tc::attr(get_item(out, label), "dtype"), "kind").equal(py::str("f"))) continue;
        std::string nullable(tc::utf8(tc::attr(held, "name")));
        nullable[0] = kind == 'u' ? 'U' : 'I';
        if (kind == 'u') nullable[1] = 'I';
        set_item(out, label, tc::attr(get_item(out, label), "astype")(nullable));
    }
    return out;
}

py::object instant_eval(py::handle formula_statement, py::handle df, py::handle row_no) {
    refuse_bracketed_columns(df, formula_statement);
    refuse_repeated_columns(df, formula_statement, false);
    long long row = py::cast<long long>(row_no);
    py::object engine = engine_of(df);
    py::object given = is_engine(engine, "PANDAS") ? by_first_level(df, formula_statement) : py::reinterpret_borrow<py::object>(df);
    df = given;
    // A row of a Spark frame is evaluated as its batch would be, on pandas.
    const bool as_batch = row != -1 && is_engine(engine, "SPARK");
    if (row == -1) {
        Prepared p = prepare(df, engine, formula_statement, true, std::string());
        if (numbers_rows(p.tree) && p.row_columns.empty()) {
            // CREATE_INDICES numbers the frame's rows, whatever else the formula
            // holds: its value is the column the step gives the frame, worked
            // out over the rows' positions alone (no column of the frame is read)
            py::object n = tc::attr(df, "shape")[py::int_(0)];
            if (!PyLong_Check(n.ptr())) n = py::int_(py::len(df));
            const std::string positions = positions_name(df, formula_statement);
            py::dict columns;
            columns[tc::make_text(positions)] = tc::attr(tc::module("numpy"), "arange")(n, py::arg("dtype") = "int64");
            py::object frame = tc::lookup("pandas", "DataFrame")(columns);
            py::object pandas = engine_member("PANDAS");
            Prepared q = prepare(frame, pandas, formula_statement, true, positions);
            bound_sizes(q.tree, frame, pandas);
            py::object instants = step_values(q);
            py::object value = q.use_fast ? eval_relabelled(frame, q.code, instants)
                                          : drive_rows(frame, q.code, q.row_columns, q.constants, instants);
            // (one column of the frame's length on both roads, as the step sets it)
            return tc::lookup("pandas", "Series")(value, py::arg("index") = tc::attr(frame, "index"));
        }
        bound_sizes(p.tree, py::none(), p.engine);
        py::object instants = step_values(p);
        py::dict locals;
        locals["TableCraftC2"] = library();
        if (py::object read = constants_of(p.constants, instants); !read.is_none()) locals["_trv_const"] = read;
        put_step_values(locals, instants);
        return eval_code(p.code, empty_globals(), locals);
    }
    py::object builtins = py::module_::import("builtins");
    py::object rows = builtins.attr("slice")(row_no, py::int_(row + 1));
    py::object copy = tc::attr(get_item(tc::attr(df, "iloc"), rows), "copy")();
    if (as_batch) copy = spark_row_as_pandas(copy);
    // made for the one row it runs on: its vectorised forms count that row
    // alone, as the columns they are given hold it
    const std::string positions = positions_name(df, formula_statement);
    Prepared p = prepare(copy, as_batch ? engine_member("PANDAS") : engine, formula_statement, true, positions);
    refuse_text_conditions(p.tree, as_batch ? copy : py::reinterpret_borrow<py::object>(df));
    // the road the whole column takes (its categories read by value), as the formula step decides it
    if (p.use_fast && is_engine(p.engine, "PANDAS") &&
        reads_number_objects(as_batch ? copy : read_by_value(df, p.row_columns), p.row_columns)) {
        p = prepare(df, p.engine, formula_statement, false, positions);
    }
    if (reads_positions(p, positions)) {
        // the row's position in the whole frame (row_no counts from its end
        // when negative); a copy without a row (a row_no beyond the frame)
        // stays without one, so that reading it fails as for any formula
        const long long rows_of = py::cast<long long>(tc::attr(df, "shape")[py::int_(0)]);
        py::list position;
        if (py::len(copy) > 0) position.append(py::int_(row < 0 ? rows_of + row : row));
        set_item(copy, tc::make_text(positions), position);
    }
    bound_sizes(p.tree, copy, p.engine);
    if (is_engine(p.engine, "PANDAS")) copy = read_by_value(copy, p.row_columns);
    py::object instants = step_values(p);
    py::str result_column("__TRV_FORMULA_RESULT__");
    if (p.use_fast) {
        // (labelled as the step labels a pandas frame's: a constant's column by position)
        set_item(copy, result_column, is_engine(p.engine, "PANDAS") ? eval_relabelled(copy, p.code, instants)
                                                                    : eval_whole(copy, p.code, instants));
    } else {
        py::object value = is_engine(p.engine, "PANDAS")
                               ? drive_rows(copy, p.code, p.row_columns, p.constants, instants)
                               : tc::attr(copy, "apply")(row_function(p.code, p.constants, instants), py::arg("axis") = 1);
        set_item(tc::attr(copy, "loc"), py::make_tuple(builtins.attr("slice")(py::none()), result_column), value);
    }
    return get_item(tc::attr(get_item(copy, result_column), "iloc"), py::int_(0));
}

}  // namespace

py::object read_by_value(py::handle df, const std::vector<std::string>& columns) {
    py::object category = tc::lookup("pandas", "CategoricalDtype");
    py::object view;
    for (const std::string& name : columns) {
        py::str key = tc::make_text(name);
        if (!tc::truthy(tc::attr(tc::attr(df, "columns"), "__contains__")(key))) continue;
        py::object col = get_item(df, key);
        if (!py::isinstance(col, tc::lookup("pandas", "Series"))) continue;
        py::object dtype = tc::attr(col, "dtype");
        py::object values;
        if (py::isinstance(dtype, category)) {
            values = tc::category_values(col);
        } else if (arrow_decimals(dtype)) {
            // Arrow's decimals as the Decimals each row reads (pandas' NA for a
            // missing one), which the row road computes with the host's decimal
            // arithmetic: the array module has none of its own for them
            values = tc::attr(col, "astype")("object");
        } else {
            continue;
        }
        if (!view) view = tc::attr(df, "copy")(py::arg("deep") = false);
        set_item(view, key, values);
    }
    return view ? view : py::reinterpret_borrow<py::object>(df);
}

void register_formula_partitions(py::module_& m) {
    tc::def_function(m, "_result_storage_rows", {}, result_storage_table,
                     "What each catalogue function gives as far as a formula fixes its result's storage from its "
                     "operands' storages: name -> (\"passes\" the values of the parameters given | \"gap\" | "
                     "\"by values\": its values tell, parameters).");
    tc::def_function(m, "_column_kinds", {"df", "columns"}, column_kinds,
                     "The kinds of the values of the named object columns of a pandas frame, as the formula step "
                     "reads them: column name -> (integers, numbers, missing, others) flags.");
    tc::def_function(m, "_run_formula_partition",
                     {"df", "step", "kinds", tc::opt("positions"), tc::opt("instants"), tc::opt("joined")},
                     [](py::handle df, py::handle step, py::handle kinds, py::handle positions, py::handle instants,
                        py::handle joined) {
                         return run_formula_of(df, step, kinds, true, positions, instants,
                                               joined && !joined.is_none() && tc::truthy(joined));
                     },
                     "The formula step on a pandas partition of a larger frame, whose object columns hold the "
                     "kinds given (as _column_kinds gives them, or None) and, where the formula numbers rows, the "
                     "positions the whole frame gave its rows in the column named `positions`, and returns the "
                     "same frame; `instants`: the values of the constants of the step (NOW, TODAY...) that the "
                     "whole frame's step took, read in every row (None: taken here); `joined`: the partition's "
                     "column is joined to the others' as pandas concatenates them, so that its rows' values other "
                     "than numbers are kept as the objects each row gives.");
}

void add_formula_evaluation(tc::ClassBuilder& c) {
    c.staticmethod("_step_run_formula", {"df", "step"}, run_formula,
                   "Sets column NEW_COLUMN_NAME of the frame to the formula's value (vectorised when every "
                   "function has a vectorised form, no column it reads holds floats, Decimals, fractions or "
                   "flags as objects, nor numbers beside texts, and no `and`, `or`, `not`, if-else, `in` or `is` "
                   "takes the truth, membership or identity of a column, else per row) and returns the same frame.");
    c.staticmethod("_get_lambda_compiled", {{"eval_statement", tc::Str}}, get_lambda_compiled,
                   "The expression compiled under the source name \"<formula>\".");
    c.staticmethod("instant_eval", {{"formula_statement", tc::Str}, "df", {"row_no", tc::Int}}, instant_eval,
                   "The formula's value for the row at position row_no of the frame (on a one-row copy; a Spark "
                   "frame's as the pandas frame of its batch), or without any row when row_no is -1.");
}

}  // namespace tablecraft
