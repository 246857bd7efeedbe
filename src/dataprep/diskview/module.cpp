/*
 * Builds the diskview extension module, registering the two record classes first and then
 * LocalFile on the same module object.
 */
#include "diskview.hpp"

TC_MODULE(diskview, m) {
    m.doc() = "Local files of tarvenacore: listings, read statistics, sampled loading and "
              "the worksheet archive file.";
    diskview::register_read_stats(m);     // LocalFileReadStats
    diskview::register_sheetkit_file(m);  // SheetKitFile
    diskview::register_local_file(m);     // LocalFile
}
