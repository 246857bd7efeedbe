// Connection: one DefinedConnection under its user-facing fields (name,
// conn_type, can_write, owner, uuid) and the CSV row view of those fields.
//
// The view keeps the record itself and reads it at every access, so a change
// made to the record shows at once; it calls no service and changes nothing.
#include "linkkit.hpp"

#include "csvrow.hpp"

namespace linkkit {
namespace {

// Shows a wrapped record through Python properties and prints five of them as one CSV row. The
// getters reach the record through record(), and the text ones go on through text_field, which
// checks the type at each read. view_str reads the properties by their Python names, so an
// override in a subclass shows in the row too. The column order is written both in kHeader and in
// view_str, and the two must be changed together.
constexpr const char* kHeader = "name,conn_type,can_write,owner,uuid";
constexpr const char* kFolderPrefix = "Connections/";

py::object record(py::handle self) { return tc::attr(self, "_defined_connection"); }

void view_init(py::handle self, py::handle defined_connection) {
    self.attr("_defined_connection") = defined_connection;
}

// A text field of the record; None passes only where `optional`.
py::object text_field(py::handle self, const char* field, bool optional) {
    py::object value = tc::attr(record(self), field);
    tc::check_exact(value, &PyUnicode_Type, field, optional);
    return value;
}

py::object view_uuid(py::handle self) { return text_field(self, "uuid", true); }

// Removes the folder prefix once and only at the start: "Connections/a" gives "a",
// "Connections/Connections/a" gives "Connections/a", and "sales/a" comes back whole.
py::object view_name(py::handle self) {
    py::object key = text_field(self, "key", false);
    py::str prefix(kFolderPrefix);
    if (tc::truthy(tc::attr(key, "startswith")(prefix))) {
        // The slice starts at the prefix's length, 12 characters, and its oversized end is clipped
        // to the string. A key equal to the prefix gives an empty name.
        return key[py::slice(PyObject_Length(prefix.ptr()), PY_SSIZE_T_MAX, 1)];
    }
    return key;
}

py::object view_conn_type(py::handle self) {
    py::object conf = tc::attr(record(self), "conn_conf");
    // Must come before the read of conn_type below, since None has no such attribute.
    if (conf.is_none()) return py::str("");
    py::object name = tc::attr(tc::attr(conf, "conn_type"), "name");
    tc::check_exact(name, &PyUnicode_Type, "conn_type", false);
    return name;
}

// Passed on as the record holds it, without the type check that the text fields get.
py::object view_can_write(py::handle self) { return tc::attr(record(self), "can_write"); }

py::object view_owner(py::handle self) { return text_field(self, "owner_email", true); }

py::object view_conn_conf(py::handle self) { return tc::attr(record(self), "conn_conf"); }

// conn_conf is left out, so the connection's settings do not appear in the printed row.
py::object view_str(py::handle self) {
    py::object name = tc::attr(self, "name");
    py::object conn_type = tc::attr(self, "conn_type");
    py::object can_write = tc::attr(self, "can_write");
    py::object owner = tc::attr(self, "owner");
    py::object uuid = tc::attr(self, "uuid");
    return tc::csv_row({name, conn_type, can_write, owner, uuid});
}

}  // namespace

void register_view(py::module_& m) {
    tc::ClassBuilder c(m, "Connection");
    c.doc("A read-only view of one saved data connection: its name, kind, write permission, owner and uuid, "
          "printed as a CSV row.");
    // Evaluated once, while the class is being registered, so instances share this logger and the
    // module must already hold both names.
    c.attr("logger", m.attr("get_logger")(tc::attr(m.attr("Log"), "SDK")));
    c.init({"defined_connection"}, view_init, "A view of the DefinedConnection given; nothing is checked or copied.");
    c.method("get_csv_header", {}, [](py::handle) { return py::str(kHeader); },
             "The CSV header: \"name,conn_type,can_write,owner,uuid\".");
    c.method("__str__", {}, view_str, "The CSV row of name, conn_type, can_write, owner and uuid.");
    c.method("__repr__", {}, [](py::handle self) { return tc::csv_repr(self, "Connection"); },
             "One 'field: value' line per CSV field; the CSV row when a value holds a comma.");
    c.property("uuid", view_uuid, nullptr, "The connection's uuid.");
    c.property("name", view_name, nullptr, "The connection's key without one leading \"Connections/\".");
    c.property("conn_type", view_conn_type, nullptr,
               "The name of the connection's kind (\"S3\", \"POSTGRESQL\", ...); \"\" without settings.");
    c.property("can_write", view_can_write, nullptr, "Whether the connection may be used to write data.");
    c.property("owner", view_owner, nullptr, "The e-mail address of the connection's owner.");
    c.property("conn_conf", view_conn_conf, nullptr, "The connection's settings record itself (not a copy), or None.");
    c.build();
}

}  // namespace linkkit
