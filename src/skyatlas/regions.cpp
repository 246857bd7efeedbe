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

// Defines the Python region classes and a registry class that lists and searches them. CloudRegion
// supplies the shared fields, identity and equality; its subclasses fix the cloud code, switch on
// one kind flag and, for clusters, redirect identity to their configuration. The registry builds
// region objects from this table and from the settings, caches the list as a class attribute, and
// its searches walk that list and return the first match. Identity properties build on one another
// through the instance, so overriding an earlier one changes those derived from it.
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
    // Checks nothing itself: the constructors validate their own arguments beforehand. K8sRegion
    // may pass None for the last three fields, so readers of those fields must allow for it.
    self.attr("cloud") = cloud;
    self.attr("name") = name;
    self.attr("long_name") = long_name;
    self.attr("short_name") = short_name;
}

py::dict base_region_dict(py::handle self) {
    // A new dictionary on each call, which lets K8sRegion add its own entry without touching the
    // region.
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
        py::object name = tc::lookup("getpass", "getuser")();
        // A result that is not text falls through to the fixed fallback name, as does a swallowed
        // exception.
        if (PyUnicode_Check(name.ptr())) return name;
    } catch (py::error_already_set& e) {
        // Errors that must_propagate picks out are rethrown; the rest end here, because a missing
        // login name should not make the property fail.
        if (tc::must_propagate(e)) throw;
    }
    return py::str("tarvena_ai");
}

py::object constant(bool v) { return py::bool_(v); }

// The registry's class, at call time.
py::object registry() { return own("CloudRegions"); }

