// Worker creation on a cluster region (launch, wait until ready, bind a new
// Worker), reuse of a running worker, and task runs on a worker of their own.
#include "zonekeeper.hpp"

namespace zonekeeper {
namespace {

// Turns a worker configuration into a running pod bound to a Worker, picks a running worker
// instead where that is allowed, and runs tasks on workers made for them. Creation goes from
// create_worker, which settles the configuration, to _create_worker, which fills in defaults, to
// _launch_new_k8s_node, which starts the pod and blocks until it is ready. get_or_create_worker
// and run_task enter the same chain through create_worker. The steps call each other as attributes
// of the region, and a finished worker is added to the region's cached worker list.
py::object load_config(py::handle worker_config) {
    return tc::config_dict(worker_config, own("JsonLoader"), tc::ConfigForms::ANY, PyExc_TypeError,
                           "A worker configuration must be a dictionary, got ", true);
}

// Without a configuration both defaults are looked up here and named in one log line; the
// resulting dictionary then passes through load_config like any given one. An empty dictionary is
// not None, so its defaults are filled in by the next step instead.
py::object create_worker(py::handle self, py::handle worker_config) {
    py::object config = py::reinterpret_borrow<py::object>(worker_config);
    if (config.is_none()) {
        py::object size = tc::attr(self, "get_default_worker_size")();
        py::object image = tc::attr(self, "get_default_worker_image")();
        py::dict defaults;
        defaults["worker_size"] = size;
        defaults["worker_image"] = image;
        config = defaults;
        tc::log(region_logger(), "info",
                py::str("Using the default worker size '") + tc::to_text(size) + py::str("' and image '") +
                    tc::to_text(image) + py::str("'."));
    }
    return tc::attr(self, "_create_worker")(load_config(config));
}

// The Worker starts without a node and gets one only after the launch has succeeded. It joins the
// cached list last, so an error in the launch or the binding leaves that list unchanged.
py::object create_worker_from(py::handle self, py::handle config_in) {
    py::object worker = own("Worker")(self);
    // The caller's dictionary is left as given: the defaults go into a copy.
    py::dict config = py::reinterpret_steal<py::dict>(PyDict_Copy(config_in.ptr()));
    if (!config) throw py::error_already_set();
    if (!config.contains("worker_size")) {
        py::object size = tc::attr(self, "get_default_worker_size")();
        tc::log(region_logger(), "info", py::str("Using the default worker size '") + tc::to_text(size) + py::str("'."));
        config["worker_size"] = size;
    }
    if (!config.contains("worker_image")) {
        py::object image = tc::attr(self, "get_default_worker_image")();
        tc::log(region_logger(), "info",
                py::str("Using the default worker image '") + tc::to_text(image) + py::str("'."));
        config["worker_image"] = image;
    }
    // Blocks until the pod is ready, or raises.
    py::object node = tc::attr(self, "_launch_new_k8s_node")(config);
    worker.attr("assign_node")(node);
    // Adds to the cached field itself, not to the read-only copy that worker_list hands out, so
    // the new worker is seen before the next reload.
    tc::attr(self, "_Region__worker_list").attr("append")(worker);
    return worker;
}

// Compares the lower-cased text of the value with "true": True and "TRUE" switch the flag on,
// while 1 and "yes" leave it off, as does a missing key.
bool flag(py::dict config, const char* key) {
    if (!config.contains(key)) return false;
    return tc::lower(tc::to_text(config[key])).equal(py::str("true"));
}

// Works in three stages: read and check the settings, build the launch records, then launch and
// wait. An unusable setting is raised in the first stage, before a worker number is drawn or a pod
// is asked for.
py::object launch_new_k8s_node(py::handle self, py::handle config_in) {
    py::dict config = py::reinterpret_borrow<py::dict>(config_in);
    // Only the presence of a key is tested here, and either name will do; the value is read by
    // configured_text below.
    tc::host_assert(config.contains("worker_size") || config.contains("cloud_worker_size"),
                    "No worker_size located in Worker config");
    tc::host_assert(config.contains("worker_image") || config.contains("cloud_worker_image"),
                    "No worker_image located in Worker config");
    // An unset setting (None, as an unset Airflow variable gives it, or a
    // blank text) is named here, before anything is asked of the console.
    py::object size = configured_text(
        config, config.contains("cloud_worker_size") ? "cloud_worker_size" : "worker_size", "the size's text");
    // The "cloud_" name wins when both are given, and its presence decides, not its value: a
    // cloud_worker_image of None is still the one read, even beside a filled worker_image.
    py::object image = configured_text(
        config, config.contains("cloud_worker_image") ? "cloud_worker_image" : "worker_image", "the image's text");
    bool pull_new_image = flag(config, "k8s_pull_new_image");
    bool bypass_ssl = flag(config, "bypass_ssl_verification");
    py::object distributed = py::none();
    if (config.contains("distributed_conf_dict")) {
        py::object given = config["distributed_conf_dict"];
        if (PyDict_Check(given.ptr())) {
            distributed = given;
        } else if (PyUnicode_Check(given.ptr())) {
            // Text is parsed as JSON, so a configuration kept as plain strings can carry this
            // setting too.
            distributed = tc::json_loads(given);
        } else {
            tc::raise(PyExc_ValueError, py::str("Unknown distributed_conf param: ") + tc::to_text(given) +
                                            py::str(" Please use a dictionary or json string"));
        }
    }
    py::object k8s_region = tc::attr(self, "get_k8s_region")();
    // The number comes from the console and makes the name: 12 gives "Worker-12".
    py::object number = tc::attr(console(self), "get_new_worker_counter")();
    py::str worker_name = py::str("Worker-") + tc::to_text(number);

    // The image setting is used as the template's id, while the size setting becomes the instance
    // type below.
    py::object template_ = own("InstanceTemplate")(py::arg("instance_template_id") = image,
                                                   py::arg("region") = k8s_region);
    py::object instance_config = own("CloudInstanceConfig")(py::arg("name") = worker_name,
                                                            py::arg("instance_template") = template_);
    py::object type_def = own("CloudInstanceTypeDef").attr("get_empty_k8s")();
    type_def.attr("instance_type") = size;
    // Options are set only when asked for; otherwise the record keeps what its constructor gave
    // it.
    py::object params = own("AdditionalParams")();
    // "Always" is the Kubernetes policy that checks the registry at each container start, even
    // when the node already holds an image of that name.
    if (pull_new_image) params.attr("set_image_pull_policy")("Always");
    if (bypass_ssl) params.attr("set_bypass_ssl_verification")(true);
    // An empty dictionary, or the text "{}", counts as no setting.
    if (!distributed.is_none() && tc::truthy(distributed)) params.attr("set_distributed_conf_dict")(distributed);

    py::str region_text = tc::to_text(k8s_region);
    py::object logger = region_logger();
    tc::log(logger, "info", py::str("Starting ") + worker_name + py::str(" on region: ") + region_text);
    py::object api = own("gatewarden_glbl");
    auto [node, result] = tc::unpack2(api.attr("launch_node")(
        py::arg("region") = k8s_region, py::arg("instance_type_def") = type_def,
        py::arg("instance_config") = instance_config, py::arg("additional_params") = params));
    // Both halves are tested, since the code below reads the node's attributes and a reported
    // success alone does not prove there is a node.
    if (!tc::truthy(tc::attr(result, "success")) || node.is_none()) {
        tc::raise(PyExc_SystemError, py::str("Could not launch kubernetes Worker '") + worker_name + py::str("': ") +
                                         tc::to_text(tc::attr(result, "msg")) + py::str(" - ") +
                                         tc::to_text(tc::attr(result, "details")));
    }
    tc::log(logger, "info",
            py::str("Started ") + worker_name + py::str(" on region: ") + region_text +
                py::str(". Will wait until it is ready."));
    // Taken before the wait because both the wait and the error for a pod that is not ready need
    // it.
    py::object instance_id = tc::attr(node, "instance_id");
    bool ready = tc::truthy(api.attr("wait_until_node_to_be_ready")(
        py::arg("region") = k8s_region, py::arg("instance_id") = instance_id, py::arg("initial_wait_secs") = own("NEW_WORKER_FIRST_CHECK_SEC")));
    py::str node_name = tc::to_text(tc::attr(node, "name"));
    if (!ready) {
        // The pod may still be running (and billed): its instance id lets the
        // user end it.
        tc::raise(PyExc_SystemError, node_name + py::str(" did not get ready. Please try again later. Instance id: ") +
                                         tc::to_text(instance_id));
    }
    tc::log(logger, "info", node_name + py::str(" is ready."));
    return node;
}

// A given configuration leads straight to a new worker, without comparing it with the running
// ones. Otherwise the order is the local worker, the running worker with the most memory, then a
// new default one.
py::object get_or_create_worker(py::handle self, py::handle worker_config, const tc::Args&) {
    py::object logger = region_logger();
    if (!worker_config.is_none()) {
        tc::log(logger, "info", "No workers found, creating a new one.");
        return tc::attr(self, "create_worker")(worker_config);
    }
    // Asked before the worker list is touched, so code on a worker gets its own worker without a
    // possible reload of that list.
    if (tc::truthy(tc::attr(own("basestate_glbl"), "is_worker"))) {
        tc::log(logger, "info", "Code running on a worker, returning self.");
        return tc::attr(self, "get_local_worker")();
    }
    py::list ready;
    for (py::handle worker : tc::attr(self, "worker_list")) {
        // Workers that are shutting down are left out, so a list holding nothing else leads to a
        // new worker.
        if (!tc::truthy(tc::attr(worker, "terminating"))) ready.append(worker);
    }
    if (py::len(ready) == 0) {
        tc::log(logger, "info", "No workers found, creating a new one.");
        return tc::attr(self, "create_worker")();
    }
    py::object largest = ready[0];
    bool found_larger = false;
    for (py::handle worker : ready) {
        py::object mem = tc::attr(worker, "total_mem_gb");
        py::object largest_mem = tc::attr(largest, "total_mem_gb");
        // The two truth tests keep a missing memory size out of the comparison, where None against
        // a number would raise. The strict test keeps the earlier worker on a tie: sizes 16, 32,
        // 32 pick the second.
        if (tc::truthy(mem) && tc::truthy(largest_mem) && mem > largest_mem) {
            largest = py::reinterpret_borrow<py::object>(worker);
            found_larger = true;
        }
    }
    py::str text = py::str("Re-using existing ") + tc::to_text(tc::attr(largest, "name"));
    if (found_larger) text = text + py::str(" (has the largest memory of running)");
    tc::log(logger, "info", text + py::str("."));
    return largest;
}

// --- task runs ----------------------------------------------------------------

// What a task run needs of the local machine, checked before the console is
// asked for anything (a new worker is billed): the files the worker's upload
// of the folder sends (as it lists them, a home folder read by the home
// rule), and among them the task file when it is named by its name alone.
void check_task_files(py::handle code_dir_path, py::handle file_name) {
    py::object code_dir = tc::expand_home(code_dir_path);
    // Uses the class's own listing, so this check and the upload agree on which files count,
    // including the rule for hidden names.
    py::list files = own("Worker").attr("_get_all_files")(code_dir);
    if (py::len(files) == 0) tc::raise(PyExc_AssertionError, "Source path list is empty. No files to upload.");
    py::str name = py::reinterpret_borrow<py::str>(file_name);
    if (name.contains(py::str("/"))) return;  // a path on the worker: not one of the folder's
    py::object basename = tc::lookup("os.path", "basename");
    for (py::handle file : files) {
        if (basename(file).equal(name)) return;
    }
    tc::raise(PyExc_FileNotFoundError, py::str("The task file {!r} is not among the files uploaded from {!r} (names "
                                               "beginning with \".\" are not uploaded)")
                                           .format(name, tc::to_text(code_dir)));
}

// The local check runs first, then the worker is created, used and terminated. A task that ends
// badly is no exception: it is logged and returned as False, while Python errors in the upload,
// the start or the check are raised after the worker is terminated.
py::object run_task(py::handle self, py::handle code_dir_path, py::handle file_name, py::handle worker_config,
                    const tc::Args&) {
    check_task_files(code_dir_path, file_name);
    py::object worker = tc::attr(self, "create_worker")(worker_config);
    bool verdict;
    // Declared outside the try block because the log line after it names the path.
    py::str task_path;
    try {
        py::object uploaded_to = worker.attr("upload_files")(code_dir_path);
        // Uploaded names have their blanks turned into "_": the task file too.
        py::object name = py::reinterpret_borrow<py::str>(file_name).attr("replace")(" ", "_");
        // With "/up/proj" and "my task.py" this gives "/up/proj/my_task.py". An absolute file name
        // replaces the folder, as os.path.join does, which is how a path on the worker passes
        // through.
        task_path = tc::to_text(tc::lookup("os.path", "join")(uploaded_to, name));
        py::object task_uuid = worker.attr("run_task")(task_path);
        // The start only yields an id; the verdict comes from check_task, so the worker must not
        // be terminated before this call returns.
        verdict = tc::truthy(worker.attr("check_task")(task_uuid));
    } catch (py::error_already_set&) {
        // If this call raises as well, its error is the one the caller sees.
        worker.attr("terminate")();
        throw;
    }
    // Outside the try block, so a failure here is not answered with a second terminate.
    worker.attr("terminate")();
    if (!verdict) {
        tc::log(region_logger(), "error", py::str("Task ") + task_path + py::str(" ended with an error."));
    }
    return py::bool_(verdict);
}

}  // namespace

// The underscored entries take a configuration that is already a dictionary; create_worker is the
// entry that also accepts a path or None.
void add_creation(tc::ClassBuilder& c) {
    c.method("create_worker", {tc::opt("worker_config")}, create_worker,
             "Creates a new Worker by launching a new Kubernetes pod in this region.\n"
             ":param worker_config: JSON file path, dictionary, or None for the default configuration\n"
             ":return: the Worker of the newly launched pod");
    c.method("get_or_create_worker", {tc::opt("worker_config")}, get_or_create_worker,
             "Without a configuration: the local worker on a worker, else the running worker with the largest "
             "memory, else a new one. With a configuration: a new Worker.\n"
             ":param worker_config: JSON file path, dictionary, or None for the default configuration\n"
             ":return: Worker",
             tc::VAR_ARGS | tc::VAR_KW);
    c.method("_create_worker", {{"config", tc::Dict}}, create_worker_from,
             "Launches a worker for the configuration (defaults filled in a copy), binds and caches it.");
    c.method("_launch_new_k8s_node", {{"cloud_worker_config", tc::Dict}}, launch_new_k8s_node,
             "Launches a worker pod for the configuration and waits until it answers; returns its node.");
}

// Extra positional and keyword arguments are accepted and dropped: the handler leaves its last
// parameter unnamed.
void add_tasks(tc::ClassBuilder& c) {
    c.method("run_task", {{"code_dir_path", tc::Str}, {"file_name", tc::Str}, tc::opt("worker_config")}, run_task,
             "Runs a task (any kind of code) on a new remote worker: uploads the files of code_dir_path, runs "
             "file_name there, waits for its end and terminates the worker. The folder's files (and file_name "
             "among them, when it is a name alone) are checked before any worker is created. Not for running "
             "code on the current worker.\n"
             ":return: True when the task ended in success, False when it ended in error",
             tc::VAR_ARGS | tc::VAR_KW);
}

}  // namespace zonekeeper
