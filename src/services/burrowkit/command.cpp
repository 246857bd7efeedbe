// A tunnel's record and its ssh invocation.
//
// The ssh client is started from an argument list, never through a shell, so
// no field value can add to or change the command. `ssh_conn_str` is the
// invocation's text form (the key path in double quotes), which is what the
// debug line shows, with the proxy password masked.
#include "burrowkit.hpp"

#include <string>
#include <vector>

namespace burrowkit {

namespace {

constexpr const char* kPasswordMask = "********";

// The words of an ssh option text: split at blanks outside double quotes, the
// quotes removed, nothing else interpreted.
py::list command_split_words(py::handle text) {
    py::list words;
    std::string s = py::reinterpret_borrow<py::str>(text).cast<std::string>();
    std::string word;
    bool quoted = false;
    bool have_word = false;
    for (char ch : s) {
        if (ch == '"') {
            quoted = !quoted;
            have_word = true;
        } else if (ch == ' ' && !quoted) {
            if (have_word) words.append(py::str(word));
            word.clear();
            have_word = false;
        } else {
            word.push_back(ch);
            have_word = true;
        }
    }
    if (have_word) words.append(py::str(word));
    return words;
}

// The proxy option of the shared settings, "" when no proxy is in force.
py::object command_proxy_text(py::handle settings) {
    if (!tc::truthy(tc::attr(settings, "proxy_enabled"))) return py::str("");
    py::object proxy = tc::attr(settings, "get_proxy_conf_for_ssh")();
    if (proxy.is_none()) return py::str("");
    if (!PyUnicode_Check(proxy.ptr())) {
        tc::type_error("The ssh proxy option must be str or None, got " +
                       std::string(py::str(py::type::of(proxy).attr("__name__"))));
    }
    return proxy;
}

// The command as logged: every occurrence of the proxy password masked.
py::object command_masked(py::handle settings, py::handle command) {
    py::object pwd = tc::attr(settings, "network__proxy_pwd");
    py::object text = py::reinterpret_borrow<py::object>(command);
    if (PyUnicode_Check(pwd.ptr()) && tc::chars(pwd).length > 0) {
        text = text.attr("replace")(pwd, kPasswordMask);
    }
    return text;
}

}  // namespace

void tunnel_init(py::handle self, py::handle svc_name, py::handle instance_id, py::handle host_dns,
                 py::handle key_path, py::handle remote_port, py::handle local_port, py::handle keep_alive,
                 py::handle open_browser, py::handle compress) {
    self.attr("ssh_proc") = py::none();
    self.attr("svc_name") = svc_name;
    self.attr("instance_id") = instance_id;
    self.attr("host_dns") = host_dns;
    self.attr("key_path") = key_path;
    self.attr("remote_port") = remote_port;
    self.attr("local_port") = local_port;
    self.attr("keep_alive") = keep_alive;
    self.attr("keep_alive_thread_working") = false;
    self.attr("open_browser") = open_browser;

    py::object settings = tc::attr(self, "basesettings");
    py::object proxy = command_proxy_text(settings);
    bool compressed = tc::truthy(compress);
    py::str local = tc::to_text(local_port);
    py::str remote = tc::to_text(remote_port);
    py::str forward = py::str(local + py::str(":localhost:") + remote);
    py::str login = py::str(py::str("ubuntu@") + py::reinterpret_borrow<py::str>(host_dns));

    // ssh listens on 127.0.0.1 alone (where the probes and the browser go)
    // and ends when it cannot: a port that another program took after the
    // port search is never taken for the tunnel's
    py::list args;
    args.append("ssh");
    args.append("-N");
    if (compressed) args.append("-C");
    args.append("-L");
    args.append(py::str("127.0.0.1:") + forward);
    args.append(login);
    args.append("-o");
    args.append("StrictHostKeyChecking=accept-new");
    args.append("-o");
    args.append("ExitOnForwardFailure=yes");
    args.append("-i");
    args.append(key_path);
    for (py::handle word : command_split_words(proxy)) args.append(word);

    py::object text = py::str("ssh -N ") + py::str(compressed ? "-C" : "") + py::str(" -L ") + forward +
                      py::str(" ") + login + py::str(" -o StrictHostKeyChecking=accept-new -i \"") +
                      py::reinterpret_borrow<py::str>(key_path) + py::str("\"   ") + proxy + py::str(" ");
    self.attr("ssh_conn_str") = text;
    self.attr("_ssh_args") = args;
    tc::log(tc::attr(self, "logger"), "debug",
            py::str("Opening SStunnel using command:") + command_masked(settings, text));
    self.attr("is_http_connection") = py::none();
    self.attr("healthy_connection") = py::none();
    self.attr("start_disconnect") = false;
    self.attr("std_out") = py::bytes("");
    self.attr("std_err") = py::bytes("");
}

}  // namespace burrowkit
