// Regions and the region registry.
//
// A region is where workers run: an AWS region, a Kubernetes cluster served by
// the platform console, the local worker container or the local file system.
// Its identity is `hash_text` (cloud code, "-", name), `hash_key` (the MD5 hex
// digest of that text) and `uuid` (the digest read as a UUID); a cluster region
// takes the text and key of its cluster configuration instead.
//
// CloudRegions keeps the list of available regions (local container, one
// region per cluster configuration of the core settings, the 26 AWS regions)
// in a class-level cache, built on first use. Only the two writers of the
// cache take its lock (3-second time-out); readers take the list as it is.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

// The fields stand in the order of AWSRegion's constructor parameters, as aws_regions passes them
// on. The texts are UTF-8, since py::str decodes them as such.
struct AwsRegionRow {
    const char* name;
    const char* long_name;
    const char* short_name;
};

// The AWS regions offered to the user, in the order shown (the first one is
// the default AWS region).
const AwsRegionRow kAwsRegions[] = {
    {"us-east-1", "AWS US East (N. Virginia)", "AWS N. Virginia"},
    {"us-east-2", "AWS US East (Ohio)", "AWS Ohio"},
    {"us-west-1", "AWS US West (N. California)", "AWS N. California"},
    {"us-west-2", "AWS US West (Oregon)", "AWS Oregon"},
    {"af-south-1", "AWS Africa (Cape Town)", "AWS Africa"},
    {"ap-east-1", "AWS Asia Pacific (Hong Kong)", "AWS Hong Kong"},
    {"ap-south-1", "AWS Asia Pacific (Mumbai)", "AWS Mumbai"},
    {"ap-northeast-3", "AWS Asia Pacific (Osaka)", "AWS Osaka"},
    {"ap-northeast-2", "AWS Asia Pacific (Seoul)", "AWS Seoul"},
    {"ap-southeast-1", "AWS Asia Pacific (Singapore)", "AWS Singapore"},
    {"ap-southeast-2", "AWS Asia Pacific (Sydney)", "AWS Sydney"},
    {"ap-northeast-1", "AWS Asia Pacific (Tokyo)", "AWS Tokyo"},
    {"ca-central-1", "AWS Canada (Central)", "AWS Canada"},
    {"eu-central-1", "AWS Europe (Frankfurt)", "AWS Frankfurt"},
    {"eu-central-2", "AWS Europe (Zurich)", "AWS Zurich"},
    {"eu-west-1", "AWS Europe (Ireland)", "AWS Ireland"},
    {"eu-west-2", "AWS Europe (London)", "AWS London"},
    {"eu-south-1", "AWS Europe (Milan)", "AWS Milan"},
    {"eu-south-2", "AWS Europe (Spain)", "AWS Spain"},
    {"eu-west-3", "AWS Europe (Paris)", "AWS Paris"},
    {"eu-north-1", "AWS Europe (Stockholm)", "AWS Stockholm"},
    {"me-south-1", "AWS Middle East (Bahrain)", "AWS Bahrain"},
    {"me-central-1", "AWS Middle East (UAE)", "AWS UAE"},
    {"sa-east-1", "AWS South America (S\xC3\xA3o Paulo)", "AWS S\xC3\xA3o Paulo"},
    {"us-gov-east-1", "AWS US GovCloud (East)", "AWS US GovCloud East"},
    {"us-gov-west-1", "AWS US GovCloud (West)", "AWS US GovCloud West"},
};

// Stores the four base fields, in this order.
void set_region_fields(py::handle self, py::handle cloud, py::handle name, py::handle long_name,
                       py::handle short_name) {
    // Values are stored as given, without conversion. A cluster region may therefore hold None for
    // its names, which readers of these fields have to expect.
    self.attr("cloud") = cloud;
    self.attr("name") = name;
    self.attr("long_name") = long_name;
    self.attr("short_name") = short_name;
}

// Builds a new dictionary on each call, so k8s_to_dict can add its own key without affecting the
// region. region_from_dict reads the same four keys back.
py::dict base_region_dict(py::handle self) {
    py::dict d;
    d["cloud"] = tc::attr(self, "cloud");
    d["name"] = tc::attr(self, "name");
    d["long_name"] = tc::attr(self, "long_name");
    d["short_name"] = tc::attr(self, "short_name");
    return d;
}

