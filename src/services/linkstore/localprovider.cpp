// LocalSavedDefinedConnectionProvider: the provider of AWS and
// local-container regions. It lists the worker nodes' file connections and
// the data connections saved in the core settings, and creates, changes,
// reads and removes saved data connections through its store. Changes report
// every failure in their result; listings let failures reach the caller.
#include "linkstore.hpp"

namespace linkstore {
namespace {

// The enum member is looked up each time it is needed, so no Python reference outlives the call in
// C++ statics.
py::object kind(const char* member) { return tc::attr(own("DefinedConnectionType"), member); }

// None stands for every kind, so it passes each test made in local_list. MODEL equals neither
// WN_FILE nor DATA_CONNECTION, so it fails both and the listing stays empty.
bool wants(py::handle linkstore_type, const char* member) {
    return linkstore_type.is_none() || equal(linkstore_type, kind(member));
}

// The key of a saved connection: the name, or the tree path without leading
// and trailing "/", "/" and the name.
py::object local_key(py::handle tree_path, py::handle name) {
    // Only None gives the bare name. With a name of "main", the path "/team/db/" becomes
    // "team/db/main", while a path of "/" is stripped to nothing and gives "/main".
    if (tree_path.is_none()) return py::reinterpret_borrow<py::object>(name);
    return tc::attr(tree_path, "strip")(py::str("/")) + py::str("/") + py::reinterpret_borrow<py::str>(name);
}

// The region comes from the provider, not from the caller. An update therefore stores this
// provider's region even when the record with that uuid belonged to another one, since the store
// matches by uuid alone.
py::object new_connection(py::handle self, py::handle uuid, py::handle conn_conf, py::handle key,
                          py::handle can_write) {
    return own("DefinedConnection")(py::arg("uuid") = uuid, py::arg("conn_conf") = conn_conf, py::arg("key") = key,
                                    py::arg("region") = tc::attr(self, "region"), py::arg("can_write") = can_write);
}

// The store that provider_init made for this provider; reads and changes of saved connections go
// through it.
py::object store(py::handle self) { return tc::attr(self, "conn_reader_writer"); }

py::object local_list(py::handle self, py::handle linkstore_type) {
    py::list out;
    if (wants(linkstore_type, "WN_FILE")) {
        // Nodes are asked for only when their kind is wanted, so a DATA_CONNECTION listing does
        // not depend on the cloud manager.
        py::object nodes = tc::attr(tc::attr(self, "cloud_manager"), "get_node_list")(tc::attr(self, "region"));
        py::object from_node = tc::attr(own("DefinedConnection"), "from_node");
        for (py::handle node : nodes) {
            // A terminated node is passed over before from_node is called, so it yields no
            // connection.
            if (tc::truthy(tc::attr(node, "is_terminated"))) continue;
            out.append(from_node(node));
        }
    }
    // The two tests are independent, not alternatives: None runs both, with node connections
    // first. The store has already narrowed its records to the region's cloud and name and left
    // out those it could not rebuild.
    if (wants(linkstore_type, "DATA_CONNECTION")) {
        for (py::handle conn : tc::attr(store(self), "get_connections")(tc::attr(self, "region"))) out.append(conn);
    }
    return out;
}

py::object local_create(py::handle self, py::handle name, py::handle conn_conf, py::handle tree_path,
                        py::handle can_write) {
    try {
        // Key and uuid are made inside the try, so a failure there also comes back as an error
        // result.
        py::object key = local_key(tree_path, name);
        py::object uuid = tc::to_text(tc::lookup("uuid", "uuid4")());
        tc::attr(store(self), "add_connection")(new_connection(self, uuid, conn_conf, key, can_write));
        // The uuid is handed out only after add_connection has returned; on failure the caller
        // gets None in its place and cannot keep a uuid that was not saved.
        return py::make_tuple(uuid, success_result());
    } catch (py::error_already_set& e) {
        // Exceptions that must_propagate picks out are thrown on and do not become an error
        // result; update and delete do the same.
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        py::str msg = py::str("Couldn't write conn: ") + py::reinterpret_borrow<py::str>(name) + py::str(" to conf file.");
        return py::make_tuple(py::none(), error_result(msg, true));
    }
}

py::object local_update(py::handle self, py::handle conn_uuid, py::handle name, py::handle conn_conf,
                        py::handle tree_path, py::handle can_write) {
    try {
        // The record is replaced as a whole, with nothing merged from the old one. Leaving out
        // tree_path turns a key "team/main" into "main", and leaving out can_write sets it back to
        // True.
        py::object key = local_key(tree_path, name);
        py::object replaced =
            tc::attr(store(self), "update_connection")(new_connection(self, conn_uuid, conn_conf, key, can_write));
        // A false answer means that no record had the uuid and nothing was written. It is reported
        // without exc_info, because no exception is being handled here.
        if (!tc::truthy(replaced)) {
            return error_result(py::str("Connection with uuid: ") + py::reinterpret_borrow<py::str>(conn_uuid) +
                                py::str(" not found"));
        }
        return success_result();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        return error_result(py::str("Couldn't update conn: ") + py::reinterpret_borrow<py::str>(name) + py::str(" "),
                            true);
    }
}

py::object local_get(py::handle self, py::handle conn_uuid) {
    // Called without a kind, the listing covers nodes and saved connections, so each lookup
    // gathers both again. The first match wins, and nodes come before saved connections.
    for (py::handle conn : tc::attr(self, "get_conn_list")()) {
        if (equal(tc::attr(conn, "uuid"), conn_uuid)) {
            return py::make_tuple(py::reinterpret_borrow<py::object>(conn), success_result());
        }
    }
    return py::make_tuple(py::none(), error_result(py::str("Connection with uuid: ") +
                                                   py::reinterpret_borrow<py::str>(conn_uuid) + py::str(" not found")));
}

py::object local_delete(py::handle self, py::handle conn_uuid) {
    try {
        // The store gives no answer on whether a record was found, so an unknown uuid also ends in
        // success. The provider's region is not passed on: the uuid alone selects the record.
        tc::attr(store(self), "delete_connection")(conn_uuid);
        return success_result();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        return error_result(py::str("Couldn't delete conn with uuid: ") + py::reinterpret_borrow<py::str>(conn_uuid) +
                                py::str(" "),
                            true);
    }
}

}  // namespace

void register_local_provider(py::module_& m) {
    // The base class is read from the module here, so register_kinds must have run before this
    // function.
    tc::ClassBuilder c(m, "LocalSavedDefinedConnectionProvider",
                       py::make_tuple(m.attr("DefinedConnectionProvider")), tc::abc_meta());
    c.doc("The connection provider of AWS and local-container regions: worker nodes' files and data "
          "connections saved in the core settings.");
    // The parameter lists are the ones the base class declares its abstract methods with, so a
    // caller can use any provider with the same arguments and defaults.
    c.method("get_conn_list", get_conn_list_params(), local_list,
             "The running worker nodes' file connections, then the region's saved data connections (for "
             "WN_FILE or DATA_CONNECTION alone, that part; other kinds give an empty list).");
    c.method("create", create_params(), local_create,
             "(new uuid, OPResult): saves a new data connection under a new random uuid; (None, error "
             "result) when it cannot be saved.");
    c.method("update", update_params(), local_update,
             "OPResult: replaces the saved connection with that uuid (moving it to this region); an error "
             "result when no saved connection has it or it cannot be saved.");
    c.method("get_conn", uuid_params(), local_get,
             "(connection or None, OPResult): a worker node's or saved connection by its uuid.");
    c.method("delete_conn", uuid_params(), local_delete,
             "OPResult: removes the saved connection with that uuid (success also when there is none).");
    c.build();
}

}  // namespace linkstore
