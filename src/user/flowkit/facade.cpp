// workflows: the user's entry for deploying workflow files to the current
// region and for running Airflow tasks.
#include "flowkit.hpp"

namespace flowkit {
namespace {

void deploy(py::handle service_key, py::handle dag_key, py::handle files_path) {
    py::object region = tc::attr(name("regions"), "current_region")();
    // Tested before the first attribute access: a None region would otherwise fail below with an
    // AttributeError that says nothing about the connection.
    if (region.is_none()) tc::raise(PyExc_ConnectionError, "Could not connect to current region");
    // The region is looked up on each call, so the files go to whichever region is current at that
    // moment.
    region.attr("deploy_workflow")(py::arg("service_key") = service_key, py::arg("dag_key") = dag_key,
                                   py::arg("files_path") = files_path);
}

py::object facade_airflow_params() { return tc::attr(name("AirflowHelper"), "get_airflow_params")(); }

// Hands every keyword argument of the facade call on to AirflowHelper: a call with a=1, b=2
// arrives there with the same two keywords.
void facade_run_airflow_task(const tc::Args& extra) {
    py::dict copied = py::reinterpret_borrow<py::dict>(extra.varkw).attr("copy")();
    // PyObject_Call needs a tuple even when there are no positional arguments, so an empty one is
    // passed; it lives until the call ends.
    PyObject* r = PyObject_Call(tc::attr(name("AirflowHelper"), "run_airflow_task").ptr(), py::tuple().ptr(), copied.ptr());
    // A null result means that a Python exception is set, and error_already_set carries it on to
    // the caller.
    if (!r) throw py::error_already_set();
    // The raw pointer owns a new reference that must be released by hand; the result itself is
    // dropped.
    Py_DECREF(r);
}

}  // namespace

void register_workflows(py::module_& m) {
    tc::ClassBuilder c(m, "workflows");
    c.doc("Workflows: deploy workflow files to the current region, and run Airflow tasks on workers.");
    tc::make_facade(c);
    c.staticmethod("deploy", {{"service_key", tc::Str}, {"dag_key", tc::Str}, tc::opt("files_path")}, deploy,
                   "Deploys a workflow to current region.\n"
                   "To deploy on another region, please create a region instance and call region.deploy_workflow() instead\n"
                   ":param service_key: Workflow service key, as defined by your admin\n"
                   ":param dag_key: Workflow DAG (Directed Acyclic Graph) key\n"
                   ":param files_path: Files directory, or None for current dir");
    c.staticmethod("get_airflow_params", {}, facade_airflow_params,
                   "Returns Airflow DAG parameters that can be used to pass Tarvena AI worker parameters\n"
                   "such as service location, worker size etc.");
    c.staticmethod("run_airflow_task", {}, facade_run_airflow_task,
                   "Runs an Airflow task inside a DAG. This method is not intended to be used by itself.\n"
                   "Please view generated code for Airflow, or the documentation.\n"
                   ":param kwargs: Dynamic Airflow dag Task params",
                   tc::VAR_KW);
    c.build();
}

}  // namespace flowkit
