// The registry's catalogue of worker image tags and the choice of the tag that
// suits an application version.
//
// The registry address (`REGISTRY_VERSIONS_URL`) and its read credential
// (`GHUB_READ_TOKEN`) come from the core settings file, section [container],
// keys "registry_versions_url" and "ghub_read_token", read at each use; none is
// built in. The credential is sent as the Authorization header and never
// written to a log.
#include "podsmith.hpp"

namespace podsmith {

namespace {

// A setting of section [container], or None when it is missing or empty.
py::object container_setting(py::handle self, const char* key) {
    py::object config = tc::attr(helper_settings(self), "config");
    py::object value = config.attr("get")(py::str("container"), py::str(key), py::arg("fallback") = py::none());
    if (value.is_none() || !tc::truthy(tc::attr(value, "strip")())) return py::none();
    return value;
}

py::object required(py::handle value, const char* key) {
    if (value.is_none()) tc::raise(PyExc_RuntimeError, std::string("The setting ") + key + " of section [container] is not set");
    return py::reinterpret_borrow<py::object>(value);
}

// (major, minor, micro) of a version text; ValueError unless the parser gives
// exactly three components.
py::tuple parse_version(py::handle text) {
    py::object parsed = tc::attr(tc::lookup("tarvenacore.util", "VersionUtil"), "parse_version")(text);
    py::tuple parts = tc::lookup("builtins", "tuple")(parsed);
    if (py::len(parts) != 3) tc::raise(PyExc_ValueError, "A version has three components");
    return parts;
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::str version_text(const py::tuple& v) {
    return py::str(".").attr("join")(py::make_tuple(py::str(v[0]), py::str(v[1]), py::str(v[2])));
}

}  // namespace

py::object registry_versions_url(py::handle self) { return container_setting(self, "registry_versions_url"); }
py::object ghub_read_token(py::handle self) { return container_setting(self, "ghub_read_token"); }

py::object get_all_images_tags_ghub(py::handle self) {
    py::object logger = helper_logger(self);
    py::list catalogue;
    try {
        auto [proxies, verify] = tc::unpack2(helper_settings(self).attr("get_requests_proxy_settings")());
        py::object url = required(tc::attr(self, "REGISTRY_VERSIONS_URL"), "registry_versions_url");
        py::dict headers;
        headers["Accept"] = "application/vnd.github+json";
        py::object token = required(tc::attr(self, "GHUB_READ_TOKEN"), "ghub_read_token");
        // The HTTP client would quote a malformed header value in its error,
        // and that error's trace is logged: refuse it here without the value.
        if (token.attr("find")("\n").cast<long>() >= 0 || token.attr("find")("\r").cast<long>() >= 0) {
            tc::raise(PyExc_RuntimeError, "The setting ghub_read_token of section [container] holds a line break");
        }
        headers["Authorization"] = token;
        py::dict kw;
        kw["headers"] = headers;
        if (!proxies.is_none()) kw["proxies"] = proxies;
        kw["verify"] = verify;
        kw["timeout"] = 3;
        tc::ReplyRules rules;
        rules.secrets = py::make_tuple(token);
        py::object reply = tc::request_within(py::none(), "GET", url, kw, 3, rules);
        long status = reply.attr("status_code").cast<long>();
        if (status >= 400 && status <= 599) {
            tc::raise(PyExc_RuntimeError, "Could not get all images tags. Error Code: " + std::to_string(status));
        }
        for (py::handle record : reply.attr("json")()) {
            py::object tags = record[py::str("metadata")][py::str("container")][py::str("tags")];
            if (py::len(tags) >= 1) catalogue.append(tags);
        }
        tc::log(logger, "debug", py::str("Available container images and their tags: ") + py::str(catalogue));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(logger, "error", e, "Could not load container image versions");
    }
    return catalogue;
}

py::object get_image_tags(py::handle self, py::handle app_version) {
    py::object logger = helper_logger(self);
    py::object suitable = py::str("latest");
    try {
        py::tuple app = parse_version(app_version);
        py::object app_major = app[0], app_minor = app[1];
        py::object catalogue = tc::attr(self, "get_all_images_tags")();
        // The best versions so far, compared as whole versions.
        py::tuple best_suitable = py::make_tuple(0, 0, 0);
        py::tuple best_possible = py::make_tuple(0, 0, 0);
        for (py::handle tag_list : catalogue) {
            bool has_latest_tag = tag_list.contains(py::str("latest"));
            for (py::handle tag : tag_list) {
                py::object low = tc::attr(tag, "lower")();
                if (low.equal(py::str("latest")) || low.equal(py::str("preview"))) continue;
                py::tuple img;
                try {
                    img = parse_version(tag);
                } catch (py::error_already_set& e) {
                    if (tc::must_propagate(e)) throw;
                    log_with_trace(logger, "error", e,
                                   "Could not parse image version " + std::string(tc::utf8(tc::to_text(tag))));
                    continue;
                }
                py::object major = img[0], minor = img[1];
                if (major.equal(app_major) && minor.equal(app_minor) && compare(img, best_suitable, Py_GE)) {
                    best_suitable = img;
                }
                bool newer = compare(major, app_major, Py_GT) ||
                             (major.equal(app_major) && compare(minor, app_minor, Py_GT));
                if (has_latest_tag && newer && compare(img, best_possible, Py_GE)) best_possible = img;
            }
        }
        if (compare(best_suitable[0], py::int_(0), Py_GT)) suitable = version_text(best_suitable);
        py::object possible = py::none();
        if (compare(best_possible[0], py::int_(0), Py_GT)) possible = version_text(best_possible);
        return py::make_tuple(suitable, possible);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(logger, "error", e,
                       "Could not find the latest compatible image. Will recommend image with the tag 'latest'");
    }
    return py::make_tuple(suitable, py::none());
}

}  // namespace podsmith
