#include "flowkit.hpp"

TC_MODULE(flowkit, m) {
    m.doc() = "Workflows: deploy workflow files to the current region and run Airflow tasks on workers of "
              "their own.";
    tc::import_names(m, {
        {"os", "os"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.zonekeeper", "regions"},
    });
    flowkit::register_airflow_helper(m);  // AirflowHelper
    flowkit::register_workflows(m);       // workflows
}
