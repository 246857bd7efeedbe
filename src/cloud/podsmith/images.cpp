// Versions of the worker image present in the engine's local image store.
#include "podsmith.hpp"

namespace podsmith {

py::object get_version_from_full_image_name(py::handle image_full_name) {
    try {
        py::list pieces = tc::attr(image_full_name, "split")(py::str(":"));
        if (py::len(pieces) >= 2) return pieces[1];
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    return py::none();
}

py::object list_trv_container_image_versions(py::handle self) {
    py::object image = tc::to_text(tc::attr(self, "TRV_CONTAINER_IMAGE_NAME"));
    try {
        py::list command = engine_args(self);
        command.append(py::str("images"));
        command.append(image);
        py::object out = call(self, "_run_command", command);
        py::list lines = tc::attr(out, "split")(py::str("\n"));
        if (py::len(lines) < 2) return py::none();
        // Rows of the worker image: repository, tag, image id, ...
        py::list tags, ids;
        for (py::handle line : lines) {
            if (!tc::truthy(tc::attr(line, "startswith")(image))) continue;
            py::list fields = tc::attr(line, "split")();
            tags.append(fields[1]);
            ids.append(fields[2]);
        }
        py::list result;
        const size_t n = py::len(tags);
        for (size_t i = 0; i < n; ++i) {
            py::object tag = tags[i];
            std::string_view t = tc::utf8(tag);
            if (!t.empty() && t[0] >= '0' && t[0] <= '9') {
                result.append(tag);  // a version: always listed
                continue;
            }
            if (t == "<none>") continue;
            // A named tag (such as latest) of an image listed under another tag
            // adds nothing.
            bool shared = false;
            for (size_t j = 0; j < n && !shared; ++j) {
                if (j != i && tc::text_equal(ids[j], ids[i])) shared = true;
            }
            if (!shared) result.append(tag);
        }
        return result;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(helper_logger(self), "debug", e,
                       "Error occurred while getting tarvena container images. image_name : " +
                           std::string(tc::utf8(image)));
        return py::none();
    }
}

}  // namespace podsmith