// The login name of the operating-system user, or "tarvena_ai" when it
// cannot be read.
py::object os_username() {
    try {
        // getuser consults environment variables first and then the system's user database, so it
        // can fail, for example in a container whose user id has no account entry.
        py::object name = tc::lookup("getpass", "getuser")();
        // A result that is not text is treated like a failure and falls through to the fixed name.
        if (PyUnicode_Check(name.ptr())) return name;
    } catch (py::error_already_set& e) {
        // Errors picked out by tc::must_propagate go on to the caller; the others are swallowed in
        // favour of the fixed name.
        if (tc::must_propagate(e)) throw;
    }
    return py::str("tarvena_ai");
}


// The registry's class, at call time.
py::object registry() { return tc::lookup(kModule, "CloudRegions"); }

// ---- CloudRegion ------------------------------------------------------------

void region_init(py::handle self, py::handle cloud, py::handle name, py::handle long_name,
                 py::handle short_name) {
    set_region_fields(self, cloud, name, long_name, short_name);
}

py::object region_to_dict(py::handle self) { return base_region_dict(self); }

// The cloud code alone selects the class. A dictionary made from an AWSRegion comes back as a
// plain CloudRegion: is_aws then answers false, yet region_eq still finds it equal to the original
// and its hash_key is the same. A missing key raises KeyError.
py::object region_from_dict(py::handle d) {
    py::str cloud = tc::to_text(d[py::str("cloud")]);
    // The whole dictionary is handed on, because K8sRegion also needs the "k8s_config" entry,
    // which the base class does not know.
    if (tc::text_equal(cloud, py::str("k8s"))) return tc::lookup(kModule, "K8sRegion").attr("from_dict")(d);
    py::str name = tc::to_text(d[py::str("name")]);
    py::str long_name = tc::to_text(d[py::str("long_name")]);
    py::str short_name = tc::to_text(d[py::str("short_name")]);
    return tc::lookup(kModule, "CloudRegion")(cloud, name, long_name, short_name);
}

py::object region_text(py::handle self) { return tc::attr(self, "long_name"); }

// For cloud "AWS" and name "us-east-1" the result is "AWS-us-east-1". Changing the format would
// change hash_key and uuid as well, as both are derived from it.
py::object region_hash_text(py::handle self) {
    return py::str("{}-{}").format(tc::attr(self, "cloud"), tc::attr(self, "name"));
}

// hash_text is read through the instance, so a subclass that overrides it gets a matching key
// without overriding this. The digest is 32 hex digits.
py::object region_hash_key(py::handle self) {
    py::object text = tc::attr(self, "hash_text");
    return py::str(tc::md5_hex(std::string(tc::utf8(text))));
}

// UUID accepts the 32 hex digits and its text form adds the hyphens in groups of 8-4-4-4-12. As
// hash_key is read through the instance, a cluster region's configuration must supply a key that
// UUID can parse, otherwise ValueError is raised.
py::object region_uuid(py::handle self) {
    return tc::to_text(tc::lookup(kModule, "UUID")(tc::attr(self, "hash_key")));
}

// An object that is not a CloudRegion gives False rather than an error. The comparison respects
// case, unlike find_region, and ignores k8s_config: two cluster regions with equal names are equal
// here even when their hash_key differs.
py::object region_eq(py::handle self, py::handle o) {
    if (!py::isinstance(o, tc::lookup(kModule, "CloudRegion"))) return py::bool_(false);
    return py::bool_(tc::attr(self, "cloud").equal(tc::attr(o, "cloud")) &&
                     tc::attr(self, "name").equal(tc::attr(o, "name")));
}

// Does not look at the region at all; K8sRegion replaces the property with one that asks its
// configuration first.
py::object region_username(py::handle) { return os_username(); }

