// The node manager of an AWS account region: EC2 instances tagged with the
// platform user, the platform's machine images, the platform security group,
// key pairs, launches, starts, stops and terminations. Every EC2 request goes
// through a client made afresh, one at a time across the process under
// aws_node_manager_client_lock. The AWS SDK is imported when an operation
// runs, never when the module loads.
#include "hostforge.hpp"

#include "cloudcalls.hpp"

namespace hostforge {

// get_client looks the lock up by this name whenever it makes a client, so the attribute has to be
// in place before the first operation runs.
void register_aws_lock(py::module_& m) { m.attr("aws_node_manager_client_lock") = tc::new_lock(); }

namespace {

// The boto3 waiter that polls until the instance status check reports ok, which comes later than
// the mere "running" state.
constexpr const char* kWaiter = "instance_status_ok";

py::object settings(py::handle self) { return self.attr("basesettings"); }
py::object logger(py::handle self) { return self.attr("logger"); }
// Goes through the Python method, so an override of _get_client in a subclass is honoured. Each
// use makes a new client; functions that need several requests on one client keep it in a local.
py::object client_of(py::handle self) { return self.attr("_get_client")(); }

// Builds {"Name": name, "Values": [value]}, the form of EC2 filters. Several filters in one
// request must all match.
py::dict filter(const char* name, py::handle value) {
    py::dict f;
    f["Name"] = name;
    py::list values;
    values.append(value);
    f["Values"] = values;
    return f;
}

// EC2 takes ids, tags and filters as lists even when there is a single one.
py::list one(py::handle v) {
    py::list l;
    l.append(v);
    return l;
}

// The import happens while an exception is being sorted, which keeps the SDK out of module
// loading. Connection and waiter failures are other botocore classes and do not match.
bool is_client_error(py::error_already_set& e) {
    return e.matches(py::module_::import("botocore.exceptions").attr("ClientError"));
}

// The "Error" part of an AWS error reply (an empty dict when there is none).
py::dict error_part(py::error_already_set& e) {
    // A ClientError carries a reply such as {"Error": {"Code": "DryRunOperation", "Message":
    // "..."}}. Each step falls back to an empty dict, so callers can ask for "Code" and "Message"
    // without checking first.
    py::object response = py::getattr(e.value(), "response", py::dict());
    py::object part = response.attr("get")("Error", py::dict());
    if (!PyDict_Check(part.ptr())) return py::dict();
    return py::reinterpret_borrow<py::dict>(part);
}

// Logs while the exception is held in the scope and rethrows nothing: the caller decides whether
// to go on or return an error result.
void log_trace(py::handle self, const char* level, py::error_already_set& e, py::handle msg) {
    tc::HandledScope scope(e);
    tc::log(logger(self), level, msg, true);
}

// The public DNS name when it is longer than 4 characters, else the private one.
py::str dns_address(py::handle instance) {
    py::str pub = tc::to_text(instance[py::str("PublicDnsName")]);
    // An empty name and the four-letter text "None" both fail this test and lead to the private
    // name.
    if (py::len(pub) > 4) return pub;
    return tc::to_text(instance[py::str("PrivateDnsName")]);
}

// Every page of a listing (continuation tokens followed).
py::list pages(py::handle client, const char* operation, py::dict kwargs) {
    // Collects all pages before returning, so a failing later page raises and the caller never
    // works on a partial listing.
    py::list out;
    py::object paginator = client.attr("get_paginator")(operation);
    for (py::handle page : paginator.attr("paginate")(**kwargs)) out.append(page);
    return out;
}

// ---- construction, sessions and clients ----------------------------------------------

void init(py::handle self, py::handle region, py::handle auth, py::handle username) {
    // `region` goes to the base class. The body below sets just `auth` and `username`, while the
    // other methods also read region, basesettings and logger from `self`.
    name("NodeManager").attr("__init__")(self, region);
    tc::host_assert(!auth.is_none());
    tc::host_assert(py::isinstance(auth, name("AWSCloudAuth")));
    tc::host_assert(!username.is_none());
    self.attr("auth") = auth;
    self.attr("username") = username;
}

py::object create_session(py::handle auth) {
    return tc::aws_session_of(auth);
}

// Reads the settings at each call, so a changed proxy or verification setting counts from the next
// client on. Config and proxies are put together before the lock is taken, which keeps the locked
// part short.
py::object get_client(py::handle self) {
    py::dict proxies;
    py::object conf = settings(self);
    const bool bypass = tc::truthy(conf.attr("network__bypass_ssl_verification"));
    // With the proxy off the dict stays empty but is still passed. botocore looks for proxies in
    // the environment when it is given None, not when it is given an empty dict.
    if (tc::truthy(conf.attr("proxy_enabled"))) {
        auto [http, https] = tc::unpack2(conf.attr("get_proxy_conf_tuple")());
        proxies["http"] = http;
        proxies["https"] = https;
    }
    // One attempt in all: botocore reads "max_attempts" as the number of
    // retries after the first try, so the total is given instead.
    py::dict retries;
    // 1 here means one request and no retry, so a failure reaches the calling operation at once.
    retries["total_max_attempts"] = 1;
    retries["mode"] = "standard";
    py::object config = py::module_::import("botocore.config")
                            .attr("Config")(py::arg("retries") = retries, py::arg("proxies") = proxies);
    // A local that holds the lock until the function returns: making the session and the client is
    // covered, while requests made with the returned client come after its release.
    tc::TimedLock lock(name("aws_node_manager_client_lock"), "", lock_timeout());
    py::object session = name("AWSNodeManager").attr("_create_session")(self.attr("auth"));
    py::dict kw;
    kw["region_name"] = self.attr("region").attr("name");
    kw["config"] = config;
    // The setting says "bypass", the SDK asks "verify", hence the negation.
    kw["verify"] = py::bool_(!bypass);
    return tc::aws_client(session, "ec2", kw);
}

// ---- listings ----------------------------------------------------------------------

py::object list_instance_templates(py::handle self, py::handle is_public) {
    py::object client = client_of(self);
    py::list filters;
    filters.append(filter("name", py::str("TARVENA_AI_*")));
    // Without `is_public` the filter is left out, not set to "false": the listing then holds
    // public and private images the account can see.
    if (tc::truthy(is_public)) filters.append(filter("is-public", py::str("true")));
    py::dict kw;
    kw["Filters"] = filters;
    py::list templates;
    py::object from_iso = py::module_::import("datetime").attr("datetime").attr("fromisoformat");
    py::object create_from = name("InstanceTemplate").attr("create_from");
    for (py::handle page : pages(client, "describe_images", kw)) {
        py::object images = page.attr("get")("Images");
        if (images.is_none()) continue;
        for (py::handle image : images) {
            // Dropping the zone leaves the clock time as it is: "2024-05-01T10:00:00.000Z" becomes
            // a plain 10:00 that still means UTC. Such values can't be compared with datetimes
            // that carry a zone.
            py::object created = from_iso(image[py::str("CreationDate")]).attr("replace")(py::arg("tzinfo") = py::none());
            py::object codes = image.attr("get")("ProductCodes");
            py::object code = py::none();
            // Takes the first product code when there are several. An absent or empty list leaves
            // None.
            if (!codes.is_none() && tc::truthy(codes)) code = tc::to_text(codes[py::int_(0)][py::str("ProductCodeId")]);
            py::object t = create_from(py::arg("image_template_id") = image[py::str("ImageId")],
                                       py::arg("image_template_name") = image[py::str("Name")],
                                       py::arg("creation_date") = created, py::arg("region") = self.attr("region"),
                                       py::arg("product_code_id") = code);
            // create_from may answer None for an image; that image is left out and the listing
            // goes on.
            if (!t.is_none()) templates.append(t);
        }
    }
    return py::make_tuple(templates, success_result());
}

// Walks the catalogue and returns the first entry of that type name. None tells the caller that
// the catalogue lacks the type.
py::object find_instance_type(py::handle instance_type) {
    for (py::handle def : name("CloudInstances").attr("instance_type_list")) {
        if (py::object(def.attr("instance_type")).equal(instance_type)) return py::reinterpret_borrow<py::object>(def);
    }
    return py::none();
}

// EC2 groups instances into reservations, one for each launch request, hence the three nested
// loops. The tag filter matches the user name that launch_node writes on its instances.
py::object list_instances(py::handle self) {
    py::object client = client_of(self);
    py::dict kw;
    kw["Filters"] = one(filter("tag:tarvena_username", self.attr("username")));
    py::list nodes;
    py::object from_aws = name("NodeState").attr("from_aws_value");
    for (py::handle page : pages(client, "describe_instances", kw)) {
        for (py::handle reservation : page[py::str("Reservations")]) {
            for (py::handle instance : reservation[py::str("Instances")]) {
                py::object type_name = instance[py::str("InstanceType")];
                py::object type_def = find_instance_type(type_name);
                py::str state_name = tc::to_text(instance[py::str("State")][py::str("Name")]);
                // EC2 reports states in lower case: "running" is passed on as "Running" and
                // "shutting-down" as "Shutting-down".
                py::object state = from_aws(state_name.attr("capitalize")());
                // Stand for an instance that lacks the tag, so that such an instance is still
                // listed.
                py::object uuid = py::str("-"), node_name = py::str("-");
                py::object tags = instance.attr("get")("Tags");
                if (!tags.is_none()) {
                    for (py::handle tag : tags) {
                        py::object key = tag[py::str("Key")];
                        if (key.equal(py::str("tarvena_uuid"))) uuid = tag[py::str("Value")];
                        else if (key.equal(py::str("Name"))) node_name = tag[py::str("Value")];
                    }
                }
                py::str address = dns_address(instance);
                py::object profile = py::none();
                // Attributes that EC2 may leave out are read with get and end up as None. Those
                // read by index are required: a missing one raises and ends the whole listing.
                py::object iam = instance.attr("get")("IamInstanceProfile");
                if (!iam.is_none()) {
                    profile = name("ObjectMetaTextUtil").attr("get_profile_name_from_arn")(tc::to_text(iam[py::str("Arn")]));
                }
                py::object key_name = instance.attr("get")("KeyName");
                if (!key_name.is_none()) key_name = tc::to_text(key_name);
                py::object instance_id = instance[py::str("InstanceId")];
                if (type_def.is_none()) {
                    // A type missing from the catalogue does not hide the user's other workers.
                    tc::log(logger(self), "warning",
                            py::str("Instance type {} of Worker {} is not in the instance catalogue")
                                .format(type_name, instance_id));
                    type_def = name("CloudInstanceTypeDef").attr("get_empty_aws")();
                }
                // instance_config is None because EC2 does not report it; a node returned by
                // launch_node carries the one it was launched with.
                nodes.append(name("AWSCloudNode")(
                    py::arg("region") = self.attr("region"), py::arg("instance_id") = instance_id,
                    py::arg("uuid") = uuid, py::arg("name") = node_name, py::arg("instance_type_def") = type_def,
                    py::arg("dns_address") = address, py::arg("state") = state,
                    py::arg("instance_profile_name") = profile, py::arg("key_pair_name") = key_name,
                    py::arg("instance_config") = py::none()));
            }
        }
    }
    return py::make_tuple(nodes, success_result());
}

py::object list_instance_types(py::handle) { return py::make_tuple(py::list(), success_result()); }

// ---- key pairs ------------------------------------------------------------------------

py::object create_key_pair(py::handle self, py::handle key_pair_name, py::handle username_in) {
    // The tag always gets a text: without a user name the key pair is tagged "Unknown".
    py::object username = username_in.is_none() ? py::str("Unknown") : py::reinterpret_borrow<py::object>(username_in);
    try {
        py::object client = client_of(self);
        py::dict tag;
        tag["Key"] = "tarvena_username";
        tag["Value"] = username;
        py::dict spec;
        spec["ResourceType"] = "key-pair";
        spec["Tags"] = one(tag);
        py::object reply = client.attr("create_key_pair")(py::arg("KeyName") = key_pair_name,
                                                          py::arg("TagSpecifications") = one(spec));
        // AWS hands out the private key in this reply alone and cannot be asked for it again, so
        // the caller has to store it.
        return py::make_tuple(reply[py::str("KeyMaterial")], success_result());
    } catch (py::error_already_set& e) {
        // Refusals by AWS become an error result. Anything else, such as a lost connection, goes
        // on to the caller as an exception.
        if (!is_client_error(e)) throw;
        log_trace(self, "error", e,
                  py::str("Exception occurred when tyring to create key_pair_name: {} username: {}")
                      .format(key_pair_name, username));
        py::dict part = error_part(e);
        // When the reply has no message, the text of the exception takes its place.
        py::object msg = part.attr("get")("Message", py::str(e.value()));
        py::object code = part.attr("get")("Code");
        // A missing permission gets an error code of its own, so the caller can tell it from other
        // refusals without reading the message.
        if (!code.is_none() && code.equal(py::str("UnauthorizedOperation"))) {
            return py::make_tuple(py::none(),
                                  name("OPResult")(py::arg("error") = true, py::arg("msg") = msg,
                                                   py::arg("error_code") = name("OPResultErrorCode").attr("UNAUTHORIZED_OPERATION")));
        }
        return py::make_tuple(py::none(), name("OPResult")(py::arg("error") = true, py::arg("msg") = msg));
    }
}

void delete_key_pair(py::handle self, py::handle key_pair_name) {
    client_of(self).attr("delete_key_pair")(py::arg("KeyName") = key_pair_name);
}

// ---- security group --------------------------------------------------------------------

// The custom VPC id when both the custom VPC and the custom subnet are set.
py::object custom_vpc(py::handle self) {
    py::object vpc = settings(self).attr("network__aws_custom_vpc");
    py::object subnet = settings(self).attr("network__aws_custom_subnet");
    // Both settings count together, since a subnet belongs to one VPC. With one of them None or
    // empty the result is None and create_security_group turns to the default VPC.
    if (!vpc.is_none() && tc::truthy(vpc) && !subnet.is_none() && tc::truthy(subnet)) return vpc;
    return py::none();
}

py::object get_default_vpc_id(py::handle self) {
    py::object reply = client_of(self).attr("describe_vpcs")(py::arg("Filters") = one(filter("isDefault", py::str("true"))));
    py::list vpcs = reply[py::str("Vpcs")];
    // An account can have deleted its default VPC. The LookupError is no ClientError, so
    // launch_node lets it through instead of returning an error result.
    if (py::len(vpcs) == 0) tc::raise(PyExc_LookupError, "The region has no default VPC");
    return tc::to_text(vpcs[0][py::str("VpcId")]);
}

py::object get_security_group_id(py::handle self, py::handle group) {
    // Built ahead of the try because both ways of finding nothing, an empty reply and a refused
    // request, log it.
    py::str missing = py::str("Security Group : {} Not Exists").format(group);
    try {
        py::list filters;
        filters.append(filter("group-name", group));
        py::object vpc = custom_vpc(self);
        // Group names are unique only within one VPC, so with a custom VPC the search is narrowed
        // to it.
        if (!vpc.is_none()) filters.append(filter("vpc-id", vpc));
        py::object reply = client_of(self).attr("describe_security_groups")(py::arg("Filters") = filters);
        py::object groups = reply.attr("get")("SecurityGroups");
        if (!groups.is_none() && tc::truthy(groups)) return groups[py::int_(0)][py::str("GroupId")];
        tc::log(logger(self), "debug", missing);
        return py::none();
    } catch (py::error_already_set& e) {
        // A refusal by AWS counts as "not found": check_and_get_security_group_id then goes on to
        // create the group. Other exceptions pass through.
        if (!is_client_error(e)) throw;
        log_trace(self, "debug", e, missing);
        return py::none();
    }
}

py::object create_security_group(py::handle self, py::handle group) {
    py::object vpc = custom_vpc(self);
    // The default VPC is looked up only when no custom one is set, so a region without a default
    // VPC works with the custom settings.
    if (vpc.is_none()) vpc = self.attr("_get_default_vpc_id")();
    py::object reply = client_of(self).attr("create_security_group")(
        py::arg("Description") = "Tarvena AI security group", py::arg("GroupName") = group, py::arg("VpcId") = vpc);
    tc::log(logger(self), "info", py::str("Security Group : {} created").format(group));
    // A new group has no inbound rules yet; check_and_get_security_group_id adds them in its next
    // step.
    return reply[py::str("GroupId")];
}

py::object list_inbound_rules(py::handle self, py::handle group_id) {
    py::object reply = client_of(self).attr("describe_security_group_rules")(
        py::arg("Filters") = one(filter("group-id", group_id)));
    py::list rules;
    py::object rule_cls = name("SecurityGroupRule");
    for (py::handle r : reply[py::str("SecurityGroupRules")]) {
        // AWS lists outbound rules in the same reply, among them the allow-all rule a new group
        // starts with. They play no part in the comparison with the wanted inbound rules.
        if (tc::truthy(r.attr("get")("IsEgress"))) continue;
        // Carries ports and protocol but neither source range nor description, so those two are
        // not part of the records compared later.
        rules.append(rule_cls(r[py::str("FromPort")], r[py::str("ToPort")], r[py::str("IpProtocol")]));
    }
    return rules;
}

void add_inbound_rules(py::handle self, py::handle group_id, py::handle rules) {
    py::list permissions;
    for (py::handle rule : rules) {
        py::dict range;
        // Matches any IPv4 source address; IPv6 sources would need a separate "Ipv6Ranges" entry.
        range["CidrIp"] = "0.0.0.0/0";
        range["Description"] = rule.attr("description");
        py::dict p;
        p["FromPort"] = rule.attr("from_port");
        p["IpProtocol"] = rule.attr("ip_protocol");
        p["ToPort"] = rule.attr("to_port");
        p["IpRanges"] = one(range);
        permissions.append(p);
    }
    client_of(self).attr("authorize_security_group_ingress")(py::arg("GroupId") = group_id,
                                                             py::arg("IpPermissions") = permissions);
}

// Compares the wanted rules with those the group has and adds the difference. If ports 22 and 443
// were wanted and the group had 22, the request would hold 443 alone. Rules that exist beyond the
// wanted ones are left in place.
void add_not_existing_inbound_rules(py::handle self, py::handle group_id) {
    py::list missing;
    py::list existing = self.attr("_list_inbound_security_group_rules")(group_id);
    for (py::handle wanted : name("SecurityGroupRules").attr("inbound_list")) {
        py::object found = py::none();
        for (py::handle have : existing) {
            if (have.equal(wanted)) {
                found = py::reinterpret_borrow<py::object>(have);
                break;
            }
        }
        if (found.is_none()) {
            tc::log(logger(self), "debug", py::str("Inbound Rule Not Found : ") + py::str(wanted));
            // Sending existing rules along would not do: EC2 refuses a request that repeats a rule
            // the group already has.
            missing.append(wanted);
        } else {
            tc::log(logger(self), "debug", py::str("Inbound Rule Found : ") + py::str(found));
        }
    }
    // With nothing missing no request is sent, so repeated launches leave a complete group
    // untouched.
    if (py::len(missing) > 0) {
        self.attr("_add_inbound_security_group_rules")(group_id, missing);
        tc::log(logger(self), "debug", "Added not existing rules");
    } else {
        tc::log(logger(self), "debug", "All rules exists. Nothing to do");
    }
}

// Find, create if absent, then complete. launch_node runs this before each launch and puts the
// returned id into its request.
py::object check_and_get_security_group_id(py::handle self) {
    py::object group = self.attr("tarvena_security_group_name");
    py::object id = self.attr("_get_security_group_id")(group);
    if (id.is_none() || !tc::truthy(id)) {
        tc::log(logger(self), "debug", py::str("Security Group does not exist. Creating : ") + py::str(group));
        id = self.attr("_create_security_group")(group);
    }
    // Runs for a found group as well as for a new one, so an older group gains rules added to the
    // wanted list since.
    self.attr("_add_not_existing_inbound_rules")(id);
    return id;
}

// ---- launch, start, stop, terminate ---------------------------------------------------

std::string user_data(py::handle self, py::handle launch_settings) {
    // The settings must be serializable as JSON. Base64 then turns the text into letters, digits,
    // '+', '/' and '=', so its quotes and spaces cannot split the argument of the shell command
    // below.
    py::object text = py::module_::import("json").attr("dumps")(launch_settings);
    py::object b64 = py::module_::import("base64").attr("b64encode")(text.attr("encode")("utf-8")).attr("decode")("ascii");
    std::string home = tc::to_text(name("CoreDef").attr("NODE_HOME_PATH")).cast<std::string>();
    long long seconds = settings(self).attr("development_settings__profiler_node_second").cast<long long>();
    std::string profiler;
    // With 60 seconds the script gets the line echo '60' > <home>/.tarvena/profile.requested; with
    // 0 or less the line stays empty.
    if (seconds > 0) {
        tc::log(logger(self), "warning",
                "Profiler requested! Node will run profiler for " + std::to_string(seconds) + " seconds and quit");
        profiler = "echo '" + std::to_string(seconds) + "' > " + home + "/.tarvena/profile.requested";
    }
    // The "#!" has to be the very first characters, as that is how cloud-init recognises user data
    // to be run as a script. The profiler line stands before the prepare script, so the request
    // file exists when that one starts.
    return "#!/bin/bash\n\n" + profiler + "\nsh " + home + "/.tarvena/prepare_hostforge.sh " +
           b64.cast<std::string>() + "\n\n";
}

void wait_until_ok(py::handle client, py::handle instance_id) {
    // Blocks while polling. It raises botocore's WaiterError when the attempts run out, and that
    // is no ClientError, which is why both callers wrap the wait in a try of their own.
    client.attr("get_waiter")(kWaiter).attr("wait")(py::arg("InstanceIds") = one(instance_id));
}

// Gathers and checks the values, sends one run_instances request and optionally waits. Refusals by
// AWS come back as (None, error result); other exceptions reach the caller.
py::object launch_node(py::handle self, py::handle instance_type_def, py::handle instance_config, py::handle,
                       py::handle username, py::handle dry_run, py::handle wait, py::handle, py::handle) {
    try {
        py::object client = client_of(self);
        py::object disk = instance_config.attr("disk_size");
        // Checked ahead of the security group step, which may already change the account.
        tc::host_assert(!disk.is_none() && tc::truthy(disk), "No disk size provided");
        py::object group_id = self.attr("_check_and_get_security_group_id")();
        std::string script = user_data(self, instance_config.attr("launch_instance_settings"));
        py::object subnet = settings(self).attr("network__aws_custom_subnet");
        py::object tmpl = instance_config.attr("instance_template");
        tc::host_assert(!tmpl.is_none());

        py::dict ebs;
        // EBS counts this size in GiB.
        ebs["VolumeSize"] = disk;
        ebs["VolumeType"] = "gp3";
        py::dict device;
        // Has to be the root device name of the image for size and type to apply to the root
        // volume. Under another name EC2 would attach a second volume instead.
        device["DeviceName"] = "/dev/sda1";
        device["Ebs"] = ebs;
        py::list tags;
        // list_instances reads these three tags back: uuid and name to fill the node, the user
        // name as its filter. An instance without the last one would not appear there.
        const std::pair<const char*, py::object> tag_values[] = {{"tarvena_uuid", instance_config.attr("uuid")},
                                                                 {"Name", instance_config.attr("name")},
                                                                 {"tarvena_username", py::reinterpret_borrow<py::object>(username)}};
        for (const auto& [key, value] : tag_values) {
            py::dict tag;
            tag["Key"] = key;
            tag["Value"] = value;
            tags.append(tag);
        }
        py::dict tag_spec;
        tag_spec["ResourceType"] = "instance";
        tag_spec["Tags"] = tags;

        py::dict kw;
        kw["BlockDeviceMappings"] = one(device);
        // Applies to run_instances alone: the security group step above has already run for real.
        kw["DryRun"] = py::bool_(tc::truthy(dry_run));
        kw["ImageId"] = tmpl.attr("instance_template_id");
        kw["InstanceType"] = instance_type_def.attr("instance_type");
        // Settings that are not set are left out of the request, never sent empty.
        py::object key_name = instance_config.attr("key_pair_name");
        if (!key_name.is_none()) kw["KeyName"] = key_name;
        // Minimum and maximum of 1 mean exactly one instance or a refusal, so the reply to a
        // launch holds the instance read as item 0 below.
        kw["MaxCount"] = 1;
        kw["MinCount"] = 1;
        // Passed as plain text, because boto3 does the Base64 encoding that EC2 expects for user
        // data. Encoding the whole script here would encode it twice.
        kw["UserData"] = script;
        kw["SecurityGroupIds"] = one(group_id);
        py::object profile = instance_config.attr("get_safe_instance_profile_name")();
        if (tc::truthy(profile)) {
            py::dict iam;
            iam["Name"] = profile;
            kw["IamInstanceProfile"] = iam;
        }
        // Texts shorter than 10 characters are treated as not set: "subnet-" with 7 is left out,
        // "subnet-0abc" with 11 is sent. Without a SubnetId EC2 picks a default subnet.
        if (!subnet.is_none() && py::len(subnet) >= 10) kw["SubnetId"] = subnet;
        kw["TagSpecifications"] = one(tag_spec);

        // With DryRun set EC2 starts nothing and answers with an error even when the launch would
        // be allowed, so that case continues in the handler below.
        py::object reply = client.attr("run_instances")(**kw);
        tc::log(logger(self), "debug", py::str("Start new Worker response:\n ") + py::str(reply));
        py::object instance = reply[py::str("Instances")][py::int_(0)];
        py::object instance_id = tc::to_text(instance[py::str("InstanceId")]);
        // The state is set here, not read from the reply. The public DNS name is usually still
        // empty at this moment, so dns_address tends to give the private one; a later
        // list_instances shows the current values.
        py::object node = name("AWSCloudNode")(
            py::arg("region") = self.attr("region"), py::arg("instance_id") = instance_id,
            py::arg("instance_type_def") = instance_type_def, py::arg("uuid") = instance_config.attr("uuid"),
            py::arg("name") = instance_config.attr("name"), py::arg("dns_address") = dns_address(instance),
            py::arg("state") = name("NodeState").attr("STARTING"), py::arg("key_pair_name") = key_name,
            py::arg("instance_config") = instance_config);
        // The wait does not change the result: when it fails, that is logged and the node is
        // returned with success.
        if (tc::truthy(wait)) {
            tc::log(logger(self), "debug", "Waiting until AWS states Worker is ready");
            try {
                wait_until_ok(client, instance_id);
                tc::log(logger(self), "debug", "AWS stated Worker is ready");
            } catch (py::error_already_set& e) {
                // The instance runs already: the caller gets it and can end it.
                if (tc::must_propagate(e)) throw;
                log_trace(self, "error", e, py::str("AWS wait failed."));
            }
        }
        return py::make_tuple(node, success_result());
    } catch (py::error_already_set& e) {
        if (!is_client_error(e)) throw;
        py::dict part = error_part(e);
        py::object code = part.attr("get")("Code");
        // EC2's way of saying that the real request would have been permitted. It is returned as
        // an error because there is no node, but not logged, since a dry run expects it.
        if (!code.is_none() && code.equal(py::str("DryRunOperation"))) {
            return py::make_tuple(py::none(), name("OPResult")(py::arg("error") = true,
                                                               py::arg("error_code") = name("OPResultErrorCode").attr("DRY_RUN_OPERATION")));
        }
        // The account has not subscribed to what the image or service requires. The result carries
        // a code and no message, so the caller goes by the code.
        if (!code.is_none() && code.equal(py::str("OptInRequired"))) {
            log_trace(self, "error", e, py::str("Exception occurred when starting Worker"));
            return py::make_tuple(py::none(), name("OPResult")(py::arg("error") = true,
                                                               py::arg("error_code") = name("OPResultErrorCode").attr("OPT_IN_REQUIRED")));
        }
        log_trace(self, "error", e, py::str("Exception occurred when tyring to starting Worker"));
        // All other refusals carry AWS's message, or the exception's text when there is none, and
        // no error code.
        return py::make_tuple(py::none(), name("OPResult")(py::arg("error") = true,
                                                           py::arg("msg") = part.attr("get")("Message", py::str(e.value()))));
    }
}

void start_node(py::handle self, py::handle instance_id, py::handle wait, py::handle reboot) {
    py::object client = client_of(self);
    // Both operations take the same arguments, so just the name differs. A refusal of this request
    // reaches the caller, unlike a failed wait below.
    py::object reply = client.attr(tc::truthy(reboot) ? "reboot_instances" : "start_instances")(
        py::arg("InstanceIds") = one(instance_id), py::arg("DryRun") = false);
    tc::log(logger(self), "debug", reply);
    if (!tc::truthy(wait)) return;
    tc::log(logger(self), "debug", "Waiting until AWS states Worker is ready");
    // The start was already accepted at this point, so a failing wait is logged and the call
    // returns normally.
    try {
        wait_until_ok(client, instance_id);
        tc::log(logger(self), "debug", "AWS stated Worker is ready");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_trace(self, "error", e, py::str("AWS wait failed."));
    }
}

void stop_node(py::handle self, py::handle instance_id) {
    // Force makes EC2 stop the instance without giving its system the chance to flush file caches;
    // without Hibernate the memory contents are not kept.
    py::object reply = client_of(self).attr("stop_instances")(py::arg("InstanceIds") = one(instance_id),
                                                              py::arg("Hibernate") = false, py::arg("DryRun") = false,
                                                              py::arg("Force") = true);
    tc::log(logger(self), "debug", reply);
}

py::object terminate_node(py::handle self, py::handle instance_id, py::handle) {
    // Returns once EC2 has accepted the request, while the instance may still be shutting down. A
    // refusal raises, so the result returned is always a success.
    py::object reply = client_of(self).attr("terminate_instances")(py::arg("InstanceIds") = one(instance_id),
                                                                   py::arg("DryRun") = false);
    tc::log(logger(self), "debug", reply);
    return success_result();
}

}  // namespace

void register_aws(py::module_& m) {
    const tc::Type text = tc::Str;
    // Both base classes are read from the module, so they have to be registered before this
    // function runs.
    tc::ClassBuilder c(m, "AWSNodeManager", py::make_tuple(m.attr("NodeManager"), m.attr("CloudKeyPairManager")),
                       tc::abc_meta());
    c.doc("The node manager of an AWS account region: EC2 workers tagged with the user name, the platform's "
          "machine images, its security group and key pairs.");
    // A class attribute read through `self`, so a subclass can name another group.
    c.attr("tarvena_security_group_name", py::str("tarvena-security-group"));
    c.init({"region", "auth", {"username", text}}, init,
           "Keeps region, credentials (an AWSCloudAuth) and user name; contacts no cloud.");
    // Static because get_client calls it on the class with the stored credentials, not on the
    // instance.
    c.staticmethod("_create_session", {"auth"}, create_session,
                   "An SDK session from the named profile when one is set, else from the keys.");
    c.method("_get_client", {}, get_client,
             "A new EC2 client of the region: one attempt per request, the configured proxies, TLS "
             "verification unless bypassed; made under aws_node_manager_client_lock.");
    c.method("list_instance_templates", {{"is_public", py::bool_(true)}}, list_instance_templates,
             "The platform's machine images (\"TARVENA_AI_*\"), public ones only when `is_public`.");
    c.method("launch_node",
             {"instance_type_def", "instance_config", tc::opt("auth"), tc::opt("username", text),
              {"dry_run", py::bool_(false)}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              tc::opt("auto_shut_down_minutes"), tc::opt("additional_params")},
             launch_node, "Launches one EC2 worker: (AWSCloudNode in STARTING, success) or (None, error result).");
    c.method("list_instances", {}, list_instances, "The EC2 instances tagged with the user name, as nodes.");
    c.method("start_node",
             {{"instance_id", text}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              {"reboot", py::bool_(false)}},
             start_node, "Starts (or with `reboot` reboots) the instance, optionally waiting for its status checks.");
    c.method("stop_node", {{"instance_id", text}}, stop_node, "Stops the instance (forced, no hibernation).");
    c.method("terminate_node", {{"instance_id", text}, tc::opt("stop_reason", text)}, terminate_node,
             "Terminates the instance: a success result.");
    c.method("create_key_pair", {{"key_pair_name", text}, {"username", text.or_none()}}, create_key_pair,
             "Creates an EC2 key pair: (private key, success) or (None, error result).");
    c.method("delete_key_pair", {{"key_pair_name", text}}, delete_key_pair, "Deletes an EC2 key pair.");
    // The underscored methods from here on are called through `self` under these names, so a
    // rename has to change the calling code as well.
    c.method("_get_default_vpc_id", {}, get_default_vpc_id, "The VpcId of the region's default VPC.");
    c.method("_get_security_group_id", {{"name", text}}, get_security_group_id,
             "The id of the first security group of that name, or None.");
    c.method("_create_security_group", {{"name", text}}, create_security_group,
             "Creates the security group in the custom or the default VPC: its id.");
    c.method("_list_inbound_security_group_rules", {{"security_group_id", text}}, list_inbound_rules,
             "The group's inbound rules as SecurityGroupRule records.");
    c.method("_add_inbound_security_group_rules", {{"security_group_id", text}, {"rules", tc::List}},
             add_inbound_rules, "Adds the rules, open to 0.0.0.0/0, in one request.");
    c.method("list_instance_types", {}, list_instance_types, "([], success): AWS sizes come from the catalogue.");
    c.method("_check_and_get_security_group_id", {}, check_and_get_security_group_id,
             "The platform security group's id, created and completed when needed.");
    c.method("_add_not_existing_inbound_rules", {{"security_group_id", text}}, add_not_existing_inbound_rules,
             "Adds the default inbound rules that the group lacks.");
    c.build();
}

}  // namespace hostforge
