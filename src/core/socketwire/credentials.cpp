// The credential scanner for the connection records of the worker messages:
// `ConnConf.copy_secure` clears their credentials through it.
#include "socketwire.hpp"

namespace socketwire {

void register_credentials(py::module_& m) {
    tc::def_function(m, "_without_credentials", {"value"},
                     [](py::handle value) -> py::object { return tc::without_credentials(value); },
                     "`value` with every credential it holds cleared, whatever holds it (fields and keys named for "
                     "a credential, URL user information, named values in queries and connection strings, "
                     "headers and cookies, Oracle's user/password@host, PEM private keys), at any depth; `value` "
                     "itself is not changed. For values whose parameter holds credentials only.");
}

}  // namespace socketwire
