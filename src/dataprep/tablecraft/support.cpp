// Helpers shared by the step operations: parameter access, engine tests,
// standard output.
#include "tablecraft.hpp"

namespace tablecraft {

py::object runner_class() { return tc::lookup("tarvenacore.tablecraft", "TableCraftC"); }

py::object param_key(const char* name) { return tc::attr(tc::lookup("tarvenacore.steps", "StepParam"), name); }

py::object kind(const char* name) { return tc::attr(tc::lookup("tarvenacore.steps", "StepType"), name); }

py::object engine_member(const char* name) {
    return tc::attr(tc::lookup("tarvenacore.basekinds", "TRVEng"), name);
}

py::object params_of(py::handle step) { return tc::attr(step, "step_params"); }

py::object get_item(py::handle obj, py::handle key) {
    PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void set_item(py::handle obj, py::handle key, py::handle value) {
    // pandas takes an assignment into a frame held by fewer references than a
    // Python statement holds for a chained assignment and warns; hold one
    // more, as the interpreter's own value stack does.
    py::object hold = py::reinterpret_borrow<py::object>(obj);
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object get_param(py::handle params, const char* name) { return get_item(params, param_key(name)); }

bool has_param(py::handle params, const char* name) {
    int r = PySequence_Contains(params.ptr(), param_key(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object engine_of(py::handle df) { return tc::attr(runner_class(), "get_eng")(df); }

bool is_engine(py::handle engine, const char* name) { return engine.equal(engine_member(name)); }

void say(py::handle text) { tc::print_stdout(py::make_tuple(text)); }
void say(const std::string& text) { say(py::str(text)); }

void raise_named(PyObject* type, const char* prefix, py::handle value, const char* suffix) {
    py::str text = py::str(prefix) + tc::to_text(value) + py::str(suffix);
    tc::raise(type, text);
}

}  // namespace tablecraft
