/*
 * Binds the names that the flowkit classes look up at call time, then registers AirflowHelper and
 * the workflows facade that forwards to it.
 */
#include "flowkit.hpp"

TC_MODULE(flowkit, m) {
    m.doc() = "Workflows: deploy workflow files to the current region and run Airflow tasks on workers of "
              "their own.";
    m.attr("os") = tc::module("os");
    tc::import_names(m, {
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.zonekeeper", "regions"},
    });
    flowkit::register_airflow_helper(m);  // AirflowHelper
    flowkit::register_workflows(m);       // workflows
}
