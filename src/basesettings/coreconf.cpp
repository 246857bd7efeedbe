// CoreConf: the typed view of core.conf, and the shared basesettings_glbl.
#include "basesettings.hpp"

namespace basesettings {
namespace {

// Kept as raw pointers filled in by register_coreconf, so no static destructor tries to drop a
// Python reference after the interpreter has shut down. The chunk tuple serves both the upload and
// the download property.
py::object* g_chunk_rules = nullptr;     // > 0, <= 1000
py::object* g_cpu_disk_rules = nullptr;  // >= 20, <= 100000
py::object* g_gpu_disk_rules = nullptr;  // >= 60, <= 100000

py::object str_t() { return type_obj(&PyUnicode_Type); }
py::object int_t() { return type_obj(&PyLong_Type); }
py::object float_t() { return type_obj(&PyFloat_Type); }
py::object bool_t() { return type_obj(&PyBool_Type); }

// Python equality, used by the setters to detect an unchanged value. The same object counts as
// equal without its __eq__ being called, values of different types may match (1 equals True), and
// an exception raised by the comparison is passed on as a C++ one.
bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Converts the way Python's int() does. PyNumber_Long returns a new reference, so it is stolen
// rather than borrowed; a null result means a Python error is already set.
py::object as_int(py::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// One validation rule: (test, message), the test comparing with `bound`.
py::object rule(int op, long bound, const char* message) {
    // The bound is turned into a Python integer once and captured by value, so it lives as long as
    // the test function that uses it.
    py::object b = py::int_(bound);
    py::object test = tc::make_function("tarvenacore.basesettings", "CoreConf.<lambda>", "<lambda>", {"value"},
                                        [op, b](tc::Args& a) -> py::object {
        // The value is the left operand and the bound the right one: with Py_LE and 1000, the
        // value 1000 gives True and 1001 gives False. The result stays a Python object instead of
        // being reduced to a C++ bool.
        PyObject* r = PyObject_RichCompare(a[0].ptr(), b.ptr(), op);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
    return py::make_tuple(test, py::str(message));
}

// Reads a [cloud] integer with a rule tuple. The rules pointer is dereferenced, so
// register_coreconf must have filled it first. There is no fallback here: an exception from the
// typed read or the conversion reaches whoever reads the property.
py::object tested_int(py::handle self, const char* key, py::object* rules) {
    return as_int(typed_get(self, py::str("cloud"), py::str(key), int_t(), *rules));
}

// Stores a text under section/key (adding the section) and saves.
void store_and_save(py::handle self, const char* section, const char* key, py::handle text) {
    {
        // The inner block ends the guard's life before _save is called, so saving does not run
        // under this guard. Keep that order when adding steps.
        ConfigGuard guard;
        py::object config = self.attr("config");
        ensure_section(config, py::str(section));
        set_option(config, py::str(section), py::str(key), text);
    }
    self.attr("_save")();
}

// A boolean of [cloud] read through the typed read; False on any error.
tc::Impl cloud_flag(const char* key) {
    // Only the pointer to the key is captured, not a copy, so the text must outlive the property.
    // The callers pass string literals, which do.
    return [key](tc::Args& a) -> py::object { return get_or(a[0], "cloud", key, bool_t(), py::bool_(false)); };
}

// Looks a key up in the user settings alone (no default fill, nothing written).
py::object user_only(py::handle self, const char* section, const char* key) {
    // Conversion to py::object performs the lookup at once, so a missing section or key raises
    // inside this function, where the callers' try blocks can turn it into their default.
    py::object proxy = self.attr("config")[py::str(section)];
    return proxy[py::str(key)];
}

}  // namespace

// Order matters here: the rule tuples come first because the property readers dereference them,
// then the members are added, then the class is built, and the shared instance is created last.
void register_coreconf(py::module_& m) {
    // The two rules together accept 1 to 1000: 0 fails the first test and 1001 fails the second,
    // each with its own message.
    g_chunk_rules = new py::object(py::make_tuple(rule(Py_GT, 0, "Must be > 0"), rule(Py_LE, 1000, "Must be <= 1000")));
    g_cpu_disk_rules =
        new py::object(py::make_tuple(rule(Py_GE, 20, "Must be >= 20"), rule(Py_LE, 100000, "Must be <= 100000")));
    // Same upper bound as for CPU nodes but a higher floor: 59 fails the first rule, 60 passes
    // both.
    g_gpu_disk_rules =
        new py::object(py::make_tuple(rule(Py_GE, 60, "Must be >= 60"), rule(Py_LE, 100000, "Must be <= 100000")));

    tc::ClassBuilder c(m, "CoreConf", py::make_tuple(own("ConfBase")));
    c.doc("Typed view of every section of core.conf; the shared object is basesettings_glbl.\n"
          "Properties are named <section>__<key>.");

    c.init({}, [](tc::Args& a) -> py::object {
        // Python does not run a base initialiser by itself once a class defines its own, so it is
        // called explicitly, before this class adds its own attribute.
        own("ConfBase").attr("__init__")(a[0]);
        a[0].attr("_proxy_enabled") = py::none();
        return py::none();
    }, "Read the default core.conf shipped with the package and the user's copy.");
    c.method("get_default_config_dir", {}, [](tc::Args&) -> py::object {
        py::object pkg_file = tc::module("tarvenacore").attr("__file__");
        py::object path = tc::module("os").attr("path");
        return path.attr("join")(path.attr("dirname")(path.attr("abspath")(pkg_file)), "data");
    }, "The package's data folder, which holds the default core.conf.");
    c.method("get_conf_file_name", {}, [](tc::Args&) -> py::object { return own("BASESETTINGS"); },
             "'core.conf'.");
    c.property("log_path", [](tc::Args&) -> py::object {
        py::object path = tc::module("os").attr("path");
        py::object config_dir = tc::lookup("tarvenacore.basekinds", "CoreDef").attr("CONFIG_DIR");
        // The home folder is expanded on each read. CONFIG_DIR has to stay a relative name,
        // because os.path.join discards everything before an absolute component.
        return path.attr("join")(path.attr("expanduser")("~"), config_dir, "logs", "tarvena.log");
    }, nullptr, "~/.tarvena/logs/tarvena.log (computed, nothing checked).");

    c.property("cloud__upload_chunk_mb", [](tc::Args& a) -> py::object {
        return tested_int(a[0], "upload_chunk_mb", g_chunk_rules);
    }, nullptr, "Upload chunk size in MiB (1 to 1000).");
    c.property("cloud__download_chunk_mb", [](tc::Args& a) -> py::object {
        return tested_int(a[0], "download_chunk_mb", g_chunk_rules);
    }, nullptr, "Download chunk size in MiB (1 to 1000).");
    c.property("cloud__default_cpu_node_disk_size", [](tc::Args& a) -> py::object {
        py::object v = tested_int(a[0], "default_cpu_node_disk_size", g_cpu_disk_rules);
        // A floor applied on top of the rules: should a 5 come out of the typed read, the caller
        // still gets 20. The upper limit has no such second step and rests on the rules alone.
        return v < py::int_(20) ? py::int_(20) : v;
    }, nullptr, "Default disk size of new CPU nodes (20 to 100000).");
    c.property("cloud__default_gpu_node_disk_size", [](tc::Args& a) -> py::object {
        py::object v = tested_int(a[0], "default_gpu_node_disk_size", g_gpu_disk_rules);
        // Same floor as for CPU nodes, at 60: a 30 would come back as 60, while 60 and above are
        // returned unchanged.
        return v < py::int_(60) ? py::int_(60) : v;
    }, nullptr, "Default disk size of new GPU nodes (60 to 100000).");

    c.property("cloud__default_config_index",
        [](tc::Args& a) -> py::object {
            try {
                // The empty handle takes the place of a rule tuple, so no range is given to the
                // typed read. Negative numbers therefore have to be handled by the users of the
                // index, as cloud_default_config does.
                return as_int(typed_get(a[0], py::str("cloud"), py::str("default_config"), int_t(), py::handle()));
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
                // Logging with exc_info reads the exception currently being handled, so this scope
                // must be open before the warning is issued.
                tc::HandledScope scope(e);
                a[0].attr("logger").attr("warning")("Could not read default config index", py::arg("exc_info") = true);
                return py::none();
            }
        },
        [](tc::Args& a) -> py::object {
            py::handle self = a[0];
            tc::check_exact(a[1], &PyLong_Type, "value");
            // An unchanged index returns before anything is written. When the stored one is
            // unreadable the getter gives None, which equals no integer, so the setter carries on.
            if (eq(self.attr("cloud__default_config_index"), a[1])) return py::none();
            py::object config = self.attr("config");
            py::object old;
            {
                ConfigGuard guard;
                py::object section = config[py::str("cloud")];
                // The setter only replaces an existing option. A missing default_config raises
                // KeyError before any change is made, instead of being added.
                if (!section.contains("default_config")) {
                    tc::raise_object(tc::module("builtins").attr("KeyError")("default_config"));
                }
                // A raw read skips configparser interpolation, so this is the text as stored, not
                // an expanded form of it.
                old = config.attr("get")("cloud", "default_config", py::arg("raw") = true);
                set_option(config, py::str("cloud"), py::str("default_config"), tc::to_text(a[1]));
            }
            self.attr("validation_error") = py::str("");
            self.attr("cloud__default_config_index");
            if (tc::truthy(self.attr("validation_error"))) {
                ConfigGuard guard;
                set_option(config, py::str("cloud"), py::str("default_config"), old);
                return py::none();
            }
            self.attr("_save")();
            return py::none();
        },
        "Section number of the default cloud account (None when unreadable; negative: none).");

    c.property("cloud_config_list",
        [](tc::Args& a) -> py::object { return a[0].attr("_get_section_list")("cloud_config_"); },
        [](tc::Args& a) -> py::object {
            tc::check_list(a[1], "value");
            // The prefix must match the one in the getter and the one cloud_default_config uses to
            // build a section name from the default index.
            a[0].attr("_save_section_list")("cloud_config_", a[1]);
            return py::none();
        },
        "The cloud accounts (dictionaries of texts), stored as sections cloud_config_0, 1, ...");

    c.property("k8s__default_region_key",
        [](tc::Args& a) -> py::object { return get_or(a[0], "k8s", "default_region_key", str_t(), py::str("")); },
        [](tc::Args& a) -> py::object {
            py::handle self = a[0];
            tc::check_str(a[1], "value");
            // A missing key reads as '', so assigning '' in that state returns here and writes
            // nothing.
            if (eq(self.attr("k8s__default_region_key"), a[1])) return py::none();
            {
                ConfigGuard guard;
                // This lookup is done for its failure: a missing [k8s] section raises here, before
                // the option is set. Unlike store_and_save, this setter does not add the section.
                py::object section = self.attr("config")[py::str("k8s")];
                set_option(self.attr("config"), py::str("k8s"), py::str("default_region_key"), a[1]);
                (void)section;
            }
            self.attr("_save")();
            return py::none();
        },
        "Key of the default cluster login ('' when none or unreadable).");

    c.method("get_k8s_config_list", {}, [](tc::Args& a) -> py::object {
        // The record class is looked up on each call, not at registration, so tarvenacore.api_k8s
        // is not needed while this class is being set up.
        py::object record = tc::lookup("tarvenacore.api_k8s", "K8sConfig");
        py::list out;
        for (py::handle d : a[0].attr("_get_section_list")("k8s_config_")) out.append(record.attr("from_dict")(d));
        return out;
    }, "The stored cluster logins (K8sConfig records), in section order.");

    c.method("_get_unique_k8s_config_list", {"k8s_config_list"}, [](tc::Args& a) -> py::object {
        tc::check_list(a[1], "k8s_config_list");
        py::dict table;
        // Assigning to an existing dictionary key replaces the value but keeps its position. For
        // records A1, B, A2, where A1 and A2 share host and email, the result is A2, B.
        for (py::handle r : a[1]) table[py::make_tuple(r.attr("host_dns"), r.attr("email"))] = r;
        return py::list(table.attr("values")());
    }, "One record per (host_dns, email): the last one, at the place of the first.");

    c.method("save_k8s_config_list", {"k8s_config_list"}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        tc::check_list(a[1], "k8s_config_list");
        py::list unique = self.attr("_get_unique_k8s_config_list")(a[1]);
        py::list dicts;
        for (py::handle r : unique) dicts.append(r.attr("to_dict")());
        // The sections are stored before the default key is set, so the default does not name a
        // login that has yet to be written.
        self.attr("_save_section_list")("k8s_config_", dicts);
        // The last one is taken from the list without duplicates: for A1, B, A2 that list is A2,
        // B, and B becomes the default. The size check keeps the unsigned index from wrapping on
        // an empty list, which leaves the default key as it was. The assignment runs the property
        // setter, which saves by itself when the key changes.
        if (unique.size() > 0) self.attr("k8s__default_region_key") = unique[unique.size() - 1].attr("key");
        // A shorter list than the one passed in means that at least one pair of host and email was
        // repeated.
        if (unique.size() < py::len(a[1])) {
            self.attr("logger").attr("info")(
                "While saving region info, some regions appeared multiple times. Saved the last one.");
        }
        return py::none();
    }, "Store the cluster logins (duplicates removed); the last one becomes the default region.");

    c.property("linkstore_confs",
        [](tc::Args& a) -> py::object {
            py::handle self = a[0];
            // Looked up outside the try block, so a failure to find the class shows as itself and
            // not as an unreadable connections error.
            py::object holder = tc::lookup("tarvenacore.conf_model", "DefinedConnectionConfigurations");
            try {
                py::object config = self.attr("config");
                // A missing section, a missing option and an empty text all skip the decoding and
                // end at the empty holder below; only a failure while reading or decoding becomes
                // an OSError.
                if (tc::truthy(config.attr("has_section")("connections")) &&
                    tc::truthy(config.attr("has_option")("connections", "data"))) {
                    py::object text = typed_get(self, py::str("connections"), py::str("data"), str_t(), py::handle());
                    if (tc::truthy(text)) return holder.attr("from_base64_str")(text);
                }
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
                py::object err = tc::module("builtins").attr("OSError")("Could not read defined connections");
                py::object cause = e.value();
                // Both calls steal a reference, hence one inc_ref for each. Together they link the
                // errors as Python's raise ... from does, so the traceback still shows the
                // original failure.
                PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
                PyException_SetContext(err.ptr(), cause.inc_ref().ptr());
                tc::raise_object(err);
            }
            return holder(py::arg("linkstore_conf_list") = py::list());
        },
        [](tc::Args& a) -> py::object {
            py::handle self = a[0];
            py::object config = self.attr("config");
            {
                ConfigGuard guard;
                ensure_section(config, py::str("connections"));
            }
            // The conversion runs between the two guarded blocks, so code of the passed object is
            // not executed under either guard. If it raises, the stored data text is untouched and
            // nothing is saved.
            py::object text = a[1].attr("to_base64_str")();
            {
                ConfigGuard guard;
                set_option(config, py::str("connections"), py::str("data"), text);
            }
            self.attr("_save")();
            return py::none();
        },
        "The saved data connections (a new DefinedConnectionConfigurations on every read).");

    c.property("cloud_default_config", [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        py::object index = self.attr("cloud__default_config_index");
        if (index.is_none()) return py::none();
        // The name repeats the numbering of cloud_config_list: index 2 gives cloud_config_2. The
        // index is read before the guard is taken, since its getter may log a warning.
        py::str name = py::str("cloud_config_") + tc::to_text(index);
        py::object config = self.attr("config");
        ConfigGuard guard;
        // The sign is tested as well as the section: -1 would give the name cloud_config_-1, and
        // it must mean no default even if such a section existed.
        if (tc::truthy(config.attr("has_section")(name)) && index >= py::int_(0)) return section_entries(config, name);
        return py::none();
    }, nullptr, "The default cloud account (a new dictionary), or None.");

    c.method("add_cloud_config", {"skysettings_dict"}, [](tc::Args& a) -> py::object {
        tc::check_dict(a[1], "skysettings_dict");
        py::list accounts = a[0].attr("cloud_config_list");
        accounts.append(a[1]);
        // The assignment is what stores the account, by running the cloud_config_list setter with
        // the whole extended list.
        a[0].attr("cloud_config_list") = accounts;
        return py::none();
    }, "Append a cloud account and save.");
    c.method("add_cloud_config_as_default", {"skysettings_dict"}, [](tc::Args& a) -> py::object {
        tc::check_dict(a[1], "skysettings_dict");
        a[0].attr("add_cloud_config")(a[1]);
        // The account must be appended first, because its index is the new length minus one: with
        // two accounts before, the list has three and the index is 2. If setting the default
        // raises, for example because default_config is missing, the account has already been
        // stored.
        a[0].attr("cloud__default_config_index") = py::int_(py::len(a[0].attr("cloud_config_list")) - 1);
        return py::none();
    }, "Append a cloud account and make it the default.");

    c.property("cloud__latest_node_number",
        [](tc::Args& a) -> py::object {
            try {
                return as_int(typed_get(a[0], py::str("cloud"), py::str("latest_node_number"), int_t(), py::handle()));
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
            }
            // Reading this property can write: an unreadable counter is replaced by 0 in the
            // settings, so later reads start from a valid number.
            a[0].attr("_save_value")("cloud", "latest_node_number", "0");
            return py::int_(0);
        },
        [](tc::Args& a) -> py::object {
            tc::check_exact(a[1], &PyLong_Type, "value");
            // The comparison runs the getter, so an unreadable counter is first stored as 0;
            // assigning 0 then ends here.
            if (eq(a[0].attr("cloud__latest_node_number"), a[1])) return py::none();
            a[0].attr("_save_value")("cloud", "latest_node_number", tc::to_text(a[1]));
            return py::none();
        },
        "The node counter (reset to 0 when unreadable).");
    c.method("increment_cloud_latest_node_number", {}, [](tc::Args& a) -> py::object {
        py::object n = a[0].attr("cloud__latest_node_number");
        // Goes through the property setter, which does the saving: 4 becomes 5, and an unreadable
        // counter, read as 0, becomes 1.
        a[0].attr("cloud__latest_node_number") = n + py::int_(1);
        return py::none();
    }, "Add 1 to the node counter and save.");

    c.property("org_config__refresh_interval_in_minutes",
        [](tc::Args& a) -> py::object {
            try {
                return as_int(typed_get(a[0], py::str("org_config"), py::str("refresh_interval"), int_t(), py::handle()));
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
                // One day in minutes (24 * 60). Unlike the node counter, this fallback is only
                // returned and not written back.
                return py::int_(1440);
            }
        },
        [](tc::Args& a) -> py::object {
            // Compared with the value the getter reports, so assigning 1440 while the setting is
            // unreadable stores nothing.
            if (eq(a[0].attr("org_config__refresh_interval_in_minutes"), a[1])) return py::none();
            store_and_save(a[0], "org_config", "refresh_interval", tc::to_text(a[1]));
            return py::none();
        },
        "Refresh interval of the organisation check, in minutes (1440 when unreadable).");
    c.property("org_config__hash_value",
        [](tc::Args& a) -> py::object { return get_or(a[0], "org_config", "hash_value", str_t(), py::none()); },
        [](tc::Args& a) -> py::object {
            if (eq(a[0].attr("org_config__hash_value"), a[1])) return py::none();
            // The value is handed on without to_text, unlike the interval above, so the caller has
            // to supply text.
            store_and_save(a[0], "org_config", "hash_value", a[1]);
            return py::none();
        },
        "Hash value of the organisation check (None when unreadable).");
    c.property("org_config__last_check_date",
        [](tc::Args& a) -> py::object { return get_or(a[0], "org_config", "last_check_date", float_t(), py::none()); },
        [](tc::Args& a) -> py::object {
            // Takes whatever Python's float() accepts, including numeric text. A value that cannot
            // be converted raises before the settings are touched.
            PyObject* f = PyNumber_Float(a[1].ptr());
            if (!f) throw py::error_already_set();
            store_and_save(a[0], "org_config", "last_check_date", tc::to_text(py::reinterpret_steal<py::object>(f)));
            return py::none();
        },
        "Date of the last organisation check (None when unreadable); every set saves.");

    c.property("cloud__always_wait_until_cloud_vendor_ready", cloud_flag("always_wait_until_cloud_vendor_ready"),
               nullptr, "Switch (False when unreadable).");
    c.property("cloud__never_wait_until_cloud_vendor_ready", cloud_flag("never_wait_until_cloud_vendor_ready"),
               nullptr, "Switch (False when unreadable).");

    // Both helpers receive the same builder, so they must run before build() is called.
    add_network_members(c);
    add_proxy_operations(c);

    c.property("development_settings__use_development_ami",
        [](tc::Args& a) -> py::object {
            try {
                // Bypasses typed_get and converts the user's own entry directly, so a missing
                // entry ends in the False below.
                return convert_value(user_only(a[0], "development_settings", "use_development_ami"), bool_t());
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
                return py::bool_(false);
            }
        },
        [](tc::Args& a) -> py::object {
            if (eq(a[0].attr("development_settings__use_development_ami"), a[1])) return py::none();
            store_and_save(a[0], "development_settings", "use_development_ami", tc::to_text(a[1]));
            return py::none();
        },
        "Whether new AWS workers start from development images (user settings only; False when missing).");
    c.property("development_settings__profiler_node_second", [](tc::Args& a) -> py::object {
        try {
            // The same direct route as use_development_ami; missing and unconvertible entries both
            // end as 0.
            return as_int(convert_value(user_only(a[0], "development_settings", "profiler_node_second"), int_t()));
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            return py::int_(0);
        }
    }, nullptr, "Seconds a new AWS node runs its profiler (user settings only; 0 when missing).");

    c.property("current_username", [](tc::Args& a) -> py::object {
        try {
            // getuser tries the login environment variables and then, on Unix, the password
            // database. It can fail for a process whose user id has no entry there, as happens in
            // containers.
            return tc::module("getpass").attr("getuser")();
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            tc::HandledScope scope(e);
            a[0].attr("logger").attr("error")("Could not run getpass", py::arg("exc_info") = true);
            return py::str("tarvena_ai");
        }
    }, nullptr, "The user name of the process, or 'tarvena_ai' when it cannot be found.");

    c.property("container__engine",
        [](tc::Args& a) -> py::object { return get_or(a[0], "container", "engine", str_t(), py::str("docker")); },
        [](tc::Args& a) -> py::object {
            // Assigning 'docker' while no engine can be read writes nothing, because the getter
            // already reports that name.
            if (eq(a[0].attr("container__engine"), a[1])) return py::none();
            a[0].attr("_save_value")("container", "engine", a[1]);
            return py::none();
        },
        "Command of the container engine ('docker' when unreadable).");
    c.property("cnt_eng",
        [](tc::Args& a) -> py::object { return a[0].attr("container__engine"); },
        [](tc::Args& a) -> py::object {
            if (eq(a[0].attr("cnt_eng"), a[1])) return py::none();
            // No value is stored for the alias itself; reads and writes both end at
            // container/engine, so the two names cannot differ.
            a[0].attr("container__engine") = a[1];
            return py::none();
        },
        "Alias of container__engine.");
    c.property("cloud__local_container_enabled", cloud_flag("local_container_enabled"),
        [](tc::Args& a) -> py::object {
            if (eq(a[0].attr("cloud__local_container_enabled"), a[1])) return py::none();
            a[0].attr("_save_value")("cloud", "local_container_enabled", tc::to_text(a[1]));
            return py::none();
        },
        "Whether the local container region is offered (False when unreadable).");
    c.property("cloud__preview_saas", cloud_flag("preview_saas"), nullptr, "Switch (False when unreadable).");
    c.property("cloud__google_maps_api_key",
        [](tc::Args& a) -> py::object {
            return get_or(a[0], "cloud", "google_maps_api_key", str_t(), py::str(""));
        },
        [](tc::Args& a) -> py::object {
            tc::check_str(a[1], "value", true);
            // None is turned into '' before the comparison, so both clear the key in the same way,
            // and clearing a key that already reads as '' does not save.
            py::object value = a[1].is_none() ? py::str("") : py::reinterpret_borrow<py::object>(a[1]);
            if (eq(a[0].attr("cloud__google_maps_api_key"), value)) return py::none();
            a[0].attr("_save_value")("cloud", "google_maps_api_key", value);
            return py::none();
        },
        "Google Maps key handed to new workers ('' when unreadable). Never logged.");

    py::object cls = c.build();
    // The constructor runs while the module is being registered, so an error in reading the
    // settings leaves register_coreconf as an exception. Importers that take this name share one
    // object and its state.
    m.attr("basesettings_glbl") = cls();
}

}  // namespace basesettings
