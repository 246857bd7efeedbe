// The names the worksheet model binds when it loads: the record reader, the
// step model, the connection records, the sampling record and the frame
// helpers, then the host modules it uses.
#include "sheetkit.hpp"

namespace sheetkit {

void import_dependencies(py::module_& m) {
    tc::import_names(m, {
        {"tarvenacore.basekinds", "TrvDeserializer"},
        {"tarvenacore.steps", "Step"},
        {"tarvenacore.steps", "StepType"},
        {"tarvenacore.steps", "StepParam"},
        {"tarvenacore.api_base", "ConnConfFactory"},
        {"tarvenacore.sampling", "SamplingSettings"},
        {"tarvenacore.computekit", "DataFrameUtil"},
    });
    m.attr("base64") = tc::module("base64");
    m.attr("copy") = tc::module("copy");
    m.attr("datetime") = tc::module("datetime");
    m.attr("threading") = tc::module("threading");
    m.attr("uuid") = tc::module("uuid");
    m.attr("pd") = tc::module("pandas");
}

py::object own(const char* name) { return tc::lookup(kModule, name); }
py::object step_type(const char* name) { return tc::attr(own("StepType"), name); }
py::object step_param(const char* name) { return tc::attr(own("StepParam"), name); }

}  // namespace sheetkit
