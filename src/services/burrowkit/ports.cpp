// The manager's tunnel list and the choice of local ports.
#include "burrowkit.hpp"

namespace burrowkit {

namespace {

// Number of candidates find_port tries. With a first port of 8888 it probes 8888 up to 8987, so
// the second number in its error text, 8988, is the exclusive end.
constexpr long long kPortSearchWidth = 100;

}  // namespace

// A port whose listener does not answer within the probe's limit is taken all
// the same: forwarding to it could never work.
py::object port_already_used(py::handle port) {
    return py::bool_(loopback_probe(port, /*socket_errors=*/true) != Probe::Refused);
}

// Walks upward from the service's catalogue port and returns the first one the probe reports as
// refused. The probe is looked up on cls, so a replacement set there takes effect.
py::object find_port(py::handle cls, py::handle svc_name) {
    py::object first = core_def("EXT_SVC_DEFAULT_PORTS")[svc_name];  // KeyError before any probe
    py::object port = first;
    for (long long i = 0; i < kPortSearchWidth; ++i) {
        if (!tc::truthy(tc::attr(cls, "_port_already_used")(port))) return port;
        port = port + py::int_(1);
    }
    tc::raise(PyExc_ConnectionError, py::str("Could not find a suitable local port in range ") + tc::to_text(first) +
                                         py::str(" - ") + tc::to_text(first + py::int_(kPortSearchWidth)));
}

// Matches on the lowercased prefix, so "Jupyter-lab" gives 8888, while a name that merely contains
// "jupyter" further in raises. These numbers are separate from the EXT_SVC_DEFAULT_PORTS catalogue
// that find_port uses.
py::object get_default_port(py::handle svc_name) {
    py::str name = tc::lower(svc_name);
    if (tc::truthy(name.attr("startswith")("jupyter"))) return py::int_(8888);
    if (tc::truthy(name.attr("startswith")("mlflow"))) return py::int_(5000);
    tc::raise(PyExc_NotImplementedError, py::str(py::str("Unknown service ") + name));
}

// Tells which catalogue ports are taken, not by whom: an unrelated program listening on a
// service's port puts that service's name in the result.
py::object get_used_port_service_names(py::handle cls) {
    py::list names;
    py::dict ports = core_def("EXT_SVC_DEFAULT_PORTS");
    for (auto item : ports) {
        if (tc::truthy(tc::attr(cls, "_port_already_used")(item.second))) names.append(item.first);
    }
    return names;
}

void add_burrowkit(py::handle self, py::handle svc_name, py::handle instance_id, py::handle host_dns,
                   py::handle key_path, py::handle remote_port, py::handle local_port, py::handle keep_alive,
                   py::handle open_browser, py::handle compress) {
    py::object tunnel = tc::lookup("tarvenacore.burrowkit", "TCPTunnel")(
        py::arg("svc_name") = svc_name, py::arg("instance_id") = instance_id, py::arg("host_dns") = host_dns,
        py::arg("key_path") = key_path, py::arg("remote_port") = remote_port, py::arg("local_port") = local_port,
        py::arg("keep_alive") = keep_alive, py::arg("open_browser") = open_browser, py::arg("compress") = compress);
    // Connecting comes before listing: if connect raises, the tunnel never enters burrowkit_list.
    tunnel.attr("connect")();
    tc::attr(self, "burrowkit_list").attr("append")(tunnel);
}

void remove_burrowkit(py::handle self, py::handle instance_id, py::handle svc_name) {
    // When the attribute is already a list, this refers to that same object, so the pop below
    // changes the manager's own list.
    py::list tunnels = tc::attr(self, "burrowkit_list");
    for (size_t i = 0; i < tunnels.size(); ++i) {
        py::object tunnel = tunnels[i];
        if (tc::attr(tunnel, "instance_id").equal(instance_id) && tc::attr(tunnel, "svc_name").equal(svc_name)) {
            tunnel.attr("disconnect")();
            tunnels.attr("pop")(i);
            tc::log(tc::attr(self, "logger"), "debug",
                    py::str("Removed tcp tunnel for instance id: ") + py::reinterpret_borrow<py::str>(instance_id));
            // Stops at the first match; further entries with the same instance and service stay
            // listed. No match leaves the list as it was.
            return;
        }
    }
}

}  // namespace burrowkit
