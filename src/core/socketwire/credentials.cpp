// The credential scanner for the connection records of the worker messages:
// `ConnConf.copy_secure` clears their credentials through it.
#include "socketwire.hpp"

namespace socketwire {

// The lambdas only convert arguments and results; the rules for what counts as a credential or an
// address live in the tc helpers, so a change there also changes what Python callers see.
void register_credentials(py::module_& m) {
    tc::def_function(
        m, "_is_credential_name", {"name"}, [](py::handle name) { return py::bool_(tc::is_credential_name(name)); },
        "Whether a field, key or parameter name marks a credential (by its words); anything but a text is no name.");
    tc::def_function(
        m, "_is_address_name", {"name"}, [](py::handle name) { return py::bool_(tc::is_address_name(name)); },
        "Whether a field or key name says where a service is, as a connection record's address field does "
        "(\"dsn\", \"db_host\", \"connectString\"); anything but a text is no name.");
    tc::def_function(
        m, "_without_credentials", {"value", tc::opt("address")},
        [](py::handle value, py::handle address) -> py::object {
            tc::Address as = tc::Address::None;
            if (!address.is_none()) {
                // Only None and "host" are accepted: a value such as "dsn" raises ValueError
                // before the scan starts, so a mistyped mode cannot silently select the plain
                // reading.
                if (!tc::text_equal(address, py::str("host"))) {
                    tc::raise(PyExc_ValueError, py::str("address must be None or 'host', not {!r}").format(address));
                }
                as = tc::Address::Host;
            }
            // Callers must go on with the returned object, since the one they passed in still
            // holds its credentials.
            return tc::without_credentials(value, as);
        },
        "`value` with every credential it holds cleared, whatever holds it (fields and keys named for "
        "a credential, URL user information, named values in queries, fragments, connection strings and command "
        "lines, headers and cookies, Oracle's user/password@connect after a driver prefix, private keys), at any "
        "depth; `value` itself is not changed. For values whose parameter holds credentials only. `address` "
        "\"host\" reads texts as the address of a host or database, where a login needs no scheme "
        "(\"ann:password@db.example\") and Oracle's needs no driver prefix (\"scott/tiger@dbhost:1521/orcl\").");
}

}  // namespace socketwire
