// The class LocalFile, put together from its groups of operations.
#include "diskview.hpp"

namespace diskview {

void register_local_file(py::module_& m) {
    tc::module("tarvenacore.basekinds");
    tc::ClassBuilder b(m, "LocalFile");
    b.doc("Stateless access to local files and folders: file status listings, path helpers, "
          "read statistics before a load, sampled loading and key deletion.");
    b.attr("logger", tc::logger("CORE"));
    add_path_ops(b);
    add_stats_ops(b);
    add_zip_ops(b);
    add_sampling_ops(b);
    add_loading_ops(b);
    add_key_ops(b);
    b.build();
}

}  // namespace diskview
