// Another worker pod of the cluster, named by its instance id: finding it in
// the console's list, uploading a local folder tree to it, and running a task
// file there on a worker process of its own that is killed afterwards.
#include "taskwarden.hpp"
#include "transfers.hpp"

namespace taskwarden {
namespace {

// Looks up a worker node by instance id, sends it a local folder, and runs a task file there on a
// process made for that run. Both public operations start with found_node, which raises or hands
// on what _find_node gives; the node then goes to the transfer manager or to create_process.
// Nothing is remembered between calls, so the folder that upload_files returns has to be carried
// by the caller into the path given to run_task. Helpers bound on the class are reached as Python
// attributes, the others by direct C++ calls.
py::object find_node(py::handle self, py::handle instance_id, py::handle host_url, py::handle auth_token) {
    py::object client = self.attr("get_console_client")(py::arg("host_url") = host_url,
                                                        py::arg("refresh_token") = auth_token);
    // The second item of the pair is dropped, so a listing that comes back as None ends like one
    // without the node: the result is None.
    auto [nodes, listed] = tc::unpack2(client.attr("get_cloud_nodes")());
    (void)listed;
    if (nodes.is_none()) return py::none();
    for (py::handle node : nodes) {
        // The comparison is Python equality and the first match ends the search. The borrowed cast
        // takes a reference of its own, so the node outlives the list it came from.
        if (tc::attr(node, "instance_id").equal(instance_id)) return py::reinterpret_borrow<py::object>(node);
    }
    return py::none();
}

// Goes through the _find_node attribute, so a replacement set on the class or the handle takes
// effect. A missing node raises AssertionError only while assertions_enabled() holds; otherwise
// the None is passed on to the caller.
py::object found_node(py::handle self, py::handle instance_id, py::handle host_url, py::handle auth_token) {
    py::object node = self.attr("_find_node")(py::arg("node_instance_id") = instance_id,
                                              py::arg("host_url") = host_url, py::arg("auth_token") = auth_token);
    if (node.is_none() && tc::assertions_enabled()) {
        tc::raise(PyExc_AssertionError, join_text({py::str("node_instance_id : "),
                                                   py::reinterpret_borrow<py::object>(instance_id),
                                                   py::str(" not found")}));
    }
    return node;
}

// The host's top-down walk (links to folders not entered, unreadable folders
// passed over): every file below the folder, hidden names left out.
py::object get_all_files(py::handle files_dir) {
    py::list paths;
    for (py::handle level : tc::lookup("os", "walk")(files_dir)) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(level);
        py::str folder = py::reinterpret_borrow<py::str>(entry[0]);
        // os.walk gives the top folder back as it was passed, so the root arrives as "/" and needs
        // no separator: "/" and "a.txt" give "/a.txt", while "/data" and "a.txt" need one to give
        // "/data/a.txt".
        bool ends_with_slash = tc::truthy(folder.attr("endswith")("/"));
        // Each entry is (folder, subfolder names, file names). The dot test looks at the file's
        // own name alone: ".env" is left out, but "data.bin" in a folder ".cache" is kept.
        for (py::handle file : entry[2]) {
            if (tc::truthy(file.attr("startswith")("."))) continue;
            paths.append(join_text({folder, py::str(ends_with_slash ? "" : "/"), py::reinterpret_borrow<py::object>(file)}));
        }
    }
    return paths;
}

// A refused preparation, a failed transfer and a missing first target path all fall through to the
// one RuntimeError at the end, which shows the messages of the last step that ran. An empty folder
// or a missing handler is refused by an assertion instead.
py::object upload_files(py::handle self, py::handle given_dir, py::handle instance_id, py::handle host_url,
                        py::handle auth_token) {
    // the folder as one path without "." or ".." parts ("." is the current
    // folder by its name): the names under it keep none of the folder's own
    py::object files_dir = tc::lookup("os.path", "abspath")(tc::expand_home(given_dir));
    py::object node = found_node(self, instance_id, host_url, auth_token);
    py::object target_dir = coredef("UPLOAD_FOLDER_IN_NODE");
    py::list sources = self.attr("_get_all_files")(files_dir);
    if (py::len(sources) == 0) tc::host_assert(false, "Source path list is empty. No files to upload.");
    py::object dirname = tc::lookup("os.path", "dirname");
    // The part to cut is the folder's parent, so the folder's own name stays in the uploaded
    // paths: for /home/me/proj the cut is /home/me, which leaves proj/a.py of /home/me/proj/a.py.
    py::object definition = tc::lookup("tarvenacore.moverdesk", "FileTransferDef")(
        py::arg("source_conn_conf") = name("LocalFileConnConf")(), py::arg("source_node") = py::none(),
        py::arg("target_conn_conf") = name("WorkerFileConnConf")(), py::arg("target_node") = node,
        py::arg("source_path_list") = sources, py::arg("target_dir_path") = target_dir,
        py::arg("source_path_to_cut") = dirname(files_dir), py::arg("skip_unmodified_files") = false);
    py::object mgr = name("FileTransferManager")(definition);
    // The transfer starts only after a successful get_ready. The same variable then takes the
    // transfer's result, so the error below reports whichever step failed.
    py::object result = mgr.attr("get_ready")();
    if (tc::truthy(tc::attr(result, "success"))) {
        result = mgr.attr("transfer")();
        // The handler is read before the transfer's success is tested, so it must be present even
        // when the transfer failed.
        py::object handler = tc::attr(mgr, "handler");
        tc::host_assert(!handler.is_none());
        if (tc::truthy(tc::attr(result, "success"))) {
            py::object first = tc::first_target_path(handler);
            if (!first.is_none()) {
                tc::log(logger(self), "debug",
                        join_text({py::str("Upload files form folder : "), py::reinterpret_borrow<py::object>(files_dir),
                                   py::str(" to node  ("), first, py::str(") finished.")}));
                // This is the folder of the first target path, which need not be the top of the
                // upload: when that first file lies in a subfolder, the subfolder is returned.
                return dirname(first);
            }
        }
    }
    tc::raise(PyExc_RuntimeError, join_text({py::str("Error occurred while upload. op_result: "), tc::attr(result, "msgs")}));
}

// The reported error is tested before the missing client, so a message from the API wins over the
// general text. A caller therefore gets a client that is not None, or a ConnectionError.
py::object create_socketline(py::handle node) {
    py::tuple made = api().attr("create_process")(node);
    py::object client = made[0];
    py::object result = made[2];
    if (tc::truthy(tc::attr(result, "error"))) tc::raise(PyExc_ConnectionError, tc::to_text(tc::attr(result, "msg")));
    if (client.is_none()) tc::raise(PyExc_ConnectionError, "Could not create connection. (socketline)");
    return client;
}

// Requests the kill of the run's process (it runs in the background) and says so.
void kill_task_process(py::handle self, py::handle node, py::handle client) {
    py::object pid = tc::attr(client, "process_id");
    api().attr("kill_process")(py::arg("node") = node, py::arg("process_id") = pid);
    tc::log(logger(self), "debug",
            join_text({py::str("Killed process with id : "), pid, py::str(" on node :"), tc::attr(node, "instance_id")}));
}

// The node is looked up before the try block, since a failure there leaves no process to end.
// Success returns nothing; a refusal by the worker becomes a RuntimeError with its messages.
void run_task(py::handle self, py::handle task_file_path, py::handle instance_id, py::handle host_url,
              py::handle auth_token) {
    py::object node = found_node(self, instance_id, host_url, auth_token);
    // Stays None until the process exists; the handler below reads it to tell whether there is
    // anything to kill.
    py::object client = py::none();
    try {
        client = tc::attr(name("Process"), "_create_socketline")(node);
        py::object request = message_cls("RunTaskRequest")(py::arg("task_file_path") = task_file_path);
        py::object result = api().attr("get_op_result")(py::arg("request") = request, py::arg("socketline") = client);
        py::str msgs = tc::to_text(tc::attr(result, "msgs"));
        bool success = tc::truthy(tc::attr(result, "success"));
        tc::log(logger(self), "debug",
                join_text({py::str("run_task op_result: "), py::bool_(success), py::str(" : "), msgs}));
        if (!success) tc::raise(PyExc_RuntimeError, py::str("Run Task Failed. msgs: ") + msgs);
    } catch (abi::__forced_unwind&) {
        // A forced unwind is how glibc ends a thread and it has to be rethrown. It has a branch of
        // its own because the general one below would call into Python while the thread is going
        // away.
        throw;
    } catch (...) {
        // The kill is requested whatever ended the run; an error of the kill
        // itself takes the place of the one in flight.
        if (!client.is_none()) kill_task_process(self, node, client);
        throw;
    }
    // Placed after the try block so that an error of this kill is raised as it is and does not
    // lead to a second kill request.
    kill_task_process(self, node, client);
}

}  // namespace

