// The seven cached lists of a region: each is loaded on first use, loaded
// again once older than its interval (a CoreDef constant read at each use),
// and handed out as a read-only shallow copy; connections come sorted by
// name, worker images by display order.
#include "zonekeeper.hpp"

namespace zonekeeper {
namespace {

// Serves a region's lists from fields on the region object, with one table row per list and one
// function for all rows. add_caches turns each row into a property whose getter passes the row to
// cached_copy, which calls the named reload method when the data is too old and then copies the
// field. The two sort keys are registered as static methods and fetched back from the Region class
// when a list is sorted.
struct CachedList {
    const char* property;
    const char* field;
    const char* loaded;    // the field of its load time
    const char* interval;  // CoreDef constant
    // Called without arguments; its return value is ignored, so it has to leave the new list in
    // the field and the new time in the loaded attribute.
    const char* reload;
    const char* doc;
};

// The names are written with the "_Region__" prefix because Python adds it only to code inside a
// class body, not to lookups made from here.
constexpr CachedList kLists[] = {
    {"worker_list", "_Region__worker_list", "_Region__worker_list_last_loaded", "SDK_RELOAD_WORKERS_SEC", "reload_worker_list",
     "The region's workers (TrvList of Worker, read-only copy)."},
    {"model_prefix_list", "_Region__model_prefix_list", "_Region__model_prefix_list_last_loaded", "SDK_RELOAD_MODEL_PREFIXES_SEC", "reload_model_prefix_list",
     "The region's model prefixes (TrvList of ModelPrefix, read-only copy)."},
    {"model_deployment_list", "_Region__model_deployment_list", "_Region__model_deployment_list_last_loaded", "SDK_RELOAD_MODEL_DEPLOYMENTS_SEC",
     "reload_model_deployment_list", "The region's model deployments (TrvList of ModelDeployment, read-only copy)."},
    {"addon_list", "_Region__addon_list", "_Region__addon_list_last_loaded", "SDK_RELOAD_ADDONS_SEC", "reload_addon_list",
     "The region's add-ons (TrvList of AddOn, read-only copy)."},
    {"connection_list", "_Region__connection_list", "_Region__connection_list_last_loaded", "SDK_RELOAD_CONNECTIONS_SEC", "reload_connection_list",
     "The region's saved connections, sorted by name ignoring case (TrvList of Connection, read-only copy)."},
    {"worker_size_list", "_Region__worker_size_list", "_Region__worker_size_list_last_loaded", "SDK_RELOAD_WORKER_SIZE_SEC", "reload_worker_size_list",
     "The region's worker sizes (TrvList of WorkerSize, read-only copy)."},
    {"worker_image_list", "_Region__worker_image_list", "_Region__worker_image_list_last_loaded", "SDK_RELOAD_WORKER_IMAGE_SEC", "reload_worker_image_list",
     "The region's worker images, highest display order first (TrvList of WorkerImage, read-only copy)."},
};

py::object cached_copy(py::handle self, const CachedList& list) {
    py::object loaded = tc::attr(self, list.loaded);
    // None means never loaded and is tested first, so age_sec gets a real time. With an interval
    // of 60, an age of 60.0 is still fresh and 60.5 is stale.
    bool stale = loaded.is_none() || age_sec(loaded) > py::float_(core_def(list.interval)).cast<double>();
    if (stale) tc::attr(self, list.reload)();
    // Read after the reload, which may have put another list in the field. The elements are shared
    // with the cache; only the list is new.
    py::object copy = own("TrvList")(tc::attr(self, list.field));
    std::string name = list.property;
    if (name == "connection_list") {
        // Sorting the copy leaves the cached list in its loaded order, so the sort is repeated at
        // each access.
        copy.attr("sort")(py::arg("key") = tc::attr(own("Region"), "_Region__conn_list_sort_key"));
    } else if (name == "worker_image_list") {
        copy.attr("sort")(py::arg("key") = tc::attr(own("Region"), "_Region__worker_image_list_sort_key"),
                          py::arg("reverse") = true);
    }
    // Set last, because the sorting above still has to change the copy.
    copy.attr("read_only") = true;
    return copy;
}

py::object conn_sort_key(py::handle conn) { return tc::lower(tc::to_text(tc::attr(conn, "name"))); }

// Under the descending sort the -1 puts images without an order behind those numbered 0 or more:
// orders 5, None, 10 come out as 10, 5, None.
py::object image_sort_key(py::handle worker_image) {
    py::object order = tc::attr(worker_image, "order");
    if (order.is_none()) return py::int_(-1);
    return py::reinterpret_steal<py::object>(
        [&] {
            // Converts as Python's int() does, so "7" gives 7 and text that is no number raises.
            // The result is a new reference, hence the steal around it.
            PyObject* r = PyNumber_Long(order.ptr());
            if (!r) throw py::error_already_set();
            return r;
        }());
}

}  // namespace

void add_caches(tc::ClassBuilder& c) {
    for (const CachedList& list : kLists) {
        // The getter keeps this pointer for as long as the class exists, which holds because
        // kLists has static storage.
        const CachedList* entry = &list;
        c.property(list.property, [entry](py::handle self) -> py::object { return cached_copy(self, *entry); },
                   nullptr, list.doc);
    }
    c.staticmethod("_Region__conn_list_sort_key", {"conn"}, conn_sort_key, "A connection's name, lower-cased.");
    c.staticmethod("_Region__worker_image_list_sort_key", {"worker_image"}, image_sort_key,
                   "An image's display order as an integer (-1 when it has none).");
}

}  // namespace zonekeeper
