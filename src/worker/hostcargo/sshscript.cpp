// The node's connection script: one command that opens a shell on the node,
// an ssh login with the node's key pair copy or a shell inside the local
// worker container. Host and paths are written so that the shell reading the
// script takes each as one word and expands nothing in them.
#include "hostcargo.hpp"

namespace hostcargo {

namespace {

// Only host-name and IP address characters reach the script: letters, digits,
// '.', '-' and ':' (IPv6). Anything else could end the word or the command.
void check_dns(py::handle dns) {
    std::string_view host;
    bool ok = tc::chars(dns).ascii && tc::chars(dns).length > 0;
    if (ok) {
        host = tc::utf8(dns);
        for (char ch : host) {
            bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
            if (!alnum && ch != '.' && ch != '-' && ch != ':') {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        tc::raise(PyExc_ValueError, "Invalid host for dns " + std::string(py::str(py::repr(dns))) +
                                        ": only letters, digits, '.', '-' and ':' are allowed");
    }
}

py::str replace(py::handle text, const char* old_part, const char* new_part) {
    return py::reinterpret_borrow<py::object>(text).attr("replace")(old_part, new_part);
}

// The path in double quotes, as the command shell of the script reads it: on
// Windows a batch file expands %...% even inside quotes, so '%' is doubled;
// elsewhere bash expands '$' and '`' and ends the word at '"' inside quotes,
// so those and '\' get a backslash.
py::str quoted_path(py::handle path, bool windows) {
    py::str p = py::str(path);
    if (windows) {
        p = replace(p, "%", "%%");
    } else {
        for (const char* ch : {"\\", "\"", "$", "`"}) p = replace(p, ch, (std::string("\\") + ch).c_str());
    }
    return py::str("\"{}\"").format(p);
}

// The ssh proxy option of the settings, or "" when none is enabled or given.
py::str ssh_proxy_text(py::handle settings) {
    if (!tc::truthy(tc::attr(settings, "proxy_enabled"))) return py::str("");
    py::object proxy = tc::attr(settings, "get_proxy_conf_for_ssh")();
    if (PyUnicode_Check(proxy.ptr()) && tc::chars(proxy).length > 0) return py::str(proxy);
    return py::str("");
}

}  // namespace

py::object save_ssh_connection_file(py::handle self, py::handle uuid, py::handle dns,
                                    py::handle strict_host_checking, py::handle is_local_container) {
    check_uuid(uuid);
    bool windows = is_windows();
    py::object settings = tc::attr(self, "basesettings");
    py::str command;
    if (tc::truthy(is_local_container)) {
        command = py::str("{} exec -it tarvena /bin/bash").format(tc::attr(settings, "cnt_eng"));
    } else {
        check_dns(dns);
        py::str proxy = ssh_proxy_text(settings);
        py::object key_path = tc::attr(self, "_get_key_pair_pem_instance_full_path")(uuid);
        const char* host_key_option = tc::truthy(strict_host_checking) ? "" : "-oStrictHostKeyChecking=no";
        command = py::str("ssh {} -i {} ubuntu@{} {}")
                      .format(host_key_option, quoted_path(key_path, windows), dns, proxy);
    }

    const char* name = windows ? "ssh_connect.cmd" : "ssh_connect.command";
    py::str content = windows ? command : py::str("#!/bin/bash\n{}").format(command);
    py::object script = join(tc::attr(self, "get_instance_dir")(uuid), name);
    if (tc::truthy(tc::lookup("os.path", "lexists")(script))) tc::lookup("os", "remove")(script);
    // a new file with the default permissions of the platform, in text mode
    tc::replace_file(script, content);
    return script;
}

}  // namespace hostcargo
