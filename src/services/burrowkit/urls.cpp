// Addresses of the known services of a worker. On a Kubernetes node a service
// lives under the cluster's address at "/wn/<instance id>/<suffix>/"; on every
// other node it is "http://127.0.0.1:{port}/" with the port left for the caller:
// the loopback address the tunnel's ssh and the local container listen on, never
// a name that may resolve to another address first.
#include "burrowkit.hpp"

namespace burrowkit {

py::object get_k8s_ext_service_suffix(py::handle svc_name) {
    py::str name = tc::lower(svc_name);
    if (name.contains(py::str("jupyter"))) return py::str("jupyter");
    if (name.contains(py::str("mlflow"))) return py::str("mlflow");
    if (name.contains(py::str("spark"))) return py::str("sparkui");
    tc::raise(PyExc_NotImplementedError, py::str(name + py::str(" not implemented")));
}

py::object generate_ext_svc_url(py::handle svc_name, py::handle node, py::handle url_suffix,
                                py::handle token_auth_required) {
    py::object url;
    if (tc::truthy(tc::attr(node, "is_k8s"))) {
        py::object port = tc::attr(node, "port");
        const char* scheme = port.equal(py::int_(443)) ? "https" : "http";
        py::object suffix = get_k8s_ext_service_suffix(svc_name);
        url = py::str(scheme) + py::str("://") + tc::to_text(tc::attr(node, "dns_address")) + py::str("/wn/") +
              tc::to_text(tc::attr(node, "instance_id")) + py::str("/") + suffix + py::str("/");
    } else {
        url = py::str("http://127.0.0.1:{port}/");
    }
    py::object suffix = py::reinterpret_borrow<py::object>(url_suffix);
    if (tc::truthy(suffix.attr("startswith")("/"))) suffix = suffix[py::slice(1, static_cast<py::ssize_t>(py::len(suffix)), 1)];
    url = url + suffix;
    if (tc::truthy(token_auth_required) && tc::truthy(svc_name.attr("startswith")("jupyter"))) {
        url = url + py::str(py::reinterpret_borrow<py::str>(url).contains(py::str("?")) ? "&token={token}"
                                                                                          : "?token={token}");
    }
    return url;
}

}  // namespace burrowkit
