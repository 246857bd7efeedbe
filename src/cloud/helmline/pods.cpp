// Worker pods: listing, launching and terminating the user's workers on the
// console, the number of the next worker, and the conversion of the console's
// pod entries into K8sCloudNode records.
//
// A pod node carries the console's address (the console forwards calls to its
// workers) and the client's own token manager, so every node of one client
// shares one login.
#include "helmline.hpp"

namespace helmline {
namespace {

// The closing slash is needed: terminate_node appends the id and another slash directly, which
// gives workernode/workernode/<id>/.
constexpr const char* kPodPath = "workernode/workernode/";
constexpr const char* kCounterPath = "workernode/worker-counter/";
constexpr const char* kDefaultStopReason = "api_requested";
// Both bounds go to Python's randint, which includes its two ends, so 100000 itself can be drawn.
constexpr long kCounterLow = 10000;
constexpr long kCounterHigh = 100000;
// Stands for a value a log line must not show.
constexpr const char* kMasked = "*****";

// --- conversions ------------------------------------------------------------

py::object pod_to_node(py::handle self, py::handle pod, py::handle port, py::handle region, py::handle passdesk,
                       py::handle instance_config, py::handle additional_params) {
    // A display_name in the entry replaces name. It is also the key under which launch_node sends
    // the configuration's name.
    py::object name = item(pod, "name");
    if (has(pod, "display_name")) name = item(pod, "display_name");
    py::object wn_type = item(pod, "wn_type");
    // launch_node passes the configuration it started the pod with, and the node keeps that
    // object. get_cloud_nodes passes none, so a small one is built here with the image text as the
    // template id, the reverse of launch_node, which sends the template id as container_image.
    py::object config = py::reinterpret_borrow<py::object>(instance_config);
    if (config.is_none()) {
        tc::host_assert(has(pod, "container_image"));
        py::object image = tc::to_text(item(pod, "container_image"));
        py::object tmpl = kw_call(own("InstanceTemplate"), {{"instance_template_id", image}, {"region", region}});
        config = kw_call(own("CloudInstanceConfig"), {{"instance_template", tmpl}});
    }
    // The id, turned into text, becomes both instance_id and uuid of the node, so an entry without
    // one cannot be converted.
    tc::host_assert(has(pod, "instance_id"));
    py::object instance_id = tc::to_text(item(pod, "instance_id"));
    // Both conversions are called as attributes of self, not as C++ functions, so a Python
    // subclass that overrides one of them is honoured.
    py::object type_def = tc::attr(self, "convert_worker_node_type_dict_to_instance_type")(wn_type);
    py::object dns = tc::attr(tc::attr(region, "k8s_config"), "host_dns");
    py::object state = tc::attr(self, "convert_pod_state_to_node_state")(item(pod, "state"));
    return kw_call(own("K8sCloudNode"),
                   {{"region", region}, {"instance_id", instance_id}, {"instance_type_def", type_def},
                    {"uuid", instance_id}, {"name", name}, {"dns_address", dns}, {"passdesk", passdesk},
                    {"port", port}, {"state", state}, {"instance_config", config},
                    {"additional_params", additional_params}});
}

// NodeState alone decides which texts it knows. An error it raises passes through pod_to_node and
// ends the listing that asked.
py::object pod_state(py::handle state) { return tc::attr(own("NodeState"), "from_k8s_value")(state); }

// --- operations ---------------------------------------------------------------

py::object get_cloud_nodes(py::handle self) {
    py::object reply = send(self, "get", api_url(self, kPodPath));
    // Created before the status check, so that a refused request still gives the caller a list to
    // iterate over, next to the error result.
    py::list nodes;
    if (!reply_ok(reply)) return py::make_tuple(nodes, error_result(self, reply, "Could not list Workers"));
    py::object region = tc::attr(self, "region");
    py::int_ port = node_port(region);
    py::object passdesk = tc::attr(self, "k8s_token_manager");
    py::object converter = tc::attr(self, "response_converter");
    py::object body = tc::attr(reply, "json")();
    // Nothing catches a conversion error in this loop: one bad entry raises out of the call, and
    // the nodes collected so far are lost with it.
    for (py::handle pod : body) {
        // An entry without the key leaves params as None, a null value gives AdditionalParams
        // built from an empty dict, and a dict is used as it is. None therefore means that the
        // console did not mention parameters, not that they were empty.
        py::object params = py::none();
        if (PyDict_Check(pod.ptr()) && pod.contains("additional_params_dict")) {
            py::object given = pod[py::str("additional_params_dict")];
            if (!given.is_none() && !PyDict_Check(given.ptr())) {
                tc::check_exact(given, &PyDict_Type, "additional_params_dict", true);
            }
            params = own("AdditionalParams")(given.is_none() ? py::dict() : given);
        }
        nodes.append(tc::attr(converter, "convert_pod_dict_to_hostforge")(
            py::arg("pod") = pod, py::arg("region") = region, py::arg("port") = port,
            py::arg("passdesk") = passdesk, py::arg("additional_params") = params));
    }
    return py::make_tuple(nodes, success_result());
}

// The proxy mapping as a log line may show it: user name and password of
// each address masked.
py::object masked_proxies(py::handle proxies) {
    if (!PyDict_Check(proxies.ptr())) return tc::to_text(proxies);
    // A new dict is filled because launch_node passes the same settings on to send, which needs
    // the real logins.
    py::dict out;
    py::object sub = tc::lookup("re", "sub");
    for (auto item : py::reinterpret_borrow<py::dict>(proxies)) {
        out[item.first] = sub(py::str("(?<=://)[^/@]*@"), py::str(kMasked) + py::str("@"), tc::to_text(item.second));
    }
    return tc::to_text(out);
}

// The form as a log line may show it: "additional_params" masked.
py::object masked_form(py::list pairs) {
    py::list shown;
    for (py::handle pair : pairs) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
        // By now the value is Base64 text, which anyone can decode, so it has to be masked just as
        // the plain parameters would be. The original pairs are left alone, since they are what
        // gets posted.
        if (py::str("additional_params").equal(t[0])) {
            shown.append(py::make_tuple(t[0], py::str(kMasked)));
        } else {
            shown.append(t);
        }
    }
    return tc::to_text(shown);
}

// Launch parameters as the console takes them: JSON, UTF-8, Base64.
py::object encode_params(py::handle params) {
    // Base64 works on bytes, hence the encoding before it and the decoding back to text for the
    // form field after it. An empty mapping becomes the JSON text {} and then e30=.
    py::object text = tc::json_dumps(tc::attr(params, "to_dict")());
    py::object raw = tc::attr(text, "encode")(py::str("utf-8"));
    return tc::attr(tc::lookup("base64", "b64encode")(raw), "decode")(py::str("ascii"));
}

// Logs what can be read of a pod the console started but the client cannot
// convert, so a running worker is never unseen.
void log_unread_launch(py::handle self, py::handle body) {
    py::object id = py::str("unknown");
    py::object name = py::str("unknown");
    // The body is an empty handle when decoding the reply itself failed. Both texts then stay
    // "unknown", and the line is still logged.
    if (body && PyDict_Check(body.ptr())) {
        if (body.contains("instance_id")) id = tc::to_text(body[py::str("instance_id")]);
        if (body.contains("name")) name = tc::to_text(body[py::str("name")]);
    }
    tc::log(logger_of(self), "error",
            py::str("The console started a Worker whose reply could not be read: instance_id ") + id +
                py::str(", name ") + name);
}

// Names the configuration if needed, posts the form and converts the reply into a node. A refusal
// returns None with an error result, but a reply that cannot be converted raises. By then the pod
// has been started, so a caller that simply tries again would start a second one.
py::object launch_node(py::handle self, py::handle type_def, py::handle config, py::handle shut_down,
                       py::handle params) {
    // The generated name is written into the caller's own configuration object. It stays there
    // even if the console refuses the launch, and a second launch with the same object uses it
    // again.
    if (tc::attr(config, "name").is_none()) {
        py::object number = tc::attr(self, "get_new_worker_counter")();
        config.attr("name") = py::str("Worker-") + tc::to_text(number);
    }
    py::object url = api_url(self, kPodPath);
    py::object tmpl = tc::attr(config, "instance_template");
    tc::host_assert(!tmpl.is_none());
    Form form;
    form.add("container_image", tc::attr(tmpl, "instance_template_id"));
    form.add("display_name", tc::attr(config, "name"));
    form.add("worker_node_type", tc::attr(type_def, "instance_type"));
    // Zero minutes is falsy and is left out just like None. The parameters are tested for None
    // alone, so an object that holds no values is still sent.
    if (!shut_down.is_none() && tc::truthy(shut_down)) form.add("auto_shut_down_minutes", shut_down);
    if (!params.is_none()) form.add("additional_params", encode_params(params));
    // Read once and handed to send below, so that the proxies and the verify choice in the log
    // line are the ones given to the request.
    py::object settings = proxy_settings();
    auto [proxies, verify] = tc::unpack2(settings);
    tc::log(logger_of(self), "debug",
            py::str("Launching worker with api: ") + tc::to_text(url) + py::str(" \nrequest: ") +
                masked_form(form.pairs()) + py::str(" \nproxies: ") + masked_proxies(proxies) +
                py::str(" verify: ") + tc::to_text(verify));
    py::object reply = send(self, "post", url, form.pairs(), py::handle(), settings);
    if (!reply_ok(reply)) return py::make_tuple(py::none(), error_result(self, reply, "Could not start a new Worker."));
    tc::log(logger_of(self), "debug", "Launching worker api response is ok");
    // Declared outside the try so that the handler can see how far things got: empty when the JSON
    // could not be decoded, filled when a later step failed.
    py::object body;
    try {
        body = tc::attr(reply, "json")();
        py::object region = tc::attr(self, "region");
        py::object node = tc::attr(tc::attr(self, "response_converter"), "convert_pod_dict_to_hostforge")(
            py::arg("pod") = body, py::arg("port") = node_port(region), py::arg("region") = region,
            py::arg("passdesk") = tc::attr(self, "k8s_token_manager"), py::arg("instance_config") = config,
            py::arg("additional_params") = params);
        return py::make_tuple(node, success_result());
    } catch (py::error_already_set& e) {
        // Errors that must_propagate picks out skip the log line. In both cases the exception goes
        // on to the caller, so the log line adds to the error and does not replace it.
        if (!tc::must_propagate(e)) log_unread_launch(self, body);
        throw;
    }
}

py::object terminate_node(py::handle self, py::handle instance_id, py::handle stop_reason) {
    py::object reason = (stop_reason.is_none() || !tc::truthy(stop_reason))
                            ? py::object(py::str(kDefaultStopReason))
                            : py::reinterpret_borrow<py::object>(stop_reason);
    // Spaces are removed, not escaped: "idle too long" is sent as "idletoolong". Tabs and line
    // breaks are not touched.
    reason = tc::attr(reason, "replace")(py::str(" "), py::str(""));
    py::object url = api_url(self, py::str(kPodPath) + path_segment(instance_id, "instance_id") + py::str("/"));
    py::dict query;
    query["stop_reason"] = reason;
    py::object reply = send(self, "delete", url, py::handle(), query);
    if (!reply_ok(reply)) return error_result(self, reply, "Could not terminate Worker.");
    return success_result();
}

// The draw is not compared with the numbers of existing workers, so two workers can get the same
// one. In launch_node the number goes into the display name only, while terminate_node works by
// instance id.
py::object random_counter() {
    return tc::lookup("random", "randint")(py::int_(kCounterLow), py::int_(kCounterHigh));
}

// A refused request, a reply without new_counter and a raised error all end in the random number,
// each after a warning. A launch thus does not fail for want of a number, except for errors that
// must_propagate picks out.
py::object new_worker_counter(py::handle self) {
    py::object logger = logger_of(self);
    try {
        py::object reply = send(self, "get", api_url(self, kCounterPath));
        if (reply_ok(reply)) {
            py::object body = tc::attr(reply, "json")();
            if (body.contains("new_counter")) {
                // Python's int takes a number or its text, so 17 and "17" both give 17. A text
                // that is no number raises into the handler below.
                return tc::lookup("builtins", "int")(body[py::str("new_counter")]);
            }
            tc::log(logger, "warning", "new_counter not found ins response while getting new worker counter");
        } else {
            tc::log(logger, "warning",
                    py::str("Issue getting new worker counter: ") + tc::to_text(tc::attr(reply, "text")));
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger, "warning", "Issue getting new worker counter", true);
    }
    return random_counter();
}

}  // namespace

