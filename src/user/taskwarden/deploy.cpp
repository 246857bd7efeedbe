// Deployments from a process: a model folder as a new published version on
// a model host of the cluster, and workflow files to a workflow service.
#include "taskwarden.hpp"

#include "modeldeploy.hpp"

namespace taskwarden {
namespace {

// Both deployments start the same way: the handle's own get_console_client turns a host URL and a
// token into a console client. The model path passes that client straight to
// tc::deploy_model_version, while the workflow path reads the client's region and has a manager
// built from it. Neither sets a field on the handle, and add_deploy_ops exposes both as methods of
// the class.
py::object deploy_console(py::handle self, py::handle host_url, py::handle token) {
    return self.attr("get_console_client")(py::arg("host_url") = host_url, py::arg("refresh_token") = token);
}

// model_dir is passed on exactly as given, None included, so unlike deploy_workflow no default
// folder is chosen here.
void deploy_model(py::handle self, py::handle deployment_key, py::handle prefix, py::handle model_name,
                  py::handle model_dir, py::handle host_url, py::handle auth_token) {
    tc::deploy_model_version(deploy_console(self, host_url, auth_token), name("ModelHostClient"), deployment_key,
                             prefix, model_name, model_dir, tc::attr(self, "logger"));
}

void deploy_workflow(py::handle self, py::handle service_key, py::handle workflow_key, py::handle files_dir_in,
                     py::handle host_url, py::handle refresh_token) {
    py::object files_dir = py::reinterpret_borrow<py::object>(files_dir_in);
    // None and an empty text both select the current folder, which is looked up at call time, so
    // an earlier change of directory counts.
    if (files_dir.is_none() || !tc::truthy(files_dir)) files_dir = tc::lookup("os", "getcwd")();
    py::object client = deploy_console(self, host_url, refresh_token);
    py::object region = tc::attr(client, "region");
    py::object username = tc::attr(region, "username");
    if (username.is_none() || !tc::truthy(username)) username = py::str("tarvena_ai");
    py::object mgr = tc::attr(name("WorkflowDeployMgrFactory"), "create_with_region")(region);
    // The destination starts with the region's user name, or with the fallback above when that is
    // None or empty: user "u1" and key "daily" give "u1/daily".
    py::object result = mgr.attr("deploy_workflow")(
        py::arg("workflow_service_key") = service_key,
        py::arg("destination_dir_path") = join_text({username, py::str("/"), py::reinterpret_borrow<py::object>(workflow_key)}),
        py::arg("files_dir_path") = files_dir);
    // raise_failed throws with the result's msg and details, so the closing log line is reached
    // only after a successful deployment.
    if (!tc::truthy(tc::attr(result, "success"))) raise_failed("Could not deploy workflow files. \n", result);
    tc::log(tc::attr(self, "logger"), "info", "Deploy workflow files finished.");
}

}  // namespace

void add_deploy_ops(tc::ClassBuilder& c) {
    // The declared names are what Python callers use as keywords, and they reach the C++
    // parameters by position: workflow_files_dir_path arrives as files_dir_in. Keep both orders in
    // step.
    c.method("deploy_model",
             {{"deployment_key", tc::Str}, {"prefix", tc::Str}, {"model_name", tc::Str}, tc::opt("model_dir", tc::Str),
              tc::opt("host_url", tc::Str), tc::opt("auth_token", tc::Str)},
             deploy_model,
             "Deploys the model files of `model_dir` (default: the current folder) as a new published version of "
             "`prefix`/`model_name` for a model deployment of the cluster, registering the model when it is new. "
             "SystemError naming the failed step.");
    c.method("deploy_workflow",
             {{"workflow_service_key", tc::Str}, {"workflow_key", tc::Str}, tc::opt("workflow_files_dir_path", tc::Str),
              tc::opt("host_url", tc::Str), tc::opt("refresh_token", tc::Str)},
             deploy_workflow,
             "Pushes the files of a local folder (default: the current folder) to the git repository of a "
             "workflow service, under <user name>/<workflow_key>. SystemError when the deployment fails.");
}

}  // namespace taskwarden
