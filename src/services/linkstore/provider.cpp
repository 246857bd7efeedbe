// DefinedConnectionType, the kinds of defined connection a provider lists,
// and DefinedConnectionProvider, the base of the connection providers of one
// region: its constructor and the contract of its five operations, whose
// declared parameters every provider kind shares.
#include "linkstore.hpp"

namespace linkstore {



// Looks the name up in the module at each call, so a name replaced there takes effect at the next
// use.
py::object own(const char* name) { return tc::lookup(kModule, name); }

py::object success_result() { return own("OPResult")(py::arg("success") = true); }

// The exc_info argument is passed only when it is wanted; otherwise OPResult keeps its own
// default. Pass true only from a handler, while there is an exception to report.
py::object error_result(py::handle msg, bool exc_info) {
    if (exc_info) return own("OPResult")(py::arg("error") = true, py::arg("msg") = msg, py::arg("exc_info") = true);
    return own("OPResult")(py::arg("error") = true, py::arg("msg") = msg);
}

// The comparison follows Python's rules and counts an object as equal to itself without calling
// its __eq__. A negative answer means the comparison raised, and that exception is passed on, not
// read as "different".
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::vector<tc::Param> get_conn_list_params() { return {tc::opt("linkstore_type")}; }

// Shared by the base and the providers. A change of order or default here changes the signature of
// every create built from it, and the C++ functions take their handles in this same order after
// self.
std::vector<tc::Param> create_params() {
    return {{"name", tc::Str}, "conn_conf", tc::opt("tree_path", tc::Str), {"can_write", py::bool_(true)}};
}

// The same list as for create with conn_uuid in front; can_write also defaults to True here, so an
// update that omits it does not keep the saved value.
std::vector<tc::Param> update_params() {
    return {{"conn_uuid", tc::Str}, {"name", tc::Str}, "conn_conf", tc::opt("tree_path", tc::Str),
            {"can_write", py::bool_(true)}};
}

std::vector<tc::Param> uuid_params() { return {{"conn_uuid", tc::Str}}; }

namespace {

void provider_init(py::handle self, py::handle region) {
    self.attr("region") = region;
    self.attr("cloud_manager") = own("cloud_manager_glbl");
    // Each provider has a store object of its own, but the stores share the change lock, which
    // sits on their class, and the one core settings object, so changes through different
    // providers still take turns.
    self.attr("conn_reader_writer") = own("DefinedConnectionLocalReaderWriter")();
    self.attr("logger") = own("get_logger")(tc::attr(own("Log"), "CORE"));
}

}  // namespace

void register_kinds(py::module_& m) {
    // Built with the enum metaclass, so the integers set below become enum members. A caller has
    // to pass a member: a plain 1 does not equal DATA_CONNECTION.
    tc::ClassBuilder kinds(m, "DefinedConnectionType", py::make_tuple(tc::module("enum").attr("Enum")),
                           tc::enum_meta());
    kinds.doc("The kinds of defined connection a provider lists.");
    kinds.attr("DATA_CONNECTION", py::int_(1));
    kinds.attr("WN_FILE", py::int_(2));
    kinds.attr("MODEL", py::int_(3));
    kinds.attr("WORKFLOW", py::int_(4));
    kinds.attr("EXPERIMENT", py::int_(5));
    kinds.attr("OBSERVABILITY", py::int_(6));
    kinds.build();

    tc::ClassBuilder c(m, "DefinedConnectionProvider", py::tuple(), tc::abc_meta());
    c.doc("Base of the connection providers of one region: lists, creates, changes, reads and removes its "
          "defined connections.");
    c.init({"region"}, provider_init,
           "Keeps the region and the shared cloud manager, and makes the provider's own store of saved "
           "connections.");
    // The empty bodies only complete the declaration, and a subclass has to supply the operation.
    // Each lambda takes one handle for self and one per declared parameter, so two here and six
    // for update.
    c.abstract_method("get_conn_list", get_conn_list_params(), [](py::handle, py::handle) {},
                      "The defined connections of one kind (every kind the provider serves when None).");
    c.abstract_method("create", create_params(), [](py::handle, py::handle, py::handle, py::handle, py::handle) {},
                      "(new uuid or None, OPResult): saves a new data connection.");
    c.abstract_method("update", update_params(),
                      [](py::handle, py::handle, py::handle, py::handle, py::handle, py::handle) {},
                      "OPResult: changes a saved data connection.");
    c.abstract_method("get_conn", uuid_params(), [](py::handle, py::handle) {},
                      "(connection or None, OPResult): one connection by its uuid.");
    c.abstract_method("delete_conn", uuid_params(), [](py::handle, py::handle) {},
                      "OPResult: removes a saved data connection.");
    c.build();
}

}  // namespace linkstore
