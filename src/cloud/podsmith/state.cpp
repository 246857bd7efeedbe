// What the container engine knows about the local worker container: whether
// the engine answers, whether the container runs or exists, and the node
// that stands for it.
#include "podsmith.hpp"

namespace podsmith {

namespace {

py::object local_node(const char* state) {
    py::object states = tc::lookup("tarvenacore.skyatlas", "NodeState");
    return tc::lookup("tarvenacore.skyatlas", "LocalCloudNode")(py::arg("state") = tc::attr(states, state),
                                                               py::arg("instance_id") = "localhost");
}

// Runs a listing and looks for the container in it; any failure is logged at
// debug level and answers false.
py::object listing_names_container(py::handle self, std::initializer_list<const char*> args,
                                   const char* failure) {
    try {
        py::object out = call(self, "_run_command", engine_command(self, args));
        return call(self, "_contains_tarvena_container_name", out);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(helper_logger(self), "debug", e, failure);
        return py::bool_(false);
    }
}

}  // namespace

py::object container_is_running(py::handle self) {
    try {
        py::object out = call(self, "_run_command", engine_command(self, {"ps"}));
        // The header line of a listing is there even when nothing runs.
        return py::bool_(out.contains(py::str("CONTAINER")));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(helper_logger(self), "debug", e, "Error occurred while getting container status.");
        return py::bool_(false);
    }
}

py::object contains_tarvena_container_name(py::handle container_list_str) {
    py::list pieces = tc::attr(container_list_str, "split")(py::str("\n"));
    const py::str name(kContainerName);
    bool header = true;
    for (py::handle piece : pieces) {
        if (header) {  // the first line is the listing's header, whatever it holds
            header = false;
            continue;
        }
        py::list words = tc::attr(piece, "split")();
        if (words.empty()) continue;  // empty or blank line
        if (tc::text_equal(words[py::len(words) - 1], name)) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object has_running_trv_container(py::handle self) {
    return listing_names_container(self, {"ps"}, "Error occurred while getting running containers image name.");
}

py::object has_not_running_trv_container(py::handle self) {
    return listing_names_container(self, {"ps", "-a"},
                                   "Error occurred while getting not running containers image name.");
}

py::object get_local_node(py::handle self) {
    try {
        if (tc::truthy(tc::attr(self, "has_running_trv_container")())) return local_node("RUNNING");
        if (tc::truthy(tc::attr(self, "has_not_running_trv_container")())) return local_node("STOPPED");
        return py::none();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(helper_logger(self), "error", e,
                       "Exception occurred while getting tarvena container status from container engine.");
        return py::none();
    }
}

py::object get_existing_node(py::handle self) { return tc::attr(self, "_get_local_node")(); }

}  // namespace podsmith
