// The names the worksheet manager binds when it loads, the module's own
// call-time lookups and the busy-flag scope shared by its operations.
#include "sheetdesk.hpp"

namespace sheetdesk {

// Binds the Python names the manager works with and gives the other files small helpers that read
// them back. own() looks a name up at each call, and step_type(), step_param() and op_result() go
// through it, so the names bound here must be in place before those helpers run. equals() and
// contains() turn CPython's three-way answers into a bool or a C++ exception. BusyScope sets a
// flag on the sheetkit and puts the former state back when it is released or destroyed.
void import_dependencies(py::module_& m) {
    tc::import_names(m, {
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.basekinds", "Err"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basesettings", "basesettings_glbl"},
        {"tarvenacore.steps", "Step"},
        {"tarvenacore.steps", "StepType"},
        {"tarvenacore.steps", "StepParam"},
        {"tarvenacore.tablecraft", "TableCraftC"},
        {"tarvenacore.diskview", "LocalFile"},
        {"tarvenacore.gatewarden", "gatewarden_glbl"},
        {"tarvenacore.socketwire", "APIFooter"},
        {"tarvenacore.sheetkit", "Worksheet"},
        {"tarvenacore.sheetkit", "ActivityLog"},
        {"tarvenacore.sheetkit", "ActivityState"},
        {"tarvenacore.sheetkit", "ActivityType"},
        {"tarvenacore.sheetkit", "ColViewStat"},
        {"tarvenacore.sheetkit", "ColStats"},
        {"tarvenacore.api_base", "LocalFileConnConf"},
        {"tarvenacore.api_base", "WorkerFileConnConf"},
        {"tarvenacore.api_base", "InMemoryConnConf"},
        {"tarvenacore.api_def", "LoadRequest"},
        {"tarvenacore.api_def", "RunStepsRequest"},
        {"tarvenacore.sampling", "SamplingSettings"},
        {"tarvenacore.util", "TRVTimer"},
        {"tarvenacore.util", "PythonModuleNameValidator"},
    });
    m.attr("np") = tc::module("numpy");
    m.attr("pd") = tc::module("pandas");
    m.attr("os") = tc::module("os");
    m.attr("time") = tc::module("time");
    // Seconds a step run waits for a frame that a reset is replacing.
    m.attr("MISSING_DF_WAIT_SEC") = py::int_(1);
}

py::object own(const char* name) { return tc::lookup(kModule, name); }
py::object step_type(const char* name) { return tc::attr(own("StepType"), name); }
py::object step_param(const char* name) { return tc::attr(own("StepParam"), name); }
py::object logger_of(py::handle self) { return tc::attr(self, "logger"); }

// Identical objects count as equal without their own comparison being asked, so a NaN object
// equals itself here.
bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// For a dict this tests the keys, and an unhashable key raises instead of answering false.
bool contains(py::handle mapping, py::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object op_result(py::kwargs kwargs) { return own("OPResult")(**kwargs); }

BusyScope::BusyScope(py::handle sheetkit) : sheetkit_(py::reinterpret_borrow<py::object>(sheetkit)) {
    // The old value has to be read before the flag is set. In nested scopes the inner one reads
    // true here, so its release leaves the flag alone and only the outer scope clears it.
    prev_ = tc::attr(sheetkit_, "busy");
    sheetkit_.attr("busy") = py::bool_(true);
}

void BusyScope::release() {
    if (done_) return;
    // Marked before the write, so that a write that raises is not tried a second time by the
    // destructor.
    done_ = true;
    if (!tc::truthy(prev_)) sheetkit_.attr("busy") = prev_;
}

BusyScope::~BusyScope() {
    if (done_) return;
    // Leaving through an error: restore without hiding that error.
    tc::cleanup_python([&] {
        // A Python error that got out of a destructor would end the process. Calling release()
        // directly is the way to let a failed write reach the caller.
        try {
            release();
        } catch (py::error_already_set&) {
            // the original error is the one the caller needs
        }
    });
}

}  // namespace sheetdesk
