// The class LocalFileMetaTree, put together from its groups of operations.
#include "diskindex.hpp"

namespace diskindex {

namespace {

// gettz() without a name gives the machine's local zone. The zone chosen here is the one
// _get_last_modified later converts file times into.
void init(py::handle self, py::handle max_level, py::handle get_dates_in_utc) {
    py::object tz = tc::module("dateutil.tz");
    self.attr("logger") = tc::logger("CORE");
    self.attr("max_level") = max_level;
    self.attr("time_zone") = tc::truthy(get_dates_in_utc) ? tz.attr("tzutc")() : tz.attr("gettz")();
}

}  // namespace

void register_meta_tree(py::module_& m) {
    // Both results are discarded: the calls load the modules before the class is put together.
    tc::module("tarvenacore.basekinds");
    tc::module("tarvenacore.journaldesk");
    tc::ClassBuilder b(m, "LocalFileMetaTree");
    b.doc("The local disk as a tree of ObjectStorageMeta entries: the root view (home folder, "
          "and drives or mounted volumes) or the listing of one folder, down to max_level.");
    b.init({{"max_level", tc::Int, py::int_(1)}, {"get_dates_in_utc", tc::Bool, py::bool_(true)}}, init,
           "Sets logger, max_level and time_zone (UTC, or the machine's local zone when "
           "get_dates_in_utc is false).");
    // Both groups must be added before build(): the views call _get_tree_internal, which
    // add_view_ops does not register.
    add_view_ops(b);
    add_listing_ops(b);
    b.build();
}

}  // namespace diskindex
