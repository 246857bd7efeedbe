// WorksheetManager: construction, the default worksheet, the code-friendly
// name and the release of the worksheet's frames; the class is assembled here
// from the members of the topic files, in catalogue order.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

void manager_init(py::handle self, py::handle sheetkit, py::handle node, py::handle running_on_node,
                  py::handle sampling_settings) {
    // The instance's dict is read before the fields below are set on it, and the value itself is
    // not used.
    tc::attr(self, "__dict__");
    self.attr("running_on_node") = running_on_node;
    // The new worksheet comes from create_worksheet of the class as the module names it now, not
    // of `self`, so an override in a subclass is not used here.
    self.attr("sheetkit") = sheetkit.is_none() ? own("WorksheetManager").attr("create_worksheet")()
                                               : py::reinterpret_borrow<py::object>(sheetkit);
    // The settings are written onto the worksheet itself, so a worksheet the caller passed in is
    // changed too. None leaves the settings it came with. This must follow the line above, which
    // sets the field read here.
    if (!sampling_settings.is_none()) tc::attr(self, "sheetkit").attr("sampling_settings") = sampling_settings;
    self.attr("node") = node;
    // None until a worker process is attached. run_step_list_on_node and _upload_model_files read
    // this field, while create_profile takes its socketline as an argument.
    self.attr("socketline") = py::none();
    self.attr("diskview") = own("LocalFile")();
    // While this is None, _update_df_meta_total_rows returns without touching the sampling
    // settings.
    self.attr("df_meta") = py::none();
    // One timer serves the whole manager, and run_step restarts it for the step at hand.
    self.attr("timer") = own("TRVTimer")();
    self.attr("process_uuid") = py::none();
    self.attr("tab_name") = py::none();
}

py::object get_code_friendly_sheetkit_name(py::handle self) {
    // The tab name is handed over as it stands, None included. The choice between it and the
    // default "Sheet" lies with the validator.
    return own("PythonModuleNameValidator")
        .attr("get_clean_module_name")(tc::attr(self, "tab_name"), py::arg("default_name") = "Sheet");
}

void delete_data(py::handle self) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    // The field itself is kept after the delete, so later calls still find a worksheet object
    // here.
    tc::host_assert(!sheetkit.is_none());
    sheetkit.attr("delete")();
}

}  // namespace

void register_manager(py::module_& m) {
    tc::ClassBuilder c(m, "WorksheetManager");
    c.doc("Owner and editor of one worksheet: loads data into it (a worksheet file, a local file, a frame "
          "in memory or through a worker process), runs step lists, and keeps its steps, frames, column "
          "views and activity log.");
    c.attr("logger", tc::logger("CORE"));
    // The parameters are listed in the order manager_init takes them after `self`; a change to one
    // list needs the same change in the other.
    c.init({tc::opt("sheetkit"), tc::opt("node"), {"running_on_node", py::bool_(false)}, tc::opt("sampling_settings")},
           manager_init,
           "A manager of `sheetkit` (a new worksheet when None) for the worker `node`; `sampling_settings`, "
           "when given, become the worksheet's. Contacts no worker.");
    add_results(c);
    c.staticmethod("create_worksheet", {}, [] { return own("Worksheet")(); }, "A new worksheet with its defaults.");
    add_log_entries(c);
    add_auth(c);
    add_step_run(c);
    add_step_lists(c);
    add_col_stats(c);
    add_loading(c);
    add_local_load(c);
    add_col_views(c);
    add_frames(c);
    add_row_totals(c);
    add_step_upkeep(c);
    add_files(c);
    add_excel(c);
    add_exports(c);
    add_import(c);
    add_dp_commands(c);
    add_profile(c);
    c.method("get_code_friendly_sheetkit_name", {}, get_code_friendly_sheetkit_name,
             "The tab name as a module name (\"Sheet\" when there is none).");
    c.method("delete", {}, delete_data, "Releases the worksheet's frames; the manager stays usable.");
    // The members are all added before this call, so a new add_ function belongs above it.
    c.build();
}

}  // namespace sheetdesk
