// The file status loaders: a listing of local paths, of worker paths (one
// GetFileStatus request) and of object-storage prefixes (one
// GetObjectStorageMeta request per prefix, its tree flattened to files).
#include "moverkit.hpp"

namespace moverkit {
namespace {


py::object success() { return tc::lookup("tarvenacore.basekinds", "OPResult")(py::arg("success") = true); }

void loader_init(py::handle self) { self.attr("logger") = tc::logger("CORE"); }

py::object abstract_load(py::handle, py::handle) { return py::none(); }

// Repeated or overlapping paths are not merged: a file reached through two of the given paths is
// listed twice.
py::tuple local_load(py::handle, py::handle path_list) {
    py::object get_status = tc::lookup("tarvenacore.diskview", "LocalFile").attr("get_file_status");
    py::list out;
    for (py::handle path : py::reinterpret_borrow<py::list>(path_list)) {
        for (py::handle entry : get_status(path, py::arg("recursive") = true)) out.append(entry);
    }
    return py::make_tuple(success(), out);
}

void worker_init(py::handle self, py::handle socketline) {
    loader_init(self);
    self.attr("socketline") = socketline;
}

// The reply's op_result; a reply without one breaks the reply contract.
py::object reply_result(py::handle reply) {
    // A missing attribute and one that is None are treated alike.
    py::object result = py::getattr(reply, "op_result", py::none());
    if (result.is_none()) tc::raise(PyExc_AssertionError, "The reply carries no op_result");
    return result;
}

// Callers run this after they have checked for success. A failed reply of another type therefore
// hands back its own result instead of ending in a TypeError.
void expect_reply(py::handle reply, const char* cls) {
    if (!py::isinstance(reply, api(cls))) {
        tc::raise(PyExc_TypeError, std::string("Expected a ") + cls + ", got " +
                                       py::str(py::type::of(reply).attr("__name__")).cast<std::string>());
    }
}

py::tuple worker_load(py::handle self, py::handle path_list) {
    py::object request = api("GetFileStatusRequest")(py::arg("node_path_list") = path_list,
                                                     py::arg("recursive") = true);
    py::object reply = tc::attr(self, "socketline")
                           .attr("api_get_response")(request, py::arg("reconnect") = true,
                                                     py::arg("auto_shutdown") = false);
    py::object result = reply_result(reply);
    if (!tc::truthy(result.attr("success"))) return py::make_tuple(result, py::list());
    expect_reply(reply, "GetFileStatusResponse");
    py::object statuses = reply.attr("file_status_list");
    // A successful reply without a list counts as "no files". The empty list matters because
    // load_into stores what is returned here, and a later transfer takes None to mean that the
    // load never ran.
    if (statuses.is_none()) return py::make_tuple(result, py::list());
    return py::make_tuple(result, statuses);
}

void loaders_cloud_init(py::handle self, py::handle socketline, py::handle conn_conf) {
    loader_init(self);
    self.attr("socketline") = socketline;
    self.attr("conn_conf") = conn_conf;
}

// Missing values are replaced so that the record is always complete: a node with just a key "a"
// becomes path "a", size 0 and epoch 0.0, the start of 1970.
py::object to_file_status(py::handle meta) {
    py::object key = meta.attr("key"), size = meta.attr("size"), last = meta.attr("last_modified");
    py::object epoch = last.is_none() ? py::object(py::float_(0.0)) : last.attr("timestamp")();
    return tc::lookup("tarvenacore.api_def", "FileStatus")(
        py::arg("file_path") = key.is_none() ? py::object(py::str("?")) : key,
        py::arg("file_size") = size.is_none() ? py::object(py::int_(0)) : size, py::arg("file_epoch") = epoch);
}

// Depth-first: a folder's files at the folder's place, folders themselves left out.
void flatten(py::handle meta_list, py::list& out, int depth) {
    // Native recursion is not held back by Python's own recursion limit, so this turns a runaway
    // tree into a Python exception before the stack is used up. The top list has depth 0, so depth
    // 1000 still passes and 1001 raises.
    if (depth > 1000) tc::raise(PyExc_RecursionError, "Object-storage listing nested too deeply");
    for (py::handle meta : meta_list) {
        // For a file a, a folder holding b and c, and a file d, the output is a, b, c, d. A folder
        // with no children, or with None for them, leaves no trace in the output.
        if (tc::truthy(meta.attr("is_folder"))) {
            py::object children = meta.attr("children");
            if (!children.is_none() && tc::truthy(children)) flatten(children, out, depth + 1);
        } else {
            out.append(to_file_status(meta));
        }
    }
}

py::list convert_recursive(py::handle, py::handle meta_list) {
    py::list out;
    flatten(meta_list, out, 0);
    return out;
}

// Requests are sent one after another, and each listing is flattened before the next request goes
// out. An empty path list sends nothing and gives success with an empty list.
py::tuple cloud_load(py::handle self, py::handle path_list) {
    py::list out;
    py::object socketline = tc::attr(self, "socketline"), conn_conf = tc::attr(self, "conn_conf");
    for (py::handle path : py::reinterpret_borrow<py::list>(path_list)) {
        py::object request = api("GetObjectStorageMetaRequest")(py::arg("conn_conf") = conn_conf,
                                                                py::arg("prefix") = path);
        py::object reply = socketline.attr("api_get_response")(request, py::arg("reconnect") = true,
                                                               py::arg("auto_shutdown") = false);
        py::object result = reply_result(reply);
        // Unlike worker_load, which returns an empty list on failure, this keeps what earlier
        // prefixes gave. If the second of three prefixes fails, the list holds the first one's
        // files and the third is never requested.
        if (!tc::truthy(result.attr("success"))) return py::make_tuple(result, out);
        expect_reply(reply, "GetObjectStorageMetaResponse");
        py::object meta_list = reply.attr("meta_list");
        // Here a None list after a success is an error, whereas worker_load reads it as empty. An
        // empty meta_list is accepted and adds nothing.
        if (meta_list.is_none()) tc::raise(PyExc_AssertionError, "The object-storage reply carries no meta_list");
        // Called through the object, so a subclass can replace the flattening step.
        for (py::handle entry : self.attr("_convert_recursive")(meta_list)) out.append(entry);
    }
    return py::make_tuple(success(), out);
}

}  // namespace

void register_loaders(py::module_& m) {
    tc::ClassBuilder base(m, "FileStatusLoader", py::tuple(), tc::abc_meta());
    base.doc("Lists the files under a list of paths of one kind of place as FileStatus records.");
    base.init({}, loader_init, "Sets the core log channel.");
    base.abstract_method("load", {{"path_list", tc::List}}, abstract_load,
                         "Lists the paths: a pair of an OPResult and a list of FileStatus.");
    // The base has to be built first, because the finished class goes into the bases of the three
    // loaders below.
    py::object base_cls = base.build();

    // No constructor is registered here, so the base's is inherited; local listings need nothing
    // beyond the log channel.
    tc::ClassBuilder local(m, "LocalFileStatusLoader", py::make_tuple(base_cls), tc::abc_meta());
    local.doc("Lists local paths (folders recursively); a missing path gives one entry of size -1.");
    local.method("load", {{"path_list", tc::List}}, local_load,
                 "Lists the local paths in order; always a success result.");
    local.build();

    tc::ClassBuilder worker(m, "WorkerFileStatusLoader", py::make_tuple(base_cls), tc::abc_meta());
    worker.doc("Lists paths on a worker with one GetFileStatus request.");
    worker.init({"socketline"}, worker_init, "Keeps the worker's websocket client.");
    worker.method("load", {{"path_list", tc::List}}, worker_load,
                  "Asks the worker for the status of the paths (recursively); a failed result comes "
                  "with an empty list.");
    worker.build();

    tc::ClassBuilder cloud(m, "CloudFileStatusLoader", py::make_tuple(base_cls), tc::abc_meta());
    cloud.doc("Lists object-storage prefixes through a worker, one request per prefix.");
    // The two names stand in the order in which loaders_cloud_init takes them after self.
    cloud.init({"socketline", "conn_conf"}, loaders_cloud_init, "Keeps the worker's client and the storage configuration.");
    cloud.method("load", {{"path_list", tc::List}}, cloud_load,
                 "Lists each prefix in order; the first failed prefix ends the load with its result and the "
                 "entries gathered before it.");
    cloud.method("_convert_recursive", {{"meta_list", tc::List}}, convert_recursive,
                 "The files of a listing tree, depth first, without the folders.");
    // Flattening calls the C++ function directly, so overriding this method in a subclass does not
    // change what load returns; overriding _convert_recursive does.
    cloud.staticmethod("_convert_to_file_status", {"meta"}, to_file_status,
                       "One FileStatus of a listing node (\"?\", 0 and 0.0 for missing values).");
    cloud.build();
}

}  // namespace moverkit
