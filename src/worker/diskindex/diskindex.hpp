// The local disk as a tree of storage entries for the application's file
// browser.
#pragma once

#include "common.hpp"

#include <string>

namespace diskindex {

// Classes of the module, in load order.
void register_meta_tree(py::module_& m);  // LocalFileMetaTree

// The groups of LocalFileMetaTree operations, one per source file.
void add_view_ops(tc::ClassBuilder& b);     // views and entry building (views.cpp)
void add_listing_ops(tc::ClassBuilder& b);  // folder listing (listing.cpp)

// The text of a path in normal form: repeated separators collapsed, "." parts
// dropped, no trailing separator except at the root; "." for a relative path
// without parts.
std::string normal_form(const std::string& path);
// A path (str or path-like) as text in normal form.
py::object normal_text(py::handle path);
// Encoded path bytes as the host's text (undecodable bytes as surrogates).
py::object decode_fs(const std::string& p);
// Whether the entry at `path` is hidden (the name test, then on Windows the
// attribute test of the class `cls`).
bool is_hidden_entry(py::handle cls, py::handle path);

}  // namespace diskindex
