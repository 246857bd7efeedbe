// The region API: Region (one logged-in cluster region with its console
// client and its cached lists) and the facade `regions` (login, logout,
// region lookup, the current and default region, and worker shortcuts).
//
// Collaborators built beside this module (add-ons, connections, workflow
// deployment, the worker handle's process handle) are looked up when an
// operation needs them, never at load.
#pragma once

#include "common.hpp"

#include <utility>

namespace zonekeeper {

// A lookup (of a worker or a connection) that misses reloads its cached list
// only when the list is older than this.
constexpr double kMissReloadSec = 3.0;

constexpr const char* kModule = "tarvenacore.zonekeeper";

// A name of this module, read at the moment of the call.
py::object own(const char* name);

// Region.logger.
py::object region_logger();
// The region's console client.
py::object console(py::handle region);
// A new empty TrvList.
py::object new_list();
// datetime.now() (local time without zone).
py::object now();
// Seconds since a time taken with now().
double age_sec(py::handle since);
// A class constant of CoreDef, read at each use.
py::object core_def(const char* name);
// "https://" and then "http://" removed everywhere.
py::str strip_schemes(py::handle text);
// A region key ("user@host" or a host, "https://" and "http://" removed
// everywhere) as (user name or None, host). A key with two "@" is the
// ValueError of a pair that cannot be unpacked when `strict`; otherwise its
// user name is the text before the first "@".
std::pair<py::object, py::str> split_region_key(py::handle key, bool strict);
// Whether a stored login or a region (its host_dns and username) is the one a
// region key names: the same host by the host rule (tc::host_key: scheme,
// case, default port, a trailing "/" or "." aside, IDNA 2008 names, IPv6 in
// its short form) and, when the key names one, the same user name. Every road
// that finds or drops a login by a key takes it.
bool names_login(py::handle login, const py::object& username, py::handle host);
// The read-only shallow copy of a cached list.
py::object read_only_copy(py::handle cached);
// The value of a worker configuration's `key` that the console is to be
// given, checked first: a value that is not text is a TypeError ("The Worker
// config's <key> must be <what>, got <value>"), an unset one (empty, blank or
// the text "None", as an Airflow variable may hold it) a ValueError naming
// the key.
py::str configured_text(py::handle config, const char* key, const char* what);

// Classes, in load order.
void register_region(py::module_& m);  // Region (region.cpp)
void register_facade(py::module_& m);  // regions (facade.cpp)

// Members of Region by concern, in class order.
void add_caches(tc::ClassBuilder& c);    // the seven properties and sort keys (caches.cpp)
void add_sizes(tc::ClassBuilder& c);     // worker sizes and images (sizes.cpp)
void add_creation(tc::ClassBuilder& c);  // worker creation (creation.cpp)
void add_workers(tc::ClassBuilder& c);   // worker list, lookup, termination (workers.cpp)
void add_tasks(tc::ClassBuilder& c);     // run_task (creation.cpp)
void add_models(tc::ClassBuilder& c);    // model lists, deployment, session tokens (models.cpp)
void add_services(tc::ClassBuilder& c);  // add-ons, connections, workflows (services.cpp)

}  // namespace zonekeeper
