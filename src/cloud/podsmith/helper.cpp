// ContainerHelper: its class attributes and its operations, declared in one
// place in the order the class lists them; each group of operations lives in
// its own source file.
#include "podsmith.hpp"

namespace podsmith {

namespace {
// Deployment values: the worker image's repository (registry host and
// publishing organisation, then "tarvena") and the public address of the
// image template list.
constexpr const char* kImageName = "ghcr.io/tarvena-ai/tarvena";
constexpr const char* kTemplateListUrl = "https://tarvena-public.s3.amazonaws.com/k8s-templates/list.txt";
// Seconds an engine command may run before it is ended.
constexpr int kEngineCommandTimeoutSec = 300;
}  // namespace

// Binds these names in the module itself. This has to run before register_container_helper, which
// reads get_logger, Log and basesettings_glbl back from the module while it builds the class.
void register_imports(py::module_& m) {
    tc::import_names(m, {
                            {"tarvenacore.skyatlas", "LocalCloudNode"},
                            {"tarvenacore.skyatlas", "NodeState"},
                            {"tarvenacore.basesettings", "basesettings_glbl"},
                            {"tarvenacore.basekinds", "CoreDef"},
                            {"tarvenacore.basekinds", "OPResult"},
                            {"tarvenacore.journaldesk", "Log"},
                            {"tarvenacore.journaldesk", "LogManager"},
                            {"tarvenacore.journaldesk", "get_logger"},
                            {"tarvenacore.util", "OSHelper"},
                            {"tarvenacore.util", "VersionUtil"},
                        });
}

// The C++ constant gives only the starting value, 300.
void register_constants(py::module_& m) {
    // Read at every engine command, so it can be changed at run time.
    m.attr("ENGINE_COMMAND_TIMEOUT_SEC") = py::int_(kEngineCommandTimeoutSec);
}

// Ties each Python name to the C++ function that does the work; instance methods receive self
// first, static ones do not. The operations reach one another by these names through self (removal
// calls "_run_command", for example), so renaming an entry here breaks callers that still use the
// old string.
void register_container_helper(py::module_& m) {
    tc::ClassBuilder c(m, "ContainerHelper");
    c.doc("Runs the platform's worker image as the one local container \"tarvena\" through the "
          "container engine's command line (docker or podman), reports its state, starts, stops "
          "and removes it, lists local image versions, reads the catalogue of published image "
          "tags and opens an image pull in a terminal. Instances carry no state.");
    // Evaluated once, when the class is built; the operations then read self.logger at the moment
    // of use.
    c.attr("logger", m.attr("get_logger")(m.attr("Log").attr("CORE")));
    c.attr("basesettings", m.attr("basesettings_glbl"));
    // Holds no tag. Launching appends ":" and the version, so "1.4.2" gives
    // "ghcr.io/tarvena-ai/tarvena:1.4.2"; the local listing uses the bare name as the prefix that
    // picks its rows.
    c.attr("TRV_CONTAINER_IMAGE_NAME", py::str(kImageName));
    c.attr("TEMPLATE_LIST_URL", py::str(kTemplateListUrl));
    // Worked out at each read. A value of blanks alone also counts as not set, and
    // get_all_images_tags_ghub then logs an error and returns an empty list.
    c.property("REGISTRY_VERSIONS_URL", registry_versions_url, nullptr,
               "Address of the registry's package-versions list of the worker image: the setting "
               "registry_versions_url of section [container], or None when it is not set.");
    // Sent exactly as configured, so the setting must hold the complete header value. One with a
    // line break is refused before the request, which keeps it out of the logged trace.
    c.property("GHUB_READ_TOKEN", ghub_read_token, nullptr,
               "The Authorization header value for the registry: the setting ghub_read_token of section "
               "[container], or None when it is not set.");

    c.method("get_existing_node", {}, get_existing_node,
             "The node of the local worker container (running or stopped), or None.");
    c.staticmethod("_get_version_from_full_image_name", {{"image_full_name", tc::Str}},
                   get_version_from_full_image_name,
                   "The text between the first and the second ':' of an image name, or None without ':'.");
    c.method("_get_local_node", {}, get_local_node,
             "A LocalCloudNode RUNNING or STOPPED from the engine's container lists, or None.");
    c.method("container_is_running", {}, container_is_running,
             "Whether the container engine answers a listing of running containers.");
    c.method("list_trv_container_image_versions", {}, list_trv_container_image_versions,
             "Tags of the worker image in the engine's local image store (named tags only when their "
             "image has no other tag), or None when the image table cannot be read.");
    // Launching asks this for 50000 + i, so three worker processes probe 50000 to 50002, and a
    // port in use is left unpublished.
    c.staticmethod("_port_already_used", {{"port", tc::Int}}, port_already_used,
                   "Whether a TCP connection to 127.0.0.1 at the port succeeds.");
    // Tries with the shared folder mounted first, then once more without it if that fails.
    // STARTING means only that the engine accepted the command, not that the worker answers yet.
    c.method("run_trv_container_image", {{"version", tc::Str}}, run_trv_container_image,
             "Runs the worker image of the version as the detached container \"tarvena\"; "
             "(STARTING LocalCloudNode, success) or (None, error OPResult).");
    c.method("has_running_trv_container", {}, has_running_trv_container,
             "Whether the container \"tarvena\" is among the running containers.");
    c.method("has_not_running_trv_container", {}, has_not_running_trv_container,
             "Whether the container \"tarvena\" is among all containers, running or stopped.");
    c.staticmethod("_contains_tarvena_container_name", {{"container_list_str", tc::Str}},
                   contains_tarvena_container_name,
                   "Whether a container listing (header line first) has a line whose last word is \"tarvena\".");
    // An engine failure happens on the other thread and cannot reach the caller, who has to query
    // the state afterwards.
    c.method("start_tarvena_container", {tc::Param("reboot", py::bool_(false))}, start_tarvena_container,
             "Starts the container, or restarts it when reboot is true, on a background thread.");
    c.method("stop_tarvena_container", {}, stop_tarvena_container,
             "Stops the container on a background thread.");
    // Waits for the engine, unlike start and stop. The forced removal also takes a running
    // container, so no stop is needed first.
    c.method("delete_tarvena_container", {}, delete_tarvena_container,
             "Removes the container by force; an OPResult, never an error.");
    // Silence counts as failure, so a command sent through here must print something on success.
    // Launching uses `env` to hand over the proxy address, keeping it off the command line.
    c.method("_run_command", {{"command", tc::List}, tc::opt("env", tc::Dict)}, run_command,
             "Runs one engine command (an argument list, no shell) with the caller's environment plus "
             "`env`, and returns its standard output; RuntimeError when it prints nothing or does not "
             "end within ENGINE_COMMAND_TIMEOUT_SEC seconds.");
    c.method("_run_command_async", {{"command", tc::List}, tc::opt("env", tc::Dict)}, run_command_async,
             "Runs _run_command on a new background thread and returns at once.");
    c.staticmethod("_parse_k8s_template", {{"template", tc::Str}}, parse_k8s_template,
                   "(url, version, min_v, rec_v) of one entry line of the image template list.");
    c.method("get_all_images_tags", {}, get_all_images_tags,
             "The catalogue of worker image tags from the published template list (or its cache); the "
             "registry catalogue when the list cannot be read.");
    // Gives one list of tags per package version, skipping untagged ones. A failure is logged, not
    // raised, and whatever was gathered so far is returned, possibly nothing.
    c.method("get_all_images_tags_ghub", {}, get_all_images_tags_ghub,
             "The catalogue of worker image tags from the registry's package versions.");
    // For application 1.4.0 and the catalogue [["1.5.1", "latest"], ["1.4.3"], ["1.4.1"]] the
    // result is ("1.4.3", "1.5.1"): the highest version with the same major and minor, then the
    // newer one tagged latest. Without a match the first item is "latest".
    c.method("get_image_tags", {{"app_version", tc::Str}}, get_image_tags,
             "(tag to run for the application version, newer version tagged latest or None).");
    // The file name is fixed per platform, so each pull replaces the previous script. Outside
    // Windows a bash first line is added and the file is made executable.
    c.method("_save_pull_cmd", {{"pull_command", tc::Str}}, save_pull_cmd,
             "Writes the pull command into the pull script in the settings folder; returns its path.");
    // A terminal program that cannot be started goes unnoticed, so a normal return does not prove
    // that the pull began; an unknown operating system raises SystemError.
    c.method("_run_pull_cmd", {{"pull_command", tc::Str}}, run_pull_cmd,
             "Saves the pull script and opens a terminal window that runs it.");
    c.method("pull_image", {{"pull_command", tc::Str}}, pull_image,
             "Starts an image pull in a terminal window; failures are logged and raised.");
    c.build();
}

}  // namespace podsmith