void add_pod_conversions(tc::ClassBuilder& c) {
    // get_cloud_nodes and launch_node call this method with keyword arguments, so the names here
    // must match theirs, and the order must match the parameters of pod_to_node.
    c.method("convert_pod_dict_to_hostforge",
             {{"pod", tc::Dict}, {"port", tc::Int}, "region", "passdesk", tc::opt("instance_config"),
              tc::opt("additional_params")},
             pod_to_node,
             "The K8sCloudNode of one worker pod entry; without instance_config the node's configuration "
             "is built from the entry's 'container_image'.");
    // Static because pod_state takes no self. pod_to_node can still reach it through the converter
    // instance.
    c.staticmethod("convert_pod_state_to_node_state", {{"pod_state", tc::Str}}, pod_state,
                   "The NodeState of a console pod state text.");
}

void add_pod_operations(tc::ClassBuilder& c) {
    c.method("get_cloud_nodes", {}, get_cloud_nodes,
             "(nodes, OPResult): the user's worker pods; an empty list when the console refuses.");
    c.method("launch_node",
             {"instance_type_def", "instance_config", tc::opt("auto_shut_down_minutes", tc::Int),
              tc::opt("additional_params")},
             launch_node,
             "(node or None, OPResult): asks the console for a new worker pod. An unnamed configuration is "
             "named 'Worker-<n>' first.");
    c.method("terminate_node", {{"instance_id", tc::Str}, tc::opt("stop_reason", tc::Str)}, terminate_node,
             "Asks the console to stop one worker pod; the stop reason loses its blanks "
             "('api_requested' when none is given).");
}

void add_worker_counter(tc::ClassBuilder& c) {
    // launch_node looks this method up on self to name a configuration, so a class that gets the
    // pod operations needs this one as well.
    c.method("get_new_worker_counter", {}, new_worker_counter,
             "The number of the next worker from the console; a random number from 10000 to 100000 "
             "(with a warning) when the console cannot give one.");
}

}  // namespace helmline
