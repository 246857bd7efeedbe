// The credential scanner for the connection records of the worker messages:
// `ConnConf.copy_secure` clears their credentials through it.
#include "socketwire.hpp"

namespace socketwire {

void register_credentials(py::module_& m) {
    tc::def_function(
        m, "_without_credentials", {"value", tc::opt("address")},
        [](py::handle value, py::handle address) -> py::object {
            tc::Address as = tc::Address::None;
            if (!address.is_none()) {
                if (tc::text_equal(address, py::str("host"))) {
                    as = tc::Address::Host;
                } else if (tc::text_equal(address, py::str("oracle"))) {
                    as = tc::Address::Oracle;
                } else {
                    tc::raise(PyExc_ValueError, py::str("address must be None, 'host' or 'oracle', not {!r}").format(address));
                }
            }
            return tc::without_credentials(value, as);
        },
        "`value` with every credential it holds cleared, whatever holds it (fields and keys named for "
        "a credential, URL user information, named values in queries, fragments, connection strings and command "
        "lines, headers and cookies, Oracle's user/password@connect after a driver prefix, private keys), at any "
        "depth; `value` itself is not changed. For values whose parameter holds credentials only. `address` "
        "\"host\" reads texts as a host's address (\"ann:password@db.example\"), \"oracle\" as an Oracle "
        "database's (\"scott/tiger@dbhost:1521/orcl\" without a driver prefix too).");
}

}  // namespace socketwire