void register_cloud_region(py::module_& m) {
    tc::ClassBuilder c(m, "CloudRegion");
    c.doc("A place where workers run and data is reached, identified by its cloud code and name.");
    c.init({{"cloud", tc::Str}, {"name", tc::Str}, {"long_name", tc::Str}, {"short_name", tc::Str}}, region_init);
    c.method("to_dict", {}, region_to_dict, "The region's dictionary: cloud, name, long_name, short_name.");
    c.staticmethod("from_dict", {{"d", tc::Dict}}, region_from_dict,
                   "Rebuilds a region from its dictionary: a K8sRegion for cloud \"k8s\", else a plain CloudRegion.");
    c.method("__str__", {}, region_text);
    // The base class answers false to the four kind questions, and the subclasses each override
    // the one that applies to them. A new kind needs its question added here too, so that it can
    // be asked of any region.
    c.property("is_local", tc::answer_false<1>);
    c.property("is_local_container", tc::answer_false<1>);
    c.property("is_aws", tc::answer_false<1>);
    c.property("is_k8s", tc::answer_false<1>);
    c.property("hash_text", region_hash_text, nullptr, "Identity text: the cloud code, \"-\" and the name.");
    c.property("hash_key", region_hash_key, nullptr, "Identity key: the MD5 hex digest of hash_text.");
    c.property("uuid", region_uuid, nullptr, "hash_key read as a UUID, in its canonical text form.");
    c.method("__eq__", {"o"}, region_eq,
             "Regions are equal when their cloud codes and names are equal, whatever their class.");
    c.property("username", region_username, nullptr,
               "The login name of the local user, or \"tarvena_ai\" when it cannot be read.");
    c.build();
}

// ---- AWSRegion, LocalContainerRegion, LocalRegion ---------------------------

void aws_region_init(py::handle self, py::handle name, py::handle long_name, py::handle short_name) {
    // The code is upper case here while the other kinds use lower case. It goes into hash_text
    // unchanged, so altering its case would alter the identity of the AWS regions.
    set_region_fields(self, py::str("AWS"), name, long_name, short_name);
}

void container_region_init(py::handle self) {
    // local_container_region searches for exactly this pair, "local" and "container", so the two
    // places must change together.
    set_region_fields(self, py::str("local"), py::str("container"), py::str("Local Container"), py::str("Container"));
}

// Shares the cloud code "local" with the container region and differs by name, which gives
// "local-local" against "local-container" as identity text. available_regions_list does not add
// this region; local_region creates it on request.
void local_region_init(py::handle self, py::handle k8s_config) {
    set_region_fields(self, py::str("local"), py::str("local"), py::str("Local File System"), py::str("Local"));
    self.attr("k8s_config") = k8s_config;
}

// bases holds the finished CloudRegion class, from which the three classes inherit the dictionary
// form, identity and equality. Each replaces the constructor and one of the kind properties.
void register_plain_regions(py::module_& m, py::tuple bases) {
    tc::ClassBuilder aws(m, "AWSRegion", bases);
    aws.doc("An AWS region of an AWS account.");
    aws.init({{"name", tc::Str}, {"long_name", tc::Str}, {"short_name", tc::Str}}, aws_region_init);
    aws.property("is_aws", tc::answer_true<1>);
    aws.build();

    tc::ClassBuilder container(m, "LocalContainerRegion", bases);
    container.doc("Local docker container region");
    container.init({}, container_region_init);
    container.property("is_local_container", tc::answer_true<1>);
    container.build();

    tc::ClassBuilder local(m, "LocalRegion", bases);
    local.doc("Local file system, the most primitive region");
    local.init({tc::opt("k8s_config")}, local_region_init);
    local.property("is_local", tc::answer_true<1>);
    local.build();
}

// ---- K8sRegion --------------------------------------------------------------

void k8s_region_init(py::handle self, py::handle k8s_config, py::handle name, py::handle long_name,
                     py::handle short_name) {
    // The three names are optional and stay None when not given. Identity does not suffer, because
    // hash_text and hash_key come from the configuration.
    set_region_fields(self, py::str("k8s"), name, long_name, short_name);
    self.attr("k8s_config") = k8s_config;
}

// Read from the configuration on each access and not kept in the region, so the region's identity
// follows whatever the configuration reports at that moment.
py::object k8s_hash_text(py::handle self) { return tc::attr(tc::attr(self, "k8s_config"), "hash_text"); }

py::object k8s_hash_key(py::handle self) { return tc::attr(tc::attr(self, "k8s_config"), "hash_key"); }

