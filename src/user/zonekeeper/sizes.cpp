// Worker sizes and worker images of a region, through the cloud manager, and
// the default size and image of a new worker.
#include "zonekeeper.hpp"

namespace zonekeeper {
namespace {

// One reload: the cloud manager's listing for the region's cluster, wrapped
// item by item; a refused listing raises and keeps the cache and its time.
void reload_views(py::handle self, const char* start, const char* listing, const char* view, const char* failure,
                  const char* field) {
    // The manager is looked up on each reload rather than kept, in line with the rule that
    // collaborators are not touched at load.
    py::object cloud_manager = tc::lookup("tarvenacore.hostforge", "cloud_manager_glbl");
    tc::log(region_logger(), "debug", start);
    auto [items, result] = tc::unpack2(tc::attr(cloud_manager, listing)(tc::attr(self, "get_k8s_region")()));
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_ConnectionError, py::str(failure) + tc::to_text(tc::attr(result, "msgs")));
    }
    py::object views = new_list();
    // The view class is found by its name in this module at the moment of the call, so
    // "WorkerSize" or "WorkerImage" must exist there by then.
    py::object make = own(view);
    for (py::handle item : items) views.attr("append")(make(item));
    self.attr(field) = views;
    // The name of the time attribute is derived from the list's: "_Region__worker_size_list" gives
    // "_Region__worker_size_list_last_loaded". A new cache using this function must follow that
    // pattern. Both are set only after every item has been wrapped.
    self.attr((std::string(field) + "_last_loaded").c_str()) = now();
}

void reload_sizes(py::handle self) {
    reload_views(self, "Refreshing Worker Sizes...", "list_instance_types", "WorkerSize",
                 "Could not load Worker Sizes: ", "_Region__worker_size_list");
}

void reload_images(py::handle self) {
    reload_views(self, "Refreshing Worker Images...", "list_current_instance_templates", "WorkerImage",
                 "Could not load Worker Images: ", "_Region__worker_image_list");
}

py::object default_size(py::handle self) {
    // The property is read once, so the emptiness check, the search and the fallback to sizes[0]
    // all work on the same list.
    py::list sizes = tc::attr(self, "worker_size_list");
    if (py::len(sizes) == 0) {
        tc::raise(PyExc_SystemError, "No worker configuration provided, and could not retrieve default worker sizes");
    }
    // The first flagged size wins: with flags false, true, true the name of the second is
    // returned.
    for (py::handle size : sizes) {
        if (tc::truthy(tc::attr(size, "default"))) return tc::attr(size, "name");
    }
    tc::log(region_logger(), "warning",
            "Could not retrieve the default cloud worker size since no size was set as default. Will default to "
            "first one.");
    return tc::attr(sizes[0], "name");
}

py::object default_image(py::handle self) {
    py::list images = tc::attr(self, "worker_image_list");
    if (py::len(images) == 0) {
        tc::raise(PyExc_SystemError,
                  "No worker configuration provided, and could not retrieve default worker images");
    }
    // Nothing is sorted or flagged here; the first image is taken, so the "highest display order"
    // in the method's help rests on the order in which worker_image_list delivers the images.
    return tc::attr(images[0], "url");
}

}  // namespace

void add_sizes(tc::ClassBuilder& c) {
    c.method("reload_worker_size_list", {}, reload_sizes,
             "Reloads the worker sizes of the region's cluster (ConnectionError when refused).");
    c.method("reload_worker_image_list", {}, reload_images,
             "Reloads the worker images of the region's cluster (ConnectionError when refused).");
    // The two defaults return different things, a size's name but an image's url, and each raises
    // SystemError when its list is empty.
    c.method("get_default_worker_size", {}, default_size,
             "The name of the first size flagged default (else of the first size).");
    c.method("get_default_worker_image", {}, default_image, "The url of the image with the highest display order.");
}

}  // namespace zonekeeper