// The underscored names are looked up as attributes by the functions above, so renaming one here
// means changing those lookups too.
void add_task_ops(tc::ClassBuilder& c) {
    c.method("_find_node", {{"node_instance_id", tc::Str}, tc::opt("host_url", tc::Str), tc::opt("auth_token", tc::Str)},
             find_node, "The worker pod of the cluster whose instance id is `node_instance_id`, or None.");
    c.staticmethod("_get_all_files", {{"files_dir", tc::Str}}, get_all_files,
                   "Every file below the folder (top-down, hidden names left out, links to folders not entered).");
    c.method("upload_files",
             {{"files_dir", tc::Str}, {"node_instance_id", tc::Str}, tc::opt("host_url", tc::Str),
              tc::opt("auth_token", tc::Str)},
             upload_files,
             "Uploads a local folder tree to the upload folder of the cluster's worker `node_instance_id` and "
             "returns the worker folder of the first file. RuntimeError when the upload fails.");
    c.staticmethod("_create_socketline", {"node"}, create_socketline,
                   "The websocket client of a new worker process on the node. ConnectionError when none can be had.");
    c.method("run_task",
             {{"task_file_path", tc::Str}, {"node_instance_id", tc::Str}, tc::opt("host_url", tc::Str),
              tc::opt("auth_token", tc::Str)},
             run_task,
             "Runs a task file lying on the cluster's worker `node_instance_id` on a worker process of its own, "
             "killed afterwards. RuntimeError \"Run Task Failed. msgs: ...\" when the worker refuses.");
}

}  // namespace taskwarden