// Nests the configuration's own dictionary under the base fields, so that k8s_from_dict can
// rebuild both objects.
py::object k8s_to_dict(py::handle self) {
    py::dict d = base_region_dict(self);
    d["k8s_config"] = tc::attr(tc::attr(self, "k8s_config"), "to_dict")();
    return d;
}

// The configuration is rebuilt first, as the region's constructor requires it. "cloud" is not
// read, since that constructor sets "k8s" itself.
py::object k8s_from_dict(py::handle d) {
    py::object conf = tc::lookup(kModule, "K8sConfig").attr("from_dict")(d[py::str("k8s_config")]);
    // The names are passed on without the text conversion used in region_from_dict, so a None
    // written by k8s_to_dict comes back as None.
    py::object name = d[py::str("name")];
    py::object long_name = d[py::str("long_name")];
    py::object short_name = d[py::str("short_name")];
    return tc::lookup(kModule, "K8sRegion")(conf, name, long_name, short_name);
}

// Falls back only when reading the configuration's user name raises; a None or empty name is
// returned as it is.
py::object k8s_username(py::handle self) {
    try {
        return tc::attr(tc::attr(self, "k8s_config"), "username");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // The cause is printed to standard output because the fallback below would otherwise hide
        // it from the user.
        py::str line = py::str("ERROR: Could not get user name from k8s_config. Err: {}").format(e.value());
        tc::print_stdout(py::make_tuple(line));
    }
    return os_username();
}

// Reads the configuration directly instead of the username property, so there is no fallback here:
// an error while reading either part leaves str() as an exception.
py::object k8s_text(py::handle self) {
    py::object conf = tc::attr(self, "k8s_config");
    return py::str("{}@{}").format(tc::attr(conf, "username"), tc::attr(conf, "host_dns"));
}

void register_k8s_region(py::module_& m, py::tuple bases) {
    tc::ClassBuilder c(m, "K8sRegion", bases);
    c.doc("A Kubernetes cluster served by the platform console, standing for one cluster configuration.");
    c.init({"k8s_config", tc::opt("name", tc::Str), tc::opt("long_name", tc::Str), tc::opt("short_name", tc::Str)},
           k8s_region_init);
    c.property("is_k8s", tc::answer_true<1>);
    c.property("hash_text", k8s_hash_text, nullptr, "The cluster configuration's identity text.");
    c.property("hash_key", k8s_hash_key, nullptr, "The cluster configuration's identity key.");
    c.method("to_dict", {}, k8s_to_dict,
             "The region's dictionary with the cluster configuration's dictionary under \"k8s_config\".");
    c.staticmethod("from_dict", {{"d", tc::Dict}}, k8s_from_dict, "Rebuilds a cluster region from its dictionary.");
    c.property("username", k8s_username, nullptr,
               "The cluster login's user name; the local login name when it cannot be read.");
    c.method("__str__", {}, k8s_text);
    c.build();
}

// ---- registry ---------------------------------------------------------------

py::list aws_regions() {
    // Creates new region objects on each call, so changes a caller makes to the list or its
    // regions do not reach a later call.
    py::object cls = tc::lookup(kModule, "AWSRegion");
    py::list out;
    // Keeps the table order, on which default_aws_region relies when it takes the first element.
    for (const AwsRegionRow& row : kAwsRegions) {
        out.append(cls(py::str(row.name), py::str(row.long_name), py::str(row.short_name)));
    }
    return out;
}

// Makes one region per configuration in the order the settings return them, without removing
// duplicates. No configurations give an empty list.
py::list k8s_regions() {
    py::object settings = tc::lookup(kModule, "basesettings_glbl");
    py::object cls = tc::lookup(kModule, "K8sRegion");
    py::list out;
    for (py::handle conf : settings.attr("get_k8s_config_list")()) {
        py::object cluster = tc::attr(conf, "cluster_name");
        tc::check_exact(cluster, &PyUnicode_Type, "cluster_name", true);
        py::object region_name = tc::attr(conf, "region_name");
        py::object long_name = cluster;
        // The region name is appended when there is one: cluster "east" with region name "prod"
        // shows as "east (prod)", while a None or empty region name leaves plain "east".
        if (!region_name.is_none() && tc::truthy(region_name)) {
            long_name = py::str("{} ({})").format(cluster, region_name);
        }
        // The region name serves as both name and short name and may be None, in which case
        // find_region passes over this region.
        out.append(cls(py::arg("k8s_config") = conf, py::arg("name") = region_name,
                       py::arg("long_name") = long_name, py::arg("short_name") = region_name));
    }
    return out;
}

