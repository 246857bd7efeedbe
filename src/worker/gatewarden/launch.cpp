// Whole workers: the default machine image, the launch and its trial, the
// wait until a new worker answers, start, stop and termination.
#include "gatewarden.hpp"

namespace gatewarden {
namespace {

// Shared by the log entries and the returned results, so both failure paths of launch_node report
// the same text.
constexpr const char* kNotStarted = "Could not start new Worker";

// Sleeps through Python's time.sleep, which releases the GIL, so other Python threads keep running
// during the long waits below.
void sleep_secs(py::handle secs) { tc::module("time").attr("sleep")(secs); }

std::string number(py::handle v) { return py::repr(v).cast<std::string>(); }

// Picks a template in two steps: filter the region's listing by GPU support and pay type, then
// take the newest one left. Raises SystemError when nothing is left.
py::object default_instance_template(py::handle self, py::handle region, py::handle auth, py::handle is_gpu) {
    py::object logger = core_logger(self);
    tc::log(logger, "debug", "Loading default instance templates for " + text(region));
    bool dev = tc::truthy(self.attr("basesettings").attr("development_settings__use_development_ami"));
    // The development setting acts twice. When off, the listing is asked for with True and only
    // MP_PAYG templates are kept; when on, it is asked for with False and the pay type is not
    // checked.
    py::object listing = cloud_manager(self).attr("list_current_instance_templates")(region, auth, py::bool_(!dev));
    py::object templates = py::tuple(listing)[0];
    py::object payg = name("InstanceTemplatePayType").attr("MP_PAYG");
    py::list kept;
    // Only the first element of the listing is used. None there is treated like an empty list and
    // ends in the SystemError below.
    if (!templates.is_none()) {
        for (py::handle t : templates) {
            // Compares by Python equality, not truthiness: a template whose is_gpu is None does
            // not match False and is skipped.
            if (!py::object(t.attr("is_gpu")).equal(is_gpu)) continue;
            if (!dev && !py::object(t.attr("product_pay_type")).equal(payg)) continue;
            kept.append(t);
        }
    }
    // A stable sort: among templates of one date the first listed wins.
    py::list ordered = tc::module("builtins").attr("sorted")(
        kept, py::arg("key") = tc::module("operator").attr("attrgetter")("created_date"), py::arg("reverse") = true);
    if (py::len(ordered) == 0) {
        tc::raise(PyExc_SystemError, "No Default Instance template found. Please select an instance template.");
    }
    // Sorted newest first, so index 0 is the answer. Templates A (1 March), B (5 March) and C (5
    // March) are ordered B, C, A, and B is used.
    py::object first = ordered[0];
    tc::log(logger, "debug", "Instance_template_id: " + text(first.attr("instance_template_id")) + " will be used...");
    return first;
}

bool wants_gpu(py::handle instance_type_def) {
    py::object cores = instance_type_def.attr("gpu_cores");
    // The None test must come first, because comparing None with 0 raises TypeError in Python.
    return !cores.is_none() && cores > py::int_(0);
}

// Fills in a missing template by writing to the caller's instance_config, so the choice remains
// there after the call. Unlike launch_node it catches nothing: a missing default template reaches
// the caller as SystemError.
py::object try_launch_node(py::handle self, py::handle region, py::handle auth, py::handle instance_type_def,
                           py::handle instance_config, py::handle wait) {
    if (!tc::truthy(instance_config.attr("instance_template"))) {
        instance_config.attr("instance_template") = self.attr("_get_default_instance_template")(
            py::arg("region") = region, py::arg("auth") = auth, py::arg("is_gpu") = wants_gpu(instance_type_def));
    }
    return cloud_manager(self).attr("try_launching_node")(
        py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_type_def") = instance_type_def,
        py::arg("instance_config") = instance_config, py::arg("wait_until_cloud_provider_ready") = wait);
}

// Returns (node, result), with None for the node on each failure. The steps are: choose a
// template, launch, optionally wait for an answer, then fetch the node record again. Ordinary
// Python errors along the way become an error result and are not raised.
py::object launch_node(py::handle self, py::handle region, py::handle instance_type_def, py::handle instance_config,
                       py::handle auth, py::handle username, py::handle wait_until_ready, py::handle wait_cp,
                       py::handle auto_shut_down_minutes, py::handle additional_params) {
    py::object logger = core_logger(self);
    try {
        tc::log(logger, "debug", "Starting new Worker");
        // A local container region needs no machine image, so the lookup is skipped there and the
        // template stays as the caller set it.
        if (!tc::truthy(region.attr("is_local_container")) && !tc::truthy(instance_config.attr("instance_template"))) {
            instance_config.attr("instance_template") = self.attr("_get_default_instance_template")(
                py::arg("region") = region, py::arg("auth") = auth,
                py::arg("is_gpu") = wants_gpu(instance_type_def));
        }
        py::object cm = cloud_manager(self);
        auto [node, result] = tc::unpack2(cm.attr("launch_node")(
            py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_type_def") = instance_type_def,
            py::arg("instance_config") = instance_config, py::arg("username") = username,
            py::arg("wait_until_cloud_provider_ready") = wait_cp,
            py::arg("auto_shut_down_minutes") = auto_shut_down_minutes,
            py::arg("additional_params") = additional_params));
        // A refused launch hands the cloud manager's own result on unchanged, so the caller sees
        // its message.
        if (!tc::truthy(result.attr("success"))) return py::make_tuple(py::none(), result);
        // Raised inside the try, so the caller receives it as the general error result from the
        // catch below.
        if (node.is_none()) tc::raise(PyExc_ValueError, "The launch reported success without a Worker");
        if (tc::truthy(wait_until_ready)) {
            // Kept separately because node is replaced after the wait and may then be None, while
            // the error result still needs the id.
            py::object instance_id = node.attr("instance_id");
            py::object ready = self.attr("wait_until_node_to_be_ready")(
                py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_id") = instance_id,
                py::arg("username") = username, py::arg("wait_until_cloud_provider_ready") = wait_cp);
            // The list is refreshed before the lookup so that the returned record reflects the
            // state after the wait, not the one the launch handed back.
            cm.attr("refresh_node_list")(py::arg("region") = region, py::arg("auth") = auth,
                                         py::arg("username") = username);
            node = cm.attr("find_node_by_instance_id")(instance_id, region);
            // A worker that did not become ready stays launched: the caller
            // gets its instance id so that it can end it.
            if (!tc::truthy(ready) || node.is_none()) {
                tc::log(logger, "error", std::string(kNotStarted));
                return py::make_tuple(py::none(), error_result(py::str(kNotStarted),
                                                               py::str("Worker instance id: " + text(instance_id))));
            }
        }
        return py::make_tuple(node, name("OPResult")(py::arg("success") = true, py::arg("msg") = "Started new Worker"));
    } catch (py::error_already_set& e) {
        // Everything not selected by must_propagate ends here, including the SystemError for a
        // missing default template and exceptions let out by the wait.
        if (tc::must_propagate(e)) throw;
        {
            // The inner braces close this scope before exc_result opens its own on the same
            // exception.
            tc::HandledScope scope(e);
            tc::log(logger, "error", kNotStarted, true);
        }
        return py::make_tuple(py::none(), exc_result(e, py::str(kNotStarted)));
    }
}

// Linear search by equality: the first match wins if an id occurs twice, and None means it is not
// listed.
py::object first_with_id(py::handle nodes, py::handle instance_id) {
    for (py::handle n : nodes) {
        if (py::object(n.attr("instance_id")).equal(instance_id)) return py::reinterpret_borrow<py::object>(n);
    }
    return py::none();
}

bool state_is(py::handle node, const char* state) {
    return py::object(node.attr("state")).equal(name("NodeState").attr(state));
}

// Works in two phases: poll the node list until the instance is RUNNING, then ping it until it
// answers. Returns True once the node is marked ready and False for most failures. Exceptions
// leave it only while raise_exc is set or when must_propagate selects them.
py::object wait_until_ready(py::handle self, py::handle region, py::handle instance_id, py::handle auth,
                            py::handle username, py::handle initial_wait_secs, py::handle wait_cp) {
    py::object logger = core_logger(self);
    py::object initial = initial_wait_secs.is_none() ? coredef("LAUNCHING_NODE_INITIAL_SLEEP_SEC")
                                                     : py::reinterpret_borrow<py::object>(initial_wait_secs);
    // The initial sleep is skipped when the cloud manager was asked to wait itself, and also for
    // an explicit 0 or a negative value. Only None selects the default from CoreDef.
    if (!tc::truthy(wait_cp) && initial > py::int_(0)) {
        tc::log(logger, "debug", "Waiting " + text(initial) + " secs for new Worker to be running");
        sleep_secs(initial);
    }
    py::object cm = cloud_manager(self);
    py::object node = py::none(), private_dns = py::none(), op_result = py::none();
    // Taken after the initial sleep, so that sleep does not count towards the connection timeout.
    py::object start = now();
    // Set to true just before a step whose exception the caller must see; the catch at the end
    // reads it to choose between rethrowing and returning False.
    bool raise_exc = false;
    try {
        long passes = 0;
        bool running = false;
        // Bounded by the number of passes as well as by the elapsed time checked below; whichever
        // limit is reached first ends the wait.
        while (py::int_(passes) < coredef("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT")) {
            ++passes;
            cm.attr("refresh_node_list")(region, auth, username);
            py::object nodes = cm.attr("get_node_list")(region);
            py::object found = first_with_id(nodes, instance_id);
            // An instance missing from the list is not a failure here: the loop sleeps and looks
            // again. Only a listed instance in an unexpected state ends the wait early.
            if (!found.is_none() && state_is(found, "RUNNING")) {
                node = found;
                tc::log(logger, "debug", "New Worker is Running");
                running = true;
                break;
            }
            // Missing capacity counts as still waiting, like STARTING and PENDING. With any other
            // state the worker is not expected to come up, and the wait ends with False at once.
            if (!found.is_none() && !state_is(found, "STARTING") && !state_is(found, "PENDING") &&
                !state_is(found, "CAPACITY_NOT_AVAILABLE")) {
                tc::log(logger, "debug",
                        "Worker not starting, running, pending or capacity provisioning. User probably "
                        "terminated/stopped before it became available");
                return py::bool_(false);
            }
            py::object total_wait = (now() - start).attr("total_seconds")();
            if (total_wait >= coredef("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS")) {
                tc::log(logger, "debug", "Waiting for " + number(total_wait) + " seconds for the Worker to start.. ");
            }
            if (total_wait >= coredef("TIMEOUT_NODE_CONNECTION_SECS")) {
                // raise_exc is still false here, so this TimeoutError does not reach the caller:
                // the catch below logs it and returns False.
                tc::raise(PyExc_TimeoutError, "Waited for too long for the Worker to start. Timing out");
            }
            // The sleeps alone make 20 passes last at least 60 seconds; the time for refreshing
            // comes on top.
            sleep_secs(py::int_(3));
        }
        // If the passes ran out first, node, private_dns and op_result are all still None, and
        // control falls through to the final log entry and False.
        if (running) {
            py::object dns = node.attr("dns_address");
            // The type check guards the substring test, since dns_address may be something other
            // than a string. The name is remembered only to explain a later connection failure.
            if (PyUnicode_Check(dns.ptr()) && dns.contains(py::str("internal"))) private_dns = dns;
            long pings = 0;
            while (py::int_(pings) < coredef("LAUNCHING_NODE_PING_CHECK_MAX_COUNT")) {
                ++pings;
                tc::log(logger, "debug", "Pinging new node. Ping request #" + std::to_string(pings));
                // Each attempt opens a fresh client with a two-second timeout and closes it before
                // judging the result. Opening it is outside the inner try, so a failure there ends
                // the whole wait with False.
                py::object client = self.attr("api_get_socketline")(py::arg("node") = node,
                                                                    py::arg("client_timeout_sec") = 2);
                py::object last_ping_sec;
                try {
                    auto [secs, result] = tc::unpack2(self.attr("ping")(py::arg("socketline") = client));
                    last_ping_sec = secs;
                    op_result = result;
                } catch (py::error_already_set& e) {
                    if (tc::must_propagate(e)) throw;
                    // A ping that throws is turned into an error result, so it takes the same path
                    // below as a ping answered with a failure.
                    tc::HandledScope scope(e);
                    tc::log(logger, "error", "Could not ping.", true);
                    last_ping_sec = py::int_(-1);
                    op_result = name("OPResult")(py::arg("error") = true, py::arg("exc_info") = true);
                }
                close_quietly(client);
                if (tc::truthy(op_result.attr("success"))) {
                    tc::log(logger, "debug", "Pinged new node. Ping time: " + number(last_ping_sec));
                    // This mark, not the ping result, is what the check after the loop reads.
                    node.attr("ready") = true;
                    break;
                }
                // Whatever _check_for_ping_err raises must reach the caller. The flag is cleared
                // only when that call returns normally, so it is still set when the catch runs.
                raise_exc = true;
                self.attr("_check_for_ping_err")(op_result);
                raise_exc = false;
                sleep_secs(coredef("LAUNCHING_NODE_PING_SLEEP_SEC"));
                // The record is fetched again after failed pings 3, 6, 9 and so on. In between,
                // the state check below uses the record already held, so a stopped worker may be
                // noticed up to three pings late.
                if (pings % 3 == 0) {
                    cm.attr("refresh_node_list")(region, auth, username);
                    node = first_with_id(cm.attr("get_node_list")(region), instance_id);
                }
                // The None test comes first because the refresh above may no longer find the
                // instance.
                if (node.is_none() || !state_is(node, "RUNNING")) {
                    tc::log(logger, "info",
                            "Worker not running. user probably terminated/stopped before it became available");
                    return py::bool_(false);
                }
            }
        }
        // node is None if the worker never ran, so it is tested before its attribute is read.
        if (!node.is_none() && tc::truthy(node.attr("ready"))) {
            cm.attr("refresh_node_list")(region, auth, username);
            return py::bool_(true);
        }
        // Reached when the pings ran out. For an internal name the likely cause is the caller's
        // network, so this raises an explanation, with raise_exc set to get it past the catch,
        // where other cases return False.
        if (!private_dns.is_none()) {
            raise_exc = true;
            tc::raise(PyExc_ConnectionError,
                      "Could not connect to the Worker.\nYou are using a custom VPC (Virtual Private Cloud) which "
                      "doesn't have external access through a public DNS. Please make sure your computer has "
                      "connectivity to this internal-only VPC, most likely through a VPN setup. If you need to "
                      "disable custom VPC, please open settings/network dialog of the app, or update core.conf "
                      "file directly.\nPrivate DNS address: " +
                          text(private_dns) + "\n");
        }
        // op_result is None when no ping was ever made, and the log entry then carries no details.
        std::string msgs = op_result.is_none() ? "" : text(op_result.attr("msgs"));
        tc::log(logger, "error", "Could not connect to Worker.\n" + msgs);
        return py::bool_(false);
    } catch (py::error_already_set& e) {
        if (raise_exc || tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger, "error", "Could not reach node.", true);
        return py::bool_(false);
    }
}

// The reboot flag changes only the logged word here; the cloud manager receives it and does the
// rest. Its return value is dropped and its exceptions pass through.
void start_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id, py::handle wait,
                py::handle reboot) {
    tc::log(core_logger(self), "debug",
            std::string(tc::truthy(reboot) ? "reboot" : "start") + " Worker operation started");
    cloud_manager(self).attr("start_node")(py::arg("region") = region, py::arg("auth") = auth,
                                           py::arg("instance_id") = instance_id,
                                           py::arg("wait_until_cloud_provider_ready") = wait,
                                           py::arg("reboot") = reboot);
}

void stop_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
    tc::log(core_logger(self), "debug", "Stopping Worker started");
    cloud_manager(self).attr("stop_node")(py::arg("region") = region, py::arg("auth") = auth,
                                          py::arg("instance_id") = instance_id);
}

