// The formula-function library: the catalogue of formula functions, the
// callable objects that carry them, the column helpers and the bodies.
#pragma once

#include "common.hpp"

#include <cstddef>
#include <string>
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
};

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
// __kwdefaults__, __annotations__, __signature__) and the host's binding rules
// and messages, declared "int" / "str" parameters checked for their exact type.
// `annotations` maps parameter names (and "return") to annotation objects.
// `compiled_wording`: binding errors worded as a compiled extension words them
// (the wording of the text, logic, date and statistics formulas) rather than
// as a host function.
py::object make_formula_function(const std::string& qualname, const std::string& name, const char* params,
                                 const std::vector<std::pair<std::string, std::string>>& decl,
                                 py::dict annotations, Body body, bool compiled_wording = false);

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
// Whether `v` is a pandas Series (exactly, not a subclass check of other engines).
bool is_pandas_series(py::handle v);
// `result` as a Series on the index of `col` when `col` is a Series, else as it is.
inline py::object keep_index(py::object result, py::handle col) {
    if (is_pandas_series(col)) return series_like(result, col);
    return result;
}
// The get_column registered at load (borrowed, lives as long as the class):
// while TableCraftC2.get_column is still this one, an aggregate may take a
// number literal as the constant column get_column would build from it.
extern PyObject* g_get_column;
// TableCraftC2.<name> of this module, looked up at call time.
py::object own(const char* name);

}  // namespace tablecraft2
