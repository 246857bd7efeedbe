// The catalogue of worker image tags from the published image template list.
//
// Entry lines of the list read "<image>:<tag> min_v:<version> rec_v:<version>".
// The last list received is cached in the settings folder so that a reply
// with an error status can still be served; without a cache the core version
// stands in. Anything that raises on the way gives the registry catalogue.
#include "podsmith.hpp"

namespace podsmith {

namespace {

constexpr const char* kCacheFile = "k8s-templates-list.txt";

py::object slice(py::handle text, py::handle start, py::handle stop) {
    return py::reinterpret_steal<py::object>(
        PyObject_GetItem(text.ptr(), py::slice(start, stop, py::none()).ptr()));
}

py::object checked(py::object v) {
    if (!v) throw py::error_already_set();
    return v;
}

// Reads the whole cache file, or None when there is none. A cache that
// cannot be read (a pipe or a folder at its name) counts as none, with a
// warning naming it.
py::object read_cache(py::handle logger, py::handle path) {
    if (!tc::truthy(os_path("exists")(path))) return py::none();
    try {
        return tc::read_regular_text_file(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        tc::log(logger, "warning", py::str("Could not read the cache of container templates: ") + py::str(e.value()));
        return py::none();
    }
}

// The cache is replaced whole, never written in place.
void write_cache(py::handle path, py::handle text) { tc::replace_file(path, text); }

// The lines of a text split at LF, CR LF and CR.
py::list text_lines(py::handle text) {
    py::object t = tc::attr(text, "replace")(py::str("\r\n"), py::str("\n"));
    t = tc::attr(t, "replace")(py::str("\r"), py::str("\n"));
    return tc::attr(t, "split")(py::str("\n"));
}

}  // namespace

py::object parse_k8s_template(py::handle tmpl) {
    py::object find = tc::attr(tmpl, "find");
    py::int_ colon = find(py::str(":"));
    tc::host_assert(colon.cast<long>() >= 0);
    py::int_ min_at = find(py::str(" min_v:"));
    tc::host_assert(min_at.cast<long>() >= 0);
    py::object url = checked(slice(tmpl, py::int_(0), min_at));
    py::object version = checked(slice(tmpl, py::int_(colon.cast<long>() + 1), min_at));
    py::int_ rec_at = find(py::str(" rec_v:"));
    tc::host_assert(rec_at.cast<long>() >= 0);
    py::object min_v = checked(slice(tmpl, py::int_(min_at.cast<long>() + 7), rec_at));
    py::object rec_v = checked(slice(tmpl, py::int_(rec_at.cast<long>() + 7), py::none()));
    return py::make_tuple(url, version, min_v, rec_v);
}

py::object get_all_images_tags(py::handle self) {
    py::object logger = helper_logger(self);
    py::list catalogue;
    try {
        py::object core_version = tc::to_text(core_def("CORE_VERSION"));
        py::object image = tc::to_text(tc::attr(self, "TRV_CONTAINER_IMAGE_NAME"));
        py::object cache_path =
            os_path("join")(os_path("expanduser")("~"), core_def("CONFIG_DIR"), py::str(kCacheFile));
        py::object cached = read_cache(logger, cache_path);
        auto [proxies, verify] = tc::unpack2(helper_settings(self).attr("get_requests_proxy_settings")());
        py::object url = tc::attr(self, "TEMPLATE_LIST_URL");
        py::dict kw;
        kw["proxies"] = proxies;
        kw["verify"] = verify;
        kw["timeout"] = 3;
        py::object reply = tc::request_within(py::none(), "GET", url, kw, 3);
        py::object text;
        if (!tc::truthy(reply.attr("ok"))) {
            tc::log(logger, "error",
                    py::str("Could not get container tags using {}. Err: {}").format(url, reply.attr("status_code")));
            if (!cached.is_none() && tc::truthy(cached)) {
                tc::log(logger, "info", "Using previously cached container templates");
                text = cached;
            } else {
                tc::log(logger, "error",
                        py::str("No previous cache of container templates. Will try app version ") + core_version);
                text = image + py::str(":") + core_version + py::str(" min_v:") + core_version +
                       py::str(" rec_v:") + core_version;
            }
        } else {
            text = reply.attr("text");
            if (cached.is_none() || !text.equal(cached)) write_cache(cache_path, text);
        }
        py::list tags;
        py::object entry_prefix = image + py::str(":");
        for (py::handle line : text_lines(text)) {
            py::object s = tc::attr(line, "strip")();
            if (!tc::truthy(s) || tc::truthy(tc::attr(s, "startswith")(py::str("#"))) ||
                !tc::truthy(tc::attr(s, "startswith")(entry_prefix))) {
                continue;
            }
            py::tuple fields = call(self, "_parse_k8s_template", s);
            tags.append(fields[1]);
        }
        catalogue.append(tags);
        tc::log(logger, "debug", py::str("Available container images and their tags: ") + py::str(catalogue));
        return catalogue;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(logger, "error", e, "Could not load container image versions");
    }
    return tc::attr(self, "get_all_images_tags_ghub")();
}

}  // namespace podsmith