py::object terminate_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id,
                          py::handle stop_reason) {
    py::object logger = core_logger(self);
    py::object cm = cloud_manager(self);
    tc::log(logger, "debug", "Terminating Worker started instance_id = " + text(instance_id));
    py::object node = py::none();
    // Kubernetes regions skip the lookup, so node stays None and the cleanup of instance files
    // below is skipped as well.
    if (!tc::truthy(region.attr("is_k8s"))) {
        node = cm.attr("find_node_by_instance_id")(instance_id, region);
        if (node.is_none()) {
            std::string msg = "Could not find Worker with instance " + text(instance_id) + " to terminate";
            tc::log(logger, "warning", msg);
            // An unknown instance yields a warning result, and the cloud manager is not asked to
            // terminate anything.
            return name("OPResult")(py::arg("warning") = true, py::arg("msg") = msg);
        }
    }
    py::object result = cm.attr("terminate_node")(py::arg("region") = region, py::arg("auth") = auth,
                                                  py::arg("instance_id") = instance_id,
                                                  py::arg("stop_reason") = stop_reason);
    // Local files go only after a confirmed termination in an AWS region, so a failed attempt
    // leaves them in place. The node was looked up before terminating because its uuid is needed
    // here.
    if (tc::truthy(result.attr("success")) && tc::truthy(region.attr("is_aws")) && !node.is_none()) {
        name("InstanceFilesManager")().attr("delete_instance_dir")(node.attr("uuid"));
    }
    return result;
}

}  // namespace