// Replaces the cached list (None: not built) under the registry's lock.
void store_region_list(py::handle value) {
    py::object cls = registry();
    // Held until the function returns, so the assignment below happens under it. It is a plain
    // threading.Lock and not re-entrant: a thread that already holds it would wait here until the
    // time-out.
    tc::TimedLock lock(tc::attr(cls, "_region_list_lock"), "");
    cls.attr("_region_list") = value;
}

// Returns the cached list object itself, so a caller that modifies it modifies the cache. The lock
// is not held while building: two threads that both see None each build a list, the later store
// stays in the cache, and each thread returns the one it made.
py::object available_regions_list() {
    py::object cls = registry();
    py::object cached = tc::attr(cls, "_region_list");
    if (!cached.is_none()) return cached;
    py::list regions;
    // The container region is added whatever the settings say; the enabled setting is tested in
    // local_container_region. The order matters as well, because both searches return the first
    // match.
    regions.append(tc::lookup(kModule, "LocalContainerRegion")());
    // Called through the class, so a replaced get_k8s_regions is honoured; the same goes for the
    // AWS getter and the setter below.
    for (py::handle r : tc::attr(cls, "get_k8s_regions")()) regions.append(r);
    py::object aws = tc::lookup(kModule, "copy")(tc::attr(cls, "get_aws_regions")());
    for (py::handle r : aws) regions.append(r);
    // The store can time out on the lock. That error reaches the caller even though the list is
    // complete, and the cache stays unbuilt.
    tc::attr(cls, "_set_region_list")(regions);
    return regions;
}

// The setting is checked before the search because the list contains the container region even
// when it is disabled; without the check, None would not be returned.
py::object local_container_region() {
    py::object settings = tc::lookup(kModule, "basesettings_glbl");
    if (!tc::truthy(tc::attr(settings, "cloud__local_container_enabled"))) return py::none();
    return tc::attr(registry(), "find")(py::str("local"), py::str("container"));
}

// Rebinds the cache to None and leaves the old list object alone, so callers that still hold it
// keep their regions.
void reset_region_list() { store_region_list(py::none()); }

// A miss gives None, whereas find_region raises. This search also reaches cluster regions without
// a name, because their key comes from the configuration.
py::object find_with_hash_key(py::handle hash_key) {
    for (py::handle r : tc::attr(registry(), "get_available_regions_list")()) {
        // The returned region takes its own reference, so it outlives the list even if the cache
        // is reset meanwhile.
        if (tc::attr(r, "hash_key").equal(hash_key)) return py::reinterpret_borrow<py::object>(r);
    }
    return py::none();
}

// The cloud is compared in upper case and the name in lower case on both sides, so "aws" with
// "US-East-1" becomes "AWS" with "us-east-1" and finds the first AWS region. The argument texts
// are converted once, ahead of the loop.
py::object find_region(py::handle cloud, py::handle region_name) {
    py::str wanted_cloud = tc::upper(cloud);
    py::str wanted_name = tc::lower(region_name);
    for (py::handle r : tc::attr(registry(), "get_available_regions_list")()) {
        py::object rname = tc::attr(r, "name");
        // A cluster region may have no name, and None has no lower-case form. Without this test
        // one such region would break the search for the regions after it.
        if (rname.is_none()) continue;
        if (tc::upper(tc::attr(r, "cloud")).equal(wanted_cloud) && tc::lower(rname).equal(wanted_name)) {
            return py::reinterpret_borrow<py::object>(r);
        }
    }
    // Does not return, so the function needs no value here. The arguments go into the message in
    // their original case.
    raise_not_found(cloud, region_name);
}

py::object local_region() { return tc::lookup(kModule, "LocalRegion")(); }

