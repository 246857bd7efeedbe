// Data connections kept on the console: create, update, list, read and
// delete under "conn/connection/", and the conversion of a console connection
// object into a DefinedConnection of the client's region, keyed under the
// "Connections" folder.
//
// A connection's configuration travels as the JSON object of its record's
// attributes (form field "connection_configuration"); replies carry it as
// "conn_conf". A uuid goes into the path as one percent-encoded segment.
#include "helmline.hpp"

namespace helmline {
namespace {

// Serves as the address of the whole collection and as the start of one connection's address; the
// trailing slash lets the uuid be appended directly.
constexpr const char* kConnPath = "conn/connection/";
// Written without a slash, since conn_to_defined adds the "/" when it builds the key.
constexpr const char* kKeyPrefix = "Connections";
// Owner recorded when an entry has no "owner_email". Unless the login email is this very text,
// such a connection comes out as not editable.
constexpr const char* kNoOwner = "?@?.?";

// Create and update call this before sending, so a record that cannot be written as JSON raises
// while the console is still unchanged.
py::object conn_conf_json(py::handle conn_conf) { return tc::json_dumps(tc::attr(conn_conf, "__dict__")); }

// path_segment raises ValueError for an empty uuid, "." or "..", or one holding "/", "?", "#" or
// "%", so no request goes out. Other characters are percent-encoded: "a b" becomes "a%20b".
py::object one_connection_url(py::handle self, py::handle conn_uuid) {
    return api_url(self, py::str(kConnPath) + path_segment(conn_uuid, "conn_uuid") + py::str("/"));
}

py::object create_connection(py::handle self, py::handle name, py::handle conn_conf, py::handle tree_path,
                             py::handle can_write) {
    py::object url = api_url(self, kConnPath);
    py::object conf_json = conn_conf_json(conn_conf);
    Form form;
    // Form.add leaves out a None value, so a tree_path of None is not sent, while an empty text is
    // sent as an empty field. client_secrets looks for "connection_configuration" by that name to
    // collect the secret settings inside it, so the two names must change together.
    form.add("name", name)
        .add("connection_type", tc::to_text(tc::attr(conn_conf, "conn_type")))
        .add("connection_configuration", conf_json)
        .add("can_write", can_write)
        .add("tree_path", tree_path);
    py::object reply = send(self, "post", url, form.pairs());
    // Logged after the exchange, so a request that raises leaves no such line, while one the
    // console refuses does.
    tc::log(logger_of(self), "debug", py::str("Creating connection ") + py::reinterpret_borrow<py::str>(name));
    if (!reply_ok(reply)) return py::make_tuple(py::none(), error_result(self, reply, "Could not create connection"));
    py::object member;
    // A JSON reply without "uuid" still counts as success and gives (None, success), so callers
    // must judge the outcome by the OPResult and not by the uuid. A body that is not JSON raises
    // here, although the console has already accepted the request.
    py::object uuid = reply_member(reply, "uuid", &member) ? py::object(tc::to_text(member)) : py::object(py::none());
    return py::make_tuple(uuid, success_result());
}

py::object update_connection(py::handle self, py::handle conn_uuid, py::handle name, py::handle conn_conf,
                             py::handle tree_path, py::handle can_write) {
    // Stops an empty uuid before an address is built or a request is sent.
    tc::host_assert(tc::truthy(conn_uuid), "conn_uuid must be provided to update");
    py::object url = one_connection_url(self, conn_uuid);
    py::object conf_json = conn_conf_json(conn_conf);
    Form form;
    // The connection type is not part of this form, unlike the one for create. A tree_path of None
    // is left out, so the request then says nothing about the folder.
    form.add("name", name).add("connection_configuration", conf_json).add("can_write", can_write).add("tree_path", tree_path);
    py::object reply = send(self, "put", url, form.pairs());
    if (!reply_ok(reply)) return error_result(self, reply, "Could not update connection");
    return success_result();
}

py::object get_connections(py::handle self) {
    py::object reply = send(self, "get", api_url(self, kConnPath));
    py::object region = tc::attr(self, "region");
    tc::log(logger_of(self), "debug", py::str("Getting connections for region ") + tc::to_text(tc::attr(region, "name")));
    py::list connections;
    if (!reply_ok(reply)) {
        return py::make_tuple(connections, error_result(self, reply, "Could not get defined connections."));
    }
    // Looked up on the converter object by its registered name, which must stay the same as in
    // add_connection_conversions.
    py::object convert = tc::attr(tc::attr(self, "response_converter"), "convert_conn_dict_to_defined_connection");
    py::object body = tc::attr(reply, "json")();
    // An entry that fails to convert raises out of the loop, so the caller gets the exception and
    // not a shortened list. The records share the client's own region object.
    for (py::handle entry : body) connections.append(convert(entry, region, py::str(kKeyPrefix)));
    return py::make_tuple(connections, success_result());
}

py::object get_connection_by_uuid(py::handle self, py::handle conn_uuid) {
    py::object reply = send(self, "get", one_connection_url(self, conn_uuid));
    if (!reply_ok(reply)) return py::make_tuple(py::none(), error_result(self, reply, "Could not get defined connection."));
    py::object convert = tc::attr(tc::attr(self, "response_converter"), "convert_conn_dict_to_defined_connection");
    // Uses the same converter and folder prefix as get_connections, so a connection gets the same
    // key whether it is read alone or in the list.
    return py::make_tuple(convert(tc::attr(reply, "json")(), tc::attr(self, "region"), py::str(kKeyPrefix)),
                          success_result());
}

py::object delete_connection(py::handle self, py::handle conn_uuid) {
    py::object reply = send(self, "delete", one_connection_url(self, conn_uuid));
    if (!reply_ok(reply)) return error_result(self, reply, "Could not delete connection.");
    return success_result();
}

// --- conversion -----------------------------------------------------------------

py::object conn_to_defined(py::handle d, py::handle region, py::handle key_prefix) {
    // Borrows the caller's dict without copying it; the code below only reads from it.
    py::dict conn = py::reinterpret_borrow<py::dict>(d);
    // Builds the key from the inside out. With name "db", tree_path "team/a" and prefix
    // "Connections" it goes from "db" to "team/a/db" to "Connections/team/a/db". A missing name
    // raises KeyError.
    py::object key = tc::to_text(conn[py::str("name")]);
    if (conn.contains("tree_path") && tc::truthy(conn[py::str("tree_path")])) {
        py::object tree = tc::to_text(conn[py::str("tree_path")]);
        // Adds the separator only where it is lacking, so "team/a" and "team/a/" lead to the same
        // key.
        if (!tc::truthy(tc::attr(tree, "endswith")(py::str("/")))) tree = tree + py::str("/");
        key = tree + key;
    }
    if (!key_prefix.is_none() && tc::truthy(key_prefix)) {
        py::object folder = py::reinterpret_borrow<py::str>(key_prefix) + py::str("/");
        // A key already inside the folder is not prefixed twice: "Connections/team/db" stays as it
        // is. The test includes the slash, so "Connections2/db" still gets the prefix.
        if (!tc::truthy(tc::attr(key, "startswith")(folder))) key = folder + key;
    }
    // A missing "can_write" means no write access here, although create_connection defaults to
    // true. A value that is present is passed on unconverted.
    py::object can_write = conn.contains("can_write") ? py::object(conn[py::str("can_write")]) : py::object(py::bool_(false));
    py::object kind = tc::attr(own("TRVConn"), "from_value")(conn[py::str("connection_type")]);
    py::object conf_class = tc::attr(own("K8sResponseConverter"), "_get_conn_conf_class")(kind);
    py::object uuid = tc::to_text(conn[py::str("uuid")]);
    py::object record;
    if (conn.contains("conn_conf")) {
        py::object values = conn[py::str("conn_conf")];
        // A "conn_conf" that is present but null, or some other non-dict, raises here; only a
        // missing key takes the branch without settings.
        tc::check_exact(values, &PyDict_Type, "conn_conf");
        py::object fields = tc::attr(conf_class, "FIELDS");
        py::dict filtered;
        for (auto item : py::reinterpret_borrow<py::dict>(values)) {
            // Keeps just the settings named in the record class's FIELDS, so one the class does
            // not list is dropped and never reaches the constructor as an unknown keyword.
            if (fields.contains(item.first)) filtered[item.first] = item.second;
        }
        record = conf_class(**filtered);
        // Set after construction so that the connection's own uuid replaces one that may have come
        // in through the settings. Passing it as a keyword too could name it twice in the call.
        record.attr("uuid") = uuid;
    } else {
        // Without "conn_conf" the record gets the uuid and otherwise whatever the class's
        // constructor fills in.
        record = conf_class(py::arg("uuid") = uuid);
    }
    py::object owner = conn.contains("owner_email") ? py::object(tc::to_text(conn[py::str("owner_email")]))
                                                    : py::object(py::str(kNoOwner));
    py::object login_email = tc::to_text(tc::attr(tc::attr(region, "k8s_config"), "email"));
    // Editable means that the owner is the account the region logs in with. The texts must match
    // exactly, so a difference in case alone gives false. It is independent of can_write.
    bool editable = owner.equal(login_email);
    return own("DefinedConnection")(py::arg("uuid") = uuid, py::arg("conn_conf") = record, py::arg("key") = key,
                                    py::arg("region") = region, py::arg("can_write") = can_write,
                                    py::arg("editable") = editable, py::arg("owner_email") = owner);
}

}  // namespace

void add_connection_conversions(tc::ClassBuilder& c) {
    c.staticmethod("convert_conn_dict_to_defined_connection",
                   {{"conn_dict", tc::Dict}, "region", tc::opt("key_prefix", tc::Str)}, conn_to_defined,
                   "The DefinedConnection of one console connection object, keyed "
                   "<key_prefix>/<tree path>/<name>.");
    // conn_to_defined finds the record class through this method, so the kinds themselves are
    // resolved by ConnConfClassFactory.
    c.staticmethod("_get_conn_conf_class", {"conn_type"},
                   [](py::handle kind) { return tc::attr(own("ConnConfClassFactory"), "get_conn_conf_class")(kind); },
                   "The ConnConf record class of a connection kind.");
}

void add_connection_operations(tc::ClassBuilder& c) {
    // tree_path accepts None but has no default, so callers must state it, while can_write may be
    // left out and is then true.
    c.method("create_connection",
             {{"name", tc::Str}, "conn_conf", {"tree_path", tc::Str.or_none()}, {"can_write", py::bool_(true)}},
             create_connection, "(new uuid or None, OPResult): saves a new connection on the console.");
    c.method("update_connection",
             {{"conn_uuid", tc::Str}, {"name", tc::Str}, "conn_conf", {"tree_path", tc::Str.or_none()},
              {"can_write", py::bool_(true)}},
             update_connection, "Changes a saved connection (its kind stays).");
    c.method("get_connections", {}, get_connections,
             "(connections, OPResult): the saved connections; an empty list when the console refuses.");
    c.method("get_connection_by_uuid", {{"conn_uuid", tc::Str}}, get_connection_by_uuid,
             "(connection or None, OPResult): one saved connection.");
    c.method("delete_connection", {{"conn_uuid", tc::Str}}, delete_connection, "Deletes a saved connection.");
}

}  // namespace helmline
