// Region: construction, identity, the console client, text forms, the
// default flag and region_logout of one region.
#include "zonekeeper.hpp"

#include "addresses.hpp"

namespace zonekeeper {

py::object own(const char* name) { return tc::lookup(kModule, name); }

// Reads the logger from the Region class, where register_region puts it, so it works only once
// that class exists in the module.
py::object region_logger() { return tc::attr(own("Region"), "logger"); }

// The client that region_init stored on the region; this call does not build a new one.
py::object console(py::handle region) { return tc::attr(region, "_console_client"); }

py::object new_list() { return own("TrvList")(); }

py::object now() { return tc::lookup("datetime", "datetime").attr("now")(); }

// Elapsed seconds, fraction included, from a time taken by now(). A cache that was never loaded
// has None as its load time, and subtracting None raises TypeError, so callers must test for None
// first.
double age_sec(py::handle since) {
    return py::float_((now() - py::reinterpret_borrow<py::object>(since)).attr("total_seconds")());
}

py::object core_def(const char* name) { return tc::attr(own("CoreDef"), name); }

py::str strip_schemes(py::handle text) {
    return tc::to_text(text).attr("replace")("https://", "").attr("replace")("http://", "");
}

std::pair<py::object, py::str> split_region_key(py::handle key_in, bool strict) {
    py::str key = strip_schemes(key_in);
    if (!tc::truthy(key.attr("__contains__")("@"))) return {py::none(), key};
    py::list halves = key.attr("split")("@");
    if (strict && py::len(halves) != 2) tc::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    py::tuple parts = key.attr("partition")("@");
    return {parts[0], py::str(parts[2])};
}

// A None username leaves only the host to match. User names must be equal exactly; hosts are
// compared by tc::same_host, so different spellings of one host can still match.
bool names_login(py::handle login, const py::object& username, py::handle host) {
    if (!username.is_none() && !tc::attr(login, "username").equal(username)) return false;
    return tc::same_host(tc::attr(login, "host_dns"), host);
}

// The flag is set on the new list, so the cached one stays writable for the region's own reloads.
py::object read_only_copy(py::handle cached) {
    py::object copy = own("TrvList")(cached);
    copy.attr("read_only") = true;
    return copy;
}

// Checks the type before the content: 5 raises TypeError, while "", "  " and the text "None" raise
// ValueError. Stripping serves the emptiness test alone, so " a " is returned with its blanks.
py::str configured_text(py::handle config, const char* key, const char* what) {
    py::object value = config[py::str(key)];
    if (!PyUnicode_Check(value.ptr())) {
        tc::raise(PyExc_TypeError, py::str("The Worker config's {} must be {}, got {!r}").format(key, what, value));
    }
    py::str text = py::reinterpret_borrow<py::str>(value);
    py::object bare = text.attr("strip")();
    if (py::len(bare) == 0 || text.equal(py::str("None"))) {
        tc::raise(PyExc_ValueError, py::str("The Worker config's {} is not set (got {!r})").format(key, value));
    }
    return text;
}

namespace {

// Column order is shared with region_str, and region_repr pairs names and values by position, so a
// change here must be made there too.
const char* const kCsvHeader = "key,url,username,email,is_default";

// The seven cached lists with their load times, in construction order.
constexpr const char* kCacheFields[] = {
    "_Region__addon_list", "_Region__worker_list", "_Region__model_prefix_list",
    "_Region__model_deployment_list", "_Region__connection_list", "_Region__worker_size_list",
    "_Region__worker_image_list",
};

// The login fields are set first because _create_console_client reads them back from self. Each
// cache starts as an empty list with a load time of None, which tells "never loaded" apart from
// "loaded and empty".
void region_init(py::handle self, py::handle url, py::handle email, py::handle username, py::handle refresh_token) {
    self.attr("url") = url;
    self.attr("email") = email;
    self.attr("username") = username;
    self.attr("refresh_token") = refresh_token;
    // Called through the attribute, so a subclass that overrides the method supplies its own
    // client.
    self.attr("_console_client") = tc::attr(self, "_create_console_client")();
    for (const char* field : kCacheFields) {
        self.attr(field) = new_list();
        self.attr((std::string(field) + "_last_loaded").c_str()) = py::none();
    }
}

py::object create_console_client(py::handle self) {
    return own("K8sConsoleClientFactory").attr("create")(py::arg("host_url") = tc::attr(self, "url"),
                                                         py::arg("refresh_token") = tc::attr(self, "refresh_token"),
                                                         py::arg("email") = tc::attr(self, "email"));
}

py::object host_dns(py::handle self) { return strip_schemes(tc::attr(self, "url")); }

py::object key(py::handle self) {
    return tc::to_text(tc::attr(self, "username")) + py::str("@") + tc::to_text(tc::attr(self, "host_dns"));
}

// Tries the exact key first, then falls back to comparing user and host separately. A stored value
// that is empty or no string means there is no default.
py::object is_default(py::handle self) {
    py::object stored = tc::attr(own("basesettings_glbl"), "k8s__default_region_key");
    if (!PyUnicode_Check(stored.ptr()) || !tc::truthy(stored)) return py::bool_(false);
    if (tc::attr(self, "key").equal(stored)) return py::bool_(true);
    // the default key names this login however its host is spelled
    auto [username, host] = split_region_key(stored, false);
    // A stored key without a user name is refused here; passed on to names_login, it would match
    // every user of that host.
    return py::bool_(!username.is_none() && names_login(self, username, host));
}

py::object get_k8s_region(py::handle self) {
    // The user name goes with the login, so two users of one console host
    // never share a cloud-manager entry (and its access token).
    py::object config = own("K8sConfig")(py::arg("host_url") = tc::attr(self, "url"),
                                         py::arg("email") = tc::attr(self, "email"),
                                         py::arg("refresh_token") = tc::attr(self, "refresh_token"),
                                         py::arg("username") = tc::attr(self, "username"));
    return own("K8sRegion")(py::arg("k8s_config") = config);
}

// Comparing with anything but a Region raises instead of giving False, so even a comparison with
// None must be avoided by callers. Keys are compared as plain text, without the host rule that
// is_default applies.
py::object region_eq(py::handle self, py::handle other) {
    if (!py::isinstance(other, own("Region"))) tc::raise(PyExc_AttributeError, "Not comparing to a region object");
    return py::bool_(tc::attr(self, "key").equal(tc::attr(other, "key")));
}

py::object csv_header(py::handle) { return py::str(kCsvHeader); }

// Values are joined without quoting, so a comma inside one adds a field to the row.
py::object region_str(py::handle self) {
    py::list items;
    for (const char* column : {"key", "url", "username", "email", "is_default"}) {
        items.append(tc::to_text(tc::attr(self, column)));
    }
    return py::str(",").attr("join")(items);
}

py::object region_repr(py::handle self) {
    py::list names = py::str(tc::attr(self, "get_csv_header")()).attr("split")(",");
    py::list values = tc::to_text(self).attr("split")(",");
    // An e-mail such as "a,b" makes six values for five names; pairing them would mislabel
    // columns, so the plain row is returned.
    if (py::len(names) != py::len(values)) {
        tc::log(region_logger(), "warning",
                "Header items do not match string items for Region. Will return a simpler representation.");
        return tc::to_text(self);
    }
    py::list lines;
    for (size_t i = 0; i < py::len(names); ++i) {
        lines.append(py::reinterpret_borrow<py::str>(names[i]) + py::str(": ") +
                     py::reinterpret_borrow<py::str>(values[i]));
    }
    return py::str("\n").attr("join")(lines);
}

// is_default is computed from this setting on each read, so the former default region needs no
// update of its own.
void set_default(py::handle self) {
    py::object k = tc::attr(self, "key");
    own("basesettings_glbl").attr("k8s__default_region_key") = k;
    tc::log(region_logger(), "info", py::str("Changed default region to: ") + tc::to_text(k));
}

// Sorts the saved logins into kept and dropped before changing anything. With no match it warns
// and returns, leaving both the saved list and the refresh token as they were.
void region_logout(py::handle self) {
    py::object settings = own("basesettings_glbl");
    py::list kept;
    bool found = false;
    py::object host = tc::attr(self, "host_dns"), username = tc::attr(self, "username");
    py::list saved = settings.attr("get_k8s_config_list")();
    for (py::handle config : saved) {
        if (names_login(config, username, host)) {
            found = true;
        } else {
            kept.append(config);
        }
    }
    py::str k = tc::to_text(tc::attr(self, "key"));
    if (!found) {
        tc::log(region_logger(), "warning", py::str("Could not logout from region: ") + k + py::str("."));
        return;
    }
    // the list read, less this login: only it changes
    if (PyList_SetSlice(saved.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) < 0) throw py::error_already_set();
    settings.attr("save_k8s_config_list")(saved);
    self.attr("refresh_token") = py::str("");
    tc::log(region_logger(), "info", py::str("Logged out from region: ") + k + py::str("."));
}

}  // namespace

// The add_ functions put their methods on this same builder, so they must all run before build().
void register_region(py::module_& m) {
    tc::ClassBuilder c(m, "Region");
    c.doc("One logged-in cluster region: its console address, user and refresh token, its own console "
          "client and its cached lists of workers, models, add-ons, connections, worker sizes and images.");
    c.attr("logger", tc::logger("SDK"));
    c.init({{"url", tc::Str}, {"email", tc::Str}, {"username", tc::Str}, {"refresh_token", tc::Str}}, region_init,
           "A region of a login; makes its console client at once (nothing is sent).");
    c.method("_create_console_client", {}, create_console_client,
             "The region's console client, for its url, refresh token and e-mail.");
    c.property("key", key, nullptr, "The region's identity: user name, '@' and host_dns.");
    c.property("host_dns", host_dns, nullptr, "url without 'https://' and 'http://'.");
    c.property("is_default", is_default, nullptr, "Whether the stored default region key names this region's login (its user name, and its\n"
                "host by the host rule).");
    c.method("get_k8s_region", {}, get_k8s_region, "A new K8sRegion of this login.");
    c.method("__eq__", {"other"}, region_eq, "Regions are equal when their keys are equal.");
    c.method("get_csv_header", {}, csv_header, "The CSV header of the region listing.");
    c.method("__str__", {}, region_str, "The region's CSV row: key, url, username, email, is_default.");
    c.method("__repr__", {}, region_repr, "One line per column: name, ': ' and value.");
    c.method("set_default", {}, set_default, "Makes this region the default region.");
    c.method("logout", {}, region_logout,
             "Removes this region's stored logins (same host and user name) and empties its refresh token.");
    add_caches(c);
    add_sizes(c);
    add_creation(c);
    add_workers(c);
    add_tasks(c);
    add_models(c);
    add_services(c);
    c.build();
}

}  // namespace zonekeeper
