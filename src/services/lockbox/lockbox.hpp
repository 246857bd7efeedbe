// Key pairs of cloud nodes (KeyPairManager): one private-key file per region,
// user and calendar month in a folder of the caller's choice, created in the
// cloud through a cloud manager of the key pair manager's own when none is at
// hand.
#pragma once

#include "common.hpp"

namespace lockbox {

void register_key_pair_manager(py::module_& m);  // KeyPairManager

// ---- names and files (names.cpp) --------------------------------------------
py::object is_key_pair_temp(py::handle key_pair_name);
py::object key_pair_full_path(py::handle self, py::handle key_pair_name);
py::object name_prefix_for(py::handle region, py::handle username, py::handle year, py::handle month,
                           py::handle is_temp);
py::object latest_name_prefix(py::handle self, py::handle region, py::handle username, py::handle is_temp);
py::object file_which_starts_with(py::handle folder_path, py::handle file_name_starts_with);
// The first entry of `folder` (listing order) that is a regular file named
// `<prefix>.pem` or `<prefix>_<digits>.pem`, as its bare name, or None.
py::object reusable_key_file(py::handle folder, py::handle prefix);

// ---- reuse, creation and deletion (keypairs.cpp) ----------------------------
py::object get_latest_key_pair_name_and_path(py::handle self, py::handle region, py::handle auth,
                                             py::handle username, py::handle is_temp);
void delete_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name);
py::object name_with_try_count(py::handle prefix, py::handle try_count);
py::object create_new_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name,
                               py::handle username);

}  // namespace lockbox
