// The names the step runner binds when it loads, in load order. Only pandas
// among the frame libraries is needed here; every other library is imported by
// the operation that uses it, when it runs.
#include "tablecraft.hpp"

namespace tablecraft {

void import_dependencies(py::module_& m) {
    m.attr("base64") = tc::module("base64");
    m.attr("os") = tc::module("os");
    m.attr("sys") = tc::module("sys");
    m.attr("ast") = tc::module("ast");
    tc::import_names(m, {
        {"io", "BytesIO"},
        {"typing", "List"},
        {"typing", "Tuple"},
        {"typing", "Optional"},
        {"typing", "cast"},
        {"typing", "Any"},
    });
    m.attr("pd") = tc::module("pandas");
    tc::import_names(m, {
        {"tarvenacore.api_base", "ConnConfFactory"},
        {"tarvenacore.api_base", "InMemoryConnConf"},
        {"tarvenacore.api_base", "LocalFileConnConf"},
        {"tarvenacore.basesettings", "basesettings_glbl"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basekinds", "TRVFunction"},
        {"tarvenacore.basekinds", "TRVEng"},
        {"tarvenacore.basekinds", "CoreDef"},
        {"tarvenacore.tablecraft2", "TableCraftC2"},
        {"tarvenacore.computekit", "AllEngineTypes"},
        {"tarvenacore.steps", "Step"},
        {"tarvenacore.steps", "StepType"},
        {"tarvenacore.steps", "StepParam"},
        {"tarvenacore.uncompiled", "SQLHelper"},
        {"tarvenacore.util", "SQLUtil"},
        {"tarvenacore.util", "CodeMetaUtil"},
    });
}

}  // namespace tablecraft