// Builds the list anew and takes its first entry, so the result equals the matching region of the
// cached list but is a different object.
py::object default_aws_region() { return tc::attr(registry(), "get_aws_regions")()[py::int_(0)]; }

py::object are_region_lists_same(py::handle region_list1, py::handle region_list2) {
    Py_ssize_t n = PyList_GET_SIZE(region_list1.ptr());
    // An empty list on either side means false, so two empty lists do not count as the same.
    if (n == 0 || PyList_GET_SIZE(region_list2.ptr()) == 0) return py::bool_(false);
    if (n != PyList_GET_SIZE(region_list2.ptr())) return py::bool_(false);
    py::list l1 = py::reinterpret_borrow<py::list>(region_list1);
    py::list l2 = py::reinterpret_borrow<py::list>(region_list2);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Reading hash_key runs Python code, which could shorten either list during the loop. The
        // sizes are therefore tested again in each round, since n was taken at the start.
        if (i >= PyList_GET_SIZE(l1.ptr()) || i >= PyList_GET_SIZE(l2.ptr())) return py::bool_(false);
        // Compares by position, so the same regions in another order give false. Using hash_key
        // rather than equality also tells apart two clusters that share a name.
        py::object k1 = tc::attr(l1[i], "hash_key");
        py::object k2 = tc::attr(l2[i], "hash_key");
        if (!k1.equal(k2)) return py::bool_(false);
    }
    return py::bool_(true);
}

void register_registry(py::module_& m) {
    tc::ClassBuilder c(m, "CloudRegions");
    // the cached list is declared, the lock is not
    py::dict annotations;
    annotations["_region_list"] = py::str("Optional[List[CloudRegion]]");
    c.attr("__annotations__", annotations);
    // None means not yet built, which is different from an empty list: available_regions_list
    // rebuilds for the first and would return the second.
    c.attr("_region_list", py::none());
    // Created once with the class and shared by the writers. Making it inside store_region_list
    // would give each call its own lock and exclude nobody.
    c.attr("_region_list_lock", tc::attr(tc::lookup(kModule, "threading"), "Lock")());

    c.staticmethod("get_aws_regions", {}, aws_regions,
                   "A new list of the 26 AWS regions, in the order they are offered.");
    c.staticmethod("get_k8s_regions", {}, k8s_regions,
                   "A new list with one cluster region per cluster configuration of the core settings.");
    c.staticmethod("get_available_regions_list", {}, available_regions_list,
                   "The cached list of available regions: the local container region, the cluster regions, "
                   "then the AWS regions. Built on first use.");
    c.staticmethod("get_local_container_region", {}, local_container_region,
                   "The local container region, or None when the local container is disabled in the settings.");
    c.staticmethod("_set_region_list", {{"region_list", tc::List}}, store_region_list,
                   "Replaces the cached region list (TimeoutError when the lock is not free within 3 seconds).");
    c.staticmethod("reset_region_list", {}, reset_region_list,
                   "Drops the cached region list; the next read builds it again from the settings.");
    c.staticmethod("find_with_hash_key", {{"hash_key", tc::Str}}, find_with_hash_key,
                   "The first available region whose hash_key equals the argument, or None.");
    c.staticmethod("find", {{"cloud", tc::Str}, {"region_name", tc::Str}}, find_region,
                   "The first available region of that cloud and name, both compared without regard to case.");
    c.staticmethod("get_local_region", {}, local_region, "A new local file-system region.");
    c.staticmethod("get_default_aws_region", {}, default_aws_region,
                   "A new region for the default AWS region, us-east-1.");
    c.staticmethod("are_region_lists_same", {{"region_list1", tc::List}, {"region_list2", tc::List}},
                   are_region_lists_same,
                   "Whether two non-empty region lists hold regions with the same hash_key, position by position.");
    c.build();
}

}  // namespace

void register_regions(py::module_& m) {
    register_cloud_region(m);
    // CloudRegion must be registered by now, as it is fetched from the module to serve as the base
    // class of the kinds that follow.
    py::tuple bases = py::make_tuple(m.attr("CloudRegion"));
    register_plain_regions(m, bases);
    register_k8s_region(m, bases);
    register_registry(m);
}

}  // namespace skyatlas
