// WorkflowDeployMgr: finds a workflow service by its key through the console
// client, picks the deployable files of a local folder and hands them to the
// console's git push; WorkflowDeployMgrFactory makes managers from a console
// login, a region or a console client.
//
// Nothing here catches or retries: the lookup's and the push's results come
// back unchanged, and a folder that cannot be listed raises.
#include "flowlauncher.hpp"

namespace flowlauncher {



py::object own(const char* name) { return tc::lookup(kModule, name); }

namespace {

void mgr_init(py::handle self, py::handle k8s_client) { self.attr("k8s_client") = k8s_client; }

py::object deploy_workflow(py::handle self, py::handle service_key, py::handle destination, py::handle files_dir) {
    // the folder is a local path of the user's (the one home-folder rule),
    // listed before the console is asked for anything
    py::list paths = deployable_files(tc::expand_home(files_dir), tc::attr(self, "logger"));

    py::object client = tc::attr(self, "k8s_client");
    auto [service, result] = tc::unpack2(tc::attr(client, "get_workflow_service_by_key")(service_key));
    if (!tc::truthy(tc::attr(result, "success")) || service.is_none()) return result;

    py::object git_key = tc::attr(service, "git_key");
    if (git_key.is_none() || !tc::truthy(git_key)) {
        tc::raise(PyExc_AssertionError, py::str("Workflow: '") + tc::to_text(tc::attr(service, "name")) +
                                            py::str("' does not have a git key to push.\nPlease contact your "
                                                    "system administrator."));
    }
    tc::log(tc::attr(self, "logger"), "info", py::str("Deploying files: ") + py::str(paths));
    return tc::attr(client, "push_files_to_git")(py::arg("git_key") = git_key,
                                                 py::arg("push_folder_name") = destination,
                                                 py::arg("file_paths") = paths);
}

py::object new_manager(py::handle client) { return own("WorkflowDeployMgr")(client); }

py::object create(py::handle host_url, py::handle refresh_token) {
    py::object conf = own("K8sConfig")(py::arg("host_url") = host_url, py::arg("email") = py::str(""),
                                       py::arg("refresh_token") = refresh_token);
    py::object region = own("K8sRegion")(conf);
    return new_manager(own("K8sConsoleClient")(region));
}

}  // namespace

void register_manager(py::module_& m) {
    tc::ClassBuilder c(m, "WorkflowDeployMgr");
    c.doc("Deploys a workflow: the files of a local folder into a folder of a workflow service's git "
          "repository, through the console client.");
    c.attr("logger", m.attr("get_logger")(tc::attr(m.attr("Log"), "CORE")));
    c.init({"k8s_client"}, mgr_init, "A manager over the console client given (shared, not copied).");
    c.method("deploy_workflow",
             {{"workflow_service_key", tc::Str}, {"destination_dir_path", tc::Str}, {"files_dir_path", tc::Str}},
             deploy_workflow,
             "Pushes the regular files at the top of files_dir_path (a leading \"~\" the home folder; names starting "
             "with '.' or '__' left out; listed before the service is looked up) "
             "into destination_dir_path of the repository of the workflow service with that key; returns the "
             "lookup's error result or the push's result.");
    c.build();
}

void register_factory(py::module_& m) {
    tc::ClassBuilder c(m, "WorkflowDeployMgrFactory");
    c.doc("Makes WorkflowDeployMgr objects.");
    c.staticmethod("create", {{"host_url", tc::Str}, {"refresh_token", tc::Str}}, create,
                   "A manager over a new console client of that console address and refresh token.");
    c.staticmethod("create_with_region", {"region"},
                   [](py::handle region) { return new_manager(own("K8sConsoleClient")(region)); },
                   "A manager over a new console client of the region.");
    c.staticmethod("create_with_console_client", {"k8s_client"}, new_manager,
                   "A manager over the console client given.");
    c.build();
}

}  // namespace flowlauncher