void add_launch_ops(tc::ClassBuilder& b) {
    const tc::Type text_t = tc::Str;
    // The list follows the order of the C++ parameters after self, although some names differ:
    // wait_until_cloud_provider_ready arrives as wait_cp. Keep both in step when adding a
    // parameter.
    b.method("launch_node",
             {"region", "instance_type_def", "instance_config", tc::opt("auth"), tc::opt("username", text_t),
              {"wait_until_ready", py::bool_(false)}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              tc::opt("auto_shut_down_minutes"), tc::opt("additional_params")},
             launch_node,
             "Launches a worker (choosing the default image when none is set), optionally waiting until it "
             "answers: (node or None, OPResult).");
    b.method("try_launch_node",
             {"region", "auth", "instance_type_def", "instance_config",
              {"wait_until_cloud_provider_ready", py::bool_(false)}},
             try_launch_node, "Whether the cloud would accept the launch (a dry run): OPResult.");
    b.method("_get_default_instance_template", {"region", "auth", "is_gpu"}, default_instance_template,
             "The newest suitable machine image of the region; SystemError when there is none.");
}

void add_wait_ops(tc::ClassBuilder& b) {
    const tc::Type text_t = tc::Str;
    // initial_wait_secs is optional without a value of its own, so leaving it out gives None and
    // thereby the CoreDef default.
    b.method("wait_until_node_to_be_ready",
             {"region", {"instance_id", text_t}, tc::opt("auth"), tc::opt("username", text_t),
              tc::opt("initial_wait_secs", tc::Int), {"wait_until_cloud_provider_ready", py::bool_(false)}},
             wait_until_ready,
             "Blocks until the new worker runs and answers a ping: True, or False when the wait gave up.");
    b.method("start_node",
             {"region", "auth", {"instance_id", text_t}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              {"reboot", py::bool_(false)}},
             start_node, "Starts (or reboots) a worker through the cloud manager.");
    b.method("stop_node", {"region", "auth", {"instance_id", text_t}}, stop_node,
             "Stops a worker through the cloud manager.");
    b.method("terminate_node", {"region", "auth", {"instance_id", text_t}, tc::opt("stop_reason", text_t)},
             terminate_node, "Ends a worker for good: the cloud manager's OPResult.");
}

}  // namespace gatewarden
