/*
 * Creates the extension module, sets its docstring and registers LocalFileMetaTree on it.
 */
#include "diskindex.hpp"

TC_MODULE(diskindex, m) {
    m.doc() = "Local file tree of tarvenacore: the local disk as a tree of storage entries.";
    diskindex::register_meta_tree(m);  // LocalFileMetaTree
}