// Plain Python equality, with an error in the comparison thrown on. None equals None, which
// matters for cluster regions without a name.
bool same_text(py::handle a, py::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

// CloudRegion has to be built first, because the finished class object goes into the bases of the
// four others.
void register_region_classes(py::module_& m) {
    tc::ClassBuilder base(m, "CloudRegion");
    base.doc("A place where workers run and data is reached, identified by its cloud code and name.");
    base.init({"cloud", "name", "long_name", "short_name"}, [](tc::Args& a) -> py::object {
        tc::check_str(a[1], "cloud");
        tc::check_str(a[2], "name");
        tc::check_str(a[3], "long_name");
        tc::check_str(a[4], "short_name");
        set_region_fields(a[0], a[1], a[2], a[3], a[4]);
        return py::none();
    });
    base.method("to_dict", {}, [](tc::Args& a) -> py::object { return base_region_dict(a[0]); },
                "The region's dictionary: cloud, name, long_name, short_name.");
    base.staticmethod("from_dict", {"d"}, [](tc::Args& a) -> py::object {
        // A static method receives no instance, so its first argument is at index 0, whereas in
        // the instance methods index 0 is the region itself.
        tc::check_dict(a[0], "d");
        py::dict d = py::reinterpret_borrow<py::dict>(a[0]);
        py::str cloud = tc::to_text(d[py::str("cloud")]);
        // Decided before the other fields are converted: a cluster region may hold None in its
        // names, and K8sRegion.from_dict keeps None as it is. The match is on the exact lower-case
        // code that the K8sRegion constructor writes.
        if (tc::text_equal(cloud, py::str("k8s"))) return tc::attr(own("K8sRegion"), "from_dict")(d);
        py::str name = tc::to_text(d[py::str("name")]);
        py::str long_name = tc::to_text(d[py::str("long_name")]);
        py::str short_name = tc::to_text(d[py::str("short_name")]);
        // A saved AWSRegion therefore comes back with the same hash_key and still compares equal,
        // but its is_aws is False.
        return own("CloudRegion")(cloud, name, long_name, short_name);
    }, "Rebuilds a region from its dictionary: a K8sRegion for cloud \"k8s\", else a plain CloudRegion.");
    base.method("__str__", {}, [](tc::Args& a) -> py::object { return tc::attr(a[0], "long_name"); });
    // The four kind flags default to False, and each subclass below overrides exactly one of them.
    base.property("is_local", [](tc::Args&) { return constant(false); });
    base.property("is_local_container", [](tc::Args&) { return constant(false); });
    base.property("is_aws", [](tc::Args&) { return constant(false); });
    base.property("is_k8s", [](tc::Args&) { return constant(false); });
    // For the first AWS region this is "AWS-us-east-1". hash_key and uuid derive from it, so a
    // change in format or letter case gives plain, AWS and local regions new identities.
    base.property("hash_text", [](tc::Args& a) -> py::object {
        return py::str("{}-{}").format(tc::attr(a[0], "cloud"), tc::attr(a[0], "name"));
    }, nullptr, "Identity text: the cloud code, \"-\" and the name.");
    base.property("hash_key", [](tc::Args& a) -> py::object {
        // Read through the instance, so a subclass that overrides only hash_text would still get a
        // matching key. The digest is taken over the UTF-8 bytes and has 32 hex digits.
        py::object text = tc::attr(a[0], "hash_text");
        return py::str(tc::md5_hex(std::string(tc::utf8(text))));
    }, nullptr, "Identity key: the MD5 hex digest of hash_text.");
    base.property("uuid", [](tc::Args& a) -> py::object {
        // The 32 hex digits of the key are exactly the 128 bits of a UUID, so this only regroups
        // them as 8-4-4-4-12. Cluster regions use their configuration's key here, because hash_key
        // is read through the instance.
        return tc::to_text(own("UUID")(tc::attr(a[0], "hash_key")));
    }, nullptr, "hash_key read as a UUID, in its canonical text form.");
    base.method("__eq__", {"o"}, [](tc::Args& a) -> py::object {
        int is_region = PyObject_IsInstance(a[1].ptr(), own("CloudRegion").ptr());
        if (is_region < 0) throw py::error_already_set();
        // Comparing with anything that is not a region gives False and does not raise.
        if (!is_region) return py::bool_(false);
        // hash_key is not consulted, so two cluster regions with the same name are equal here even
        // when their configurations have different keys. are_region_lists_same uses the keys
        // instead.
        return py::bool_(same_text(tc::attr(a[0], "cloud"), tc::attr(a[1], "cloud")) &&
                         same_text(tc::attr(a[0], "name"), tc::attr(a[1], "name")));
    }, "Regions are equal when their cloud codes and names are equal, whatever their class.");
    base.property("username", [](tc::Args&) { return os_username(); }, nullptr,
                  "The login name of the local user, or \"tarvena_ai\" when it cannot be read.");
    py::object cloud_region = base.build();

    py::tuple bases = py::make_tuple(cloud_region);

    tc::ClassBuilder aws(m, "AWSRegion", bases);
    aws.doc("An AWS region of an AWS account.");
    aws.init({"name", "long_name", "short_name"}, [](tc::Args& a) -> py::object {
        tc::check_str(a[1], "name");
        tc::check_str(a[2], "long_name");
        tc::check_str(a[3], "short_name");
        // The upper-case code is part of hash_text and so of the stored identity. `find` ignores
        // case, but hash_key does not.
        set_region_fields(a[0], py::str("AWS"), a[1], a[2], a[3]);
        return py::none();
    });
    aws.property("is_aws", [](tc::Args&) { return constant(true); });
    aws.build();

    tc::ClassBuilder container(m, "LocalContainerRegion", bases);
    container.doc("Local docker container region");
    container.init({}, [](tc::Args& a) -> py::object {
        // Shares the cloud code "local" with LocalRegion, so the name alone tells them apart: the
        // identity texts are "local-container" and "local-local".
        set_region_fields(a[0], py::str("local"), py::str("container"), py::str("Local Container"),
                          py::str("Container"));
        return py::none();
    });
    container.property("is_local_container", [](tc::Args&) { return constant(true); });
    container.build();

    tc::ClassBuilder local(m, "LocalRegion", bases);
    local.doc("Local file system, the most primitive region");
    local.init({tc::opt("k8s_config")}, [](tc::Args& a) -> py::object {
        set_region_fields(a[0], py::str("local"), py::str("local"), py::str("Local File System"),
                          py::str("Local"));
        // Kept as given, without a check, and None is allowed. It plays no part in the identity
        // and is not written by to_dict, which this class inherits unchanged.
        a[0].attr("k8s_config") = a[1];
        return py::none();
    });
    local.property("is_local", [](tc::Args&) { return constant(true); });
    local.build();

    tc::ClassBuilder k8s(m, "K8sRegion", bases);
    k8s.doc("A Kubernetes cluster served by the platform console, standing for one cluster configuration.");
    k8s.init({"k8s_config", tc::opt("name"), tc::opt("long_name"), tc::opt("short_name")},
             [](tc::Args& a) -> py::object {
        tc::check_str(a[2], "name", true);
        tc::check_str(a[3], "long_name", true);
        tc::check_str(a[4], "short_name", true);
        // The names may be None, which does no harm to hash_text or hash_key since both come from
        // the configuration. Equality, however, still compares the name.
        set_region_fields(a[0], py::str("k8s"), a[2], a[3], a[4]);
        // Not checked here: a configuration lacking hash_text, hash_key or to_dict shows up only
        // when the property or method that needs it is used.
        a[0].attr("k8s_config") = a[1];
        return py::none();
    });
    k8s.property("is_k8s", [](tc::Args&) { return constant(true); });
    k8s.property("hash_text", [](tc::Args& a) -> py::object {
        return tc::attr(tc::attr(a[0], "k8s_config"), "hash_text");
    }, nullptr, "The cluster configuration's identity text.");
    // Overridden as well as hash_text, because the inherited version would compute a digest of the
    // text instead of using the key the configuration supplies.
    k8s.property("hash_key", [](tc::Args& a) -> py::object {
        return tc::attr(tc::attr(a[0], "k8s_config"), "hash_key");
    }, nullptr, "The cluster configuration's identity key.");
    k8s.method("to_dict", {}, [](tc::Args& a) -> py::object {
        py::dict d = base_region_dict(a[0]);
        // Nests the configuration's own dictionary, which from_dict needs to rebuild the
        // configuration and with it the identity.
        d["k8s_config"] = tc::attr(tc::attr(a[0], "k8s_config"), "to_dict")();
        return d;
    }, "The region's dictionary with the cluster configuration's dictionary under \"k8s_config\".");
    k8s.staticmethod("from_dict", {"d"}, [](tc::Args& a) -> py::object {
        tc::check_dict(a[0], "d");
        py::dict d = py::reinterpret_borrow<py::dict>(a[0]);
        // The configuration is rebuilt first because the constructor requires it. A missing
        // "k8s_config" entry raises KeyError.
        py::object conf = own("K8sConfig").attr("from_dict")(d[py::str("k8s_config")]);
        // Taken over without conversion to text, so a None written by to_dict comes back as None.
        py::object name = d[py::str("name")];
        py::object long_name = d[py::str("long_name")];
        py::object short_name = d[py::str("short_name")];
        return own("K8sRegion")(conf, name, long_name, short_name);
    }, "Rebuilds a cluster region from its dictionary.");
    k8s.property("username", [](tc::Args& a) -> py::object {
        try {
            // Evaluated inside the try block, so an error raised while the configuration works out
            // its user name is caught here and not in the caller.
            return tc::attr(tc::attr(a[0], "k8s_config"), "username");
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            // The failure is reported on standard output and control then falls through to the
            // local login name, so the caller gets a name and no exception.
            py::str line = py::str("ERROR: Could not get user name from k8s_config. Err: {}").format(e.value());
            tc::print_stdout(py::make_tuple(line));
        }
        return os_username();
    }, nullptr, "The cluster login's user name; the local login name when it cannot be read.");
    k8s.method("__str__", {}, [](tc::Args& a) -> py::object {
        py::object conf = tc::attr(a[0], "k8s_config");
        // Reads the configuration's username directly and not this class's property, so there is
        // no fallback: an error there reaches whoever converts the region to text.
        return py::str("{}@{}").format(tc::attr(conf, "username"), tc::attr(conf, "host_dns"));
    });
    k8s.build();
}

// ---- registry ---------------------------------------------------------------

py::list aws_regions() {
    py::object cls = own("AWSRegion");
    py::list out;
    // Creates new region objects on every call, in table order. Callers may change the returned
    // list without affecting the table or another caller's list.
    for (const AwsRegionRow& row : kAwsRegions) {
        out.append(cls(py::str(row.name), py::str(row.long_name), py::str(row.short_name)));
    }
    return out;
}

py::list k8s_regions() {
    py::object settings = own("basesettings_glbl");
    py::object cls = own("K8sRegion");
    py::list out;
    for (py::handle conf : settings.attr("get_k8s_config_list")()) {
        py::object cluster = tc::attr(conf, "cluster_name");
        // None is accepted as a cluster name, and without a region name it then becomes the long
        // name too.
        tc::check_str(cluster, "cluster_name", true);
        py::object region_name = tc::attr(conf, "region_name");
        py::object long_name = cluster;
        // Cluster "prod" with region name "eu" is shown as "prod (eu)"; with a missing or empty
        // region name it is shown as "prod".
        if (!region_name.is_none() && tc::truthy(region_name)) {
            long_name = py::str("{} ({})").format(cluster, region_name);
        }
        // The region name serves as both name and short name. When it is None, `find` cannot
        // return this region, but find_with_hash_key still can.
        out.append(cls(py::arg("k8s_config") = conf, py::arg("name") = region_name,
                       py::arg("long_name") = long_name, py::arg("short_name") = region_name));
    }
    return out;
}

// Replaces the cached list (None: not built) under the registry's lock.
void store_region_list(py::handle value) {
    py::object cls = registry();
    // Held until the end of the function, so the assignment below happens under the lock. Readers
    // without the lock see either the old list or the new one, since a single reference is
    // replaced.
    tc::TimedLock lock(tc::attr(cls, "_region_list_lock"), "");
    cls.attr("_region_list") = value;
}

void register_registry(py::module_& m) {
    tc::ClassBuilder c(m, "CloudRegions");
    // the cached list is declared, the lock is not
    py::dict annotations;
    annotations["_region_list"] = py::str("Optional[List[CloudRegion]]");
    c.attr("__annotations__", annotations);
    // None is the mark for "not built", which get_available_regions_list tests. An empty list
    // would count as built.
    c.attr("_region_list", py::none());
    // One lock for the whole class, created at registration so that it exists before the first
    // store.
    c.attr("_region_list_lock", tc::attr(own("threading"), "Lock")());

    c.staticmethod("get_aws_regions", {}, [](tc::Args&) -> py::object { return aws_regions(); },
                   "A new list of the 26 AWS regions, in the order they are offered.");
    c.staticmethod("get_k8s_regions", {}, [](tc::Args&) -> py::object { return k8s_regions(); },
                   "A new list with one cluster region per cluster configuration of the core settings.");
    c.staticmethod("get_available_regions_list", {}, [](tc::Args&) -> py::object {
        py::object cls = registry();
        py::object cached = tc::attr(cls, "_region_list");
        // Hands out the cached list itself, not a copy, so a caller that changes it changes what
        // later look-ups search.
        if (!cached.is_none()) return cached;
        // Building happens outside the lock. Two threads that both find None each build a list,
        // and the one stored last stays in the cache.
        py::list regions;
        // The order counts, because the searches return the first match. The local container goes
        // in without regard to cloud__local_container_enabled; that setting is tested in
        // get_local_container_region.
        regions.append(own("LocalContainerRegion")());
        for (py::handle r : tc::attr(cls, "get_k8s_regions")()) regions.append(r);
        py::object aws = own("copy")(tc::attr(cls, "get_aws_regions")());
        for (py::handle r : aws) regions.append(r);
        // Stored only once complete, so readers never see a half-filled list. If the lock times
        // out, the error leaves this call and the list is not returned.
        tc::attr(cls, "_set_region_list")(regions);
        return regions;
    }, "The cached list of available regions: the local container region, the cluster regions, "
       "then the AWS regions. Built on first use.");
    c.staticmethod("get_local_container_region", {}, [](tc::Args&) -> py::object {
        py::object settings = own("basesettings_glbl");
        if (!tc::truthy(tc::attr(settings, "cloud__local_container_enabled"))) return py::none();
        // Relies on the container region being in the list. That holds for a list built above, but
        // a list put in through _set_region_list must include it, or `find` ends in
        // raise_not_found.
        return tc::attr(registry(), "find")(py::str("local"), py::str("container"));
    }, "The local container region, or None when the local container is disabled in the settings.");
    c.staticmethod("_set_region_list", {"region_list"}, [](tc::Args& a) -> py::object {
        tc::check_list(a[0], "region_list");
        // The caller's list object becomes the cache without being copied, so later changes to it
        // show up in the registry.
        store_region_list(a[0]);
        return py::none();
    }, "Replaces the cached region list (TimeoutError when the lock is not free within 3 seconds).");
    c.staticmethod("reset_region_list", {}, [](tc::Args&) -> py::object {
        // Lists handed out earlier stay intact with their holders. The next build creates new
        // region objects, so compare regions by equality or key and not by object identity.
        store_region_list(py::none());
        return py::none();
    }, "Drops the cached region list; the next read builds it again from the settings.");
    c.staticmethod("find_with_hash_key", {"hash_key"}, [](tc::Args& a) -> py::object {
        tc::check_str(a[0], "hash_key");
        for (py::handle r : tc::attr(registry(), "get_available_regions_list")()) {
            // Compares exactly, letter case included. An unknown key gives None, whereas `find`
            // treats an unknown region as an error.
            if (same_text(tc::attr(r, "hash_key"), a[0])) return py::reinterpret_borrow<py::object>(r);
        }
        return py::none();
    }, "The first available region whose hash_key equals the argument, or None.");
    c.staticmethod("find", {"cloud", "region_name"}, [](tc::Args& a) -> py::object {
        tc::check_str(a[0], "cloud");
        tc::check_str(a[1], "region_name");
        // The arguments are folded once, ahead of the loop: ("aws", "US-EAST-1") becomes "AWS" and
        // "us-east-1" and so matches the first AWS region.
        py::str cloud = tc::upper(a[0]);
        py::str name = tc::lower(a[1]);
        for (py::handle r : tc::attr(registry(), "get_available_regions_list")()) {
            py::object rname = tc::attr(r, "name");
            // A cluster region may have no name; it is skipped because there is no text to put
            // into lower case.
            if (rname.is_none()) continue;
            if (same_text(tc::upper(tc::attr(r, "cloud")), cloud) && same_text(tc::lower(rname), name)) {
                return py::reinterpret_borrow<py::object>(r);
            }
        }
        // Gets the arguments as the caller wrote them, not the folded forms. It has to throw,
        // since no return follows it.
        raise_not_found(a[0], a[1]);
    }, "The first available region of that cloud and name, both compared without regard to case.");
    // This region is not among those that get_available_regions_list builds, so a search of that
    // list for cloud "local" finds the container and not this one.
    c.staticmethod("get_local_region", {}, [](tc::Args&) -> py::object { return own("LocalRegion")(); },
                   "A new local file-system region.");
    c.staticmethod("get_default_aws_region", {}, [](tc::Args&) -> py::object {
        // Depends on us-east-1 being the first row of kAwsRegions; reordering the table would
        // change the default.
        return tc::attr(registry(), "get_aws_regions")()[py::int_(0)];
    }, "A new region for the default AWS region, us-east-1.");
    c.staticmethod("are_region_lists_same", {"region_list1", "region_list2"}, [](tc::Args& a) -> py::object {
        tc::check_list(a[0], "region_list1");
        tc::check_list(a[1], "region_list2");
        Py_ssize_t n = PyList_GET_SIZE(a[0].ptr());
        // An empty list never matches, so two empty lists give False.
        if (n == 0 || PyList_GET_SIZE(a[1].ptr()) == 0) return py::bool_(false);
        if (n != PyList_GET_SIZE(a[1].ptr())) return py::bool_(false);
        py::list l1 = py::reinterpret_borrow<py::list>(a[0]);
        py::list l2 = py::reinterpret_borrow<py::list>(a[1]);
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Reading hash_key runs Python code that could shorten either list during the loop, so
            // the sizes are checked again before each access and a shortened list counts as
            // different.
            if (i >= PyList_GET_SIZE(l1.ptr()) || i >= PyList_GET_SIZE(l2.ptr())) return py::bool_(false);
            // Keys are compared instead of regions, so two cluster regions with the same name but
            // different configuration keys make the lists differ.
            py::object k1 = tc::attr(l1[i], "hash_key");
            py::object k2 = tc::attr(l2[i], "hash_key");
            if (!same_text(k1, k2)) return py::bool_(false);
        }
        return py::bool_(true);
    }, "Whether two non-empty region lists hold regions with the same hash_key, position by position.");
    c.build();
}

}  // namespace

// The registry's methods look the region classes up by name when they are called, so they use
// whatever class is then registered under that name.
void register_regions(py::module_& m) {
    register_region_classes(m);
    register_registry(m);
}

}  // namespace skyatlas
