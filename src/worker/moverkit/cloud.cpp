// The object-storage handlers: copies between buckets by the storage's managed
// copy, and downloads of objects into a local folder. Both list objects
// through a worker and move the data with their own S3 client.
#include "moverkit.hpp"


#include <memory>

namespace moverkit {
namespace {

// Both classes use this constructor, and the manager calls them by position, so the order of
// client, configurations, paths, folder, callback, cut and skip must stay the same for both.
void cloud_init(py::handle self, py::handle socketline, py::handle source_conn_conf, py::handle target_conn_conf,
                py::handle source_path_list, py::handle target_dir_path, py::handle on_file_package_transferred,
                py::handle source_path_to_cut, py::handle skip_unmodified_files) {
    // The base constructor is called explicitly, as a Python subclass would do, before the fields
    // of this class are added.
    own("FileTransferHandler")
        .attr("__init__")(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                          skip_unmodified_files);
    self.attr("socketline") = socketline;
    self.attr("source_conn_conf") = source_conn_conf;
    self.attr("target_conn_conf") = target_conn_conf;
    // The client is made from the source configuration alone. copy_transfer also writes with it,
    // so for a copy between buckets the source account needs write access to the target bucket.
    self.attr("s3_client") = self.attr("_create_s3_client")(source_conn_conf);
    // None means that no object is being moved; on_cloud_transfer drops any progress reported in
    // that state.
    self.attr("current_source_key") = py::none();
}

// The last three arguments are attribute names, not values. load_source, for example, reads
// source_conn_conf and source_path_list and has the outcome stored in source_file_status_list.
py::object load_cloud(py::handle self, const char* conf, const char* paths, const char* into) {
    return load_into(self, own("CloudFileStatusLoader")(tc::attr(self, "socketline"), self.attr(conf)),
                     self.attr(paths), into);
}

py::object load_source(py::handle self) {
    return load_cloud(self, "source_conn_conf", "source_path_list", "source_file_status_list");
}

void on_cloud_transfer(py::handle self, py::handle transferred_length) {
    // The S3 client passes only a byte count to its callback, so the object it belongs to is taken
    // from current_source_key. This works because the transfer loops handle one object at a time.
    py::object key = tc::attr(self, "current_source_key");
    if (!key.is_none() && tc::truthy(key)) report(self, key, transferred_length);
}

// --- copy between buckets ---

py::object key_for_target(py::handle target_dir_path, py::handle source_path, py::handle source_path_to_cut) {
    // With prefix "backup", key "data/a.txt" and cut "data", the rest is "/a.txt", then "a.txt",
    // and the target key is "backup/a.txt". A prefix of "backup/" gives the same key.
    std::string rest = cut_text(utf8(source_path), source_path_to_cut, false);
    // Only one slash is dropped, so a rest of "//a" keeps one and becomes "/a". When the cut takes
    // the whole path, the rest is empty and the prefix is returned without an added slash.
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    std::string folder = utf8(target_dir_path);
    // A prefix not ending in "/" gets exactly one "/" before the key.
    if (!folder.empty() && folder.back() != '/' && !rest.empty()) folder += "/";
    return from_utf8(folder + rest);
}

// The listing prefixes use the per-object rule, so each names where its
// objects really arrive; a cut is required.
py::list copy_paths(py::handle self) {
    py::list out;
    py::object folder = tc::attr(self, "target_dir_path"), cut = tc::attr(self, "source_path_to_cut");
    // copy_transfer fetches the same rule by the same name. Listing and copying must agree on it,
    // or the target status found would not belong to the keys being written.
    py::object rule = tc::attr(self, "_generate_path_for_target");
    for (py::handle entry : tc::attr(self, "source_path_list")) {
        // The check sits inside the loop, so an empty source list passes even without a cut.
        tc::host_assert(!cut.is_none());
        out.append(rule(folder, entry, cut));
    }
    return out;
}

py::object copy_load_target(py::handle self) {
    return load_cloud(self, "target_conn_conf", "target_path_list", "target_file_status_list");
}

void copy_transfer(py::handle self) {
    py::object sources = tc::attr(self, "source_file_status_list");
    // The source listing must have been loaded; None means it was not, while an empty list is
    // accepted and copies nothing.
    tc::host_assert(!sources.is_none());
    bool skip = tc::truthy(tc::attr(self, "skip_unmodified_files"));
    py::object folder = tc::attr(self, "target_dir_path"), cut = tc::attr(self, "source_path_to_cut");
    py::object rule = tc::attr(self, "_generate_path_for_target");
    py::object client = tc::attr(self, "s3_client");
    py::object progress = tc::attr(self, "_on_cloud_transfer");
    std::unique_ptr<tc::StatusIndex> index;
    for (py::handle entry : py::list(sources)) {
        py::object key = tc::attr(entry, "file_path"), size = tc::attr(entry, "file_size"),
                   epoch = tc::attr(entry, "file_epoch");
        py::object target = rule(folder, key, cut);
        py::object targets = tc::attr(self, "target_file_status_list");
        tc::host_assert(!targets.is_none());
        // The index is built once, at the first object, and serves the whole loop. The target
        // listing is therefore required only if there is something to copy, even when skipping is
        // turned off.
        if (!index) index = std::make_unique<tc::StatusIndex>(targets);
        // With skipping off the index is not asked and each listed object is copied. Otherwise the
        // lookup goes by the target key and compares it with the source's size and epoch.
        if (skip && index->unchanged(target, size, epoch)) {
            debug(self, py::str("File not changed, will not be copied. ") + key);
            continue;
        }
        // Set before the copy starts, because the progress callback reads it while the copy is
        // running.
        self.attr("current_source_key") = key;
        py::dict source;
        source["Bucket"] = tc::attr(self, "source_conn_conf").attr("s3_bucket");
        source["Key"] = key;
        // The managed copy lets the storage move the data between the buckets, so the contents do
        // not pass through this process.
        client.attr("copy")(source, tc::attr(self, "target_conn_conf").attr("s3_bucket"), target,
                            py::arg("Callback") = progress);
        debug(self, py::str("Saved file ") + target);
    }
}

// --- download into a local folder ---

py::object local_path(py::handle self, py::handle key) {
    // Used for the listing and again for the download, so the paths whose status is loaded are
    // those the files are written to.
    return tc::attr(self, "_generate_path_for_local")(key, py::arg("client_path") = tc::attr(self, "target_dir_path"),
                                                      py::arg("node_path_to_cut") = tc::attr(self, "source_path_to_cut"));
}

py::list download_paths(py::handle self) {
    py::list out;
    for (py::handle entry : tc::attr(self, "source_path_list")) out.append(local_path(self, entry));
    return out;
}

// The target is on this machine, so its status is read directly and the worker client is not
// involved.
py::object download_load_target(py::handle self) {
    return load_into(self, own("LocalFileStatusLoader")(), tc::attr(self, "target_path_list"),
                     "target_file_status_list");
}

void download_transfer(py::handle self) {
    py::object sources = tc::attr(self, "source_file_status_list");
    tc::host_assert(!sources.is_none());
    py::object client = tc::attr(self, "s3_client");
    py::object progress = tc::attr(self, "_on_cloud_transfer");
    for (py::handle entry : py::list(sources)) {
        py::object key = tc::attr(entry, "file_path");
        py::object target = local_path(self, key);
        // Folders are never created through a link out of the target folder.
        py::object os_path = tc::module("os.path");
        py::object folder = tc::make_folders_inside(tc::attr(self, "target_dir_path"), os_path.attr("dirname")(target));
        // None signals a folder outside the target. The error is raised before a working file is
        // opened or data fetched, and it ends the transfer; files finished earlier in the loop
        // stay.
        if (folder.is_none()) {
            tc::raise(PyExc_ValueError, py::str("Path leaves the target folder {}: {}")
                                            .format(tc::attr(self, "target_dir_path"), key));
        }
        self.attr("current_source_key") = key;
        py::object bucket = tc::attr(self, "source_conn_conf").attr("s3_bucket");
        tc::host_assert(!bucket.is_none());
        // Written into a working file beside the target and moved over it
        // once complete: a failed download leaves an older file whole, and a
        // replaced file keeps its permission bits. The client is handed the
        // open working file: a file of its own beside it would be open to
        // everyone the default lets in while written.
        py::object placed = os_path.attr("join")(folder, os_path.attr("basename")(target));
        // The final path is joined from the folder returned by make_folders_inside, not from the
        // target's own text, so the file goes to the folder that was checked.
        auto [temp, file] = tc::unpack2(tc::open_new_replacement(placed));
        try {
            // The two levels split the clean-up: the inner one closes the working file after a
            // failed download, then the outer one discards it. The file is thus closed before it
            // is removed.
            try {
                client.attr("download_fileobj")(bucket, key, file, py::arg("Callback") = progress);
            } catch (py::error_already_set&) {
                file.attr("close")();
                throw;
            }
            // Closing writes out what is still buffered, so it has to come before the move. If
            // closing or moving fails, the outer handler discards the working file as well.
            file.attr("close")();
            tc::commit_replacement(temp, placed);
        } catch (py::error_already_set&) {
            tc::discard_replacement(temp);
            throw;
        }
    }
}

}  // namespace

void register_cloud(py::module_& m) {
    // The base class is read from the module, so FileTransferHandler must be registered before
    // this function runs.
    py::object base = m.attr("FileTransferHandler");
    tc::ClassBuilder c(m, "CloudToCloudFileTransferHandler", py::make_tuple(base), tc::abc_meta());
    c.doc("Copies objects from one bucket into another under a key prefix, leaving out unchanged objects.");
    c.init(worker_handler_params({"source_conn_conf", "target_conn_conf"}), cloud_init,
           "Builds the frame, keeps the client and both storage configurations, and makes the S3 client of "
           "the source account.");
    c.method("convert_source_paths_to_target_paths", {}, copy_paths,
             "The target listing prefix of each source path (the cut is required).");
    c.method("load_source_file_status", {}, load_source, "Lists the source objects through the worker.");
    c.method("load_target_file_status", {}, copy_load_target, "Lists the target objects through the worker.");
    c.staticmethod("_generate_path_for_target",
                   {{"target_dir_path", tc::Str}, {"source_path", tc::Str}, tc::opt("source_path_to_cut", tc::Str)},
                   key_for_target,
                   "The target key of one object: cut removed once, one leading \"/\" dropped, put under the "
                   "prefix with one \"/\" between.");
    // The transfer loops fetch this method by name from self and pass it on as a bound callback,
    // so it must be registered under exactly this name.
    c.method("_on_cloud_transfer", {{"transferred_length", tc::Int}}, on_cloud_transfer,
             "Reports one progress increment of the running copy under its source key.");
    c.method("transfer", {}, copy_transfer, "Copies each new or changed object with the storage's managed copy.");
    c.build();

    tc::ClassBuilder d(m, "CloudToLocalFileTransferHandler", py::make_tuple(base), tc::abc_meta());
    d.doc("Downloads objects into a local folder.");
    d.attr("_local_target", py::bool_(true));
    // The parameters are the same as for the copy handler, although here the target configuration
    // is only stored and the files go to the folder in target_dir_path.
    d.init(worker_handler_params({"source_conn_conf", "target_conn_conf"}), cloud_init,
           "Builds the frame, keeps the client and both configurations, and makes the S3 client of the "
           "source account.");
    d.method("convert_source_paths_to_target_paths", {}, download_paths, "The local target path of each key.");
    d.method("load_source_file_status", {}, load_source, "Lists the source objects through the worker.");
    d.method("load_target_file_status", {}, download_load_target, "Lists the local target paths.");
    d.method("_on_cloud_transfer", {{"transferred_length", tc::Int}}, on_cloud_transfer,
             "Reports one progress increment of the running download under its key.");
    d.method("transfer", {}, download_transfer, "Downloads every listed object into the target folder.");
    d.build();
}

}  // namespace moverkit
