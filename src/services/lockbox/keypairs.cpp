// Reuse, creation and deletion of key pairs, and the class KeyPairManager.
//
// A key pair is handed out in this order: the fixed deploy key in the working
// folder (while USE_DEPLOY_KEY is on), the current month's key file already in
// the key pair folder, or a key pair created in the cloud under up to ten names
// and saved owner-read-only into the folder.
#include "lockbox.hpp"

#include <sys/stat.h>

namespace lockbox {

namespace {

constexpr int kMaxTryCount = 10;
// A relative path, resolved against the process's current working folder at each search, not
// against the key pair folder.
constexpr const char* kDeployKeyFile = "deploy_mgr2.pem";
constexpr const char* kDeployKeyName = "deploy_mgr2";

py::object op_success() { return tc::lookup("tarvenacore.basekinds", "OPResult")(py::arg("success") = true); }

bool is_unauthorized(py::handle result) {
    py::object code = result.attr("error_code");
    // A result without an error code is not an authorisation refusal, and the enum need not be
    // looked up for it.
    if (code.is_none()) return false;
    py::object unauthorized = tc::lookup("tarvenacore.basekinds", "OPResultErrorCode").attr("UNAUTHORIZED_OPERATION");
    return code.equal(unauthorized);
}

// The key material into a new owner-read-only file moved into place.
void keypairs_write_key_file(py::handle path, py::handle material) {
    // Path and key text are turned into C++ strings while the GIL is still held, because the write
    // below runs without it and must not touch Python objects.
    std::string target = tc::fs_encode(path);
    std::string data = py::reinterpret_borrow<py::str>(material).cast<std::string>();
    int err;
    tc::without_gil([&] {
        // An existing file of that name is replaced. The mode lets the owner read the key and
        // nobody write it, which is why delete_key_pair has extra work to do on Windows.
        err = tc::atomic_write(target, data, /*no_clobber=*/false, S_IRUSR);
    });
    // The error number is carried out of the block and raised here, once the GIL is held again.
    if (err != 0) tc::raise_errno(err, path);
}

void init(py::handle self, py::handle key_pairs_dir) {
    self.attr("logger") = tc::logger("CORE");
    // A new manager for each KeyPairManager, unlike the linkstore providers, which share one
    // global cloud manager.
    self.attr("cloud_manager") = tc::lookup("tarvenacore.hostforge", "CloudManager")();
    self.attr("key_pairs_dir") = key_pairs_dir;
}

}  // namespace

py::object name_with_try_count(py::handle prefix, py::handle try_count) {
    // Numbers of 1 or less leave the prefix as it is. For "key", try 1 gives "key", try 2 gives
    // "key_2" and try 10 gives "key_10", which fits the "<prefix>_<digits>.pem" form that
    // reusable_key_file accepts later.
    if (py::int_(py::reinterpret_borrow<py::object>(try_count)).cast<long long>() <= 1) {
        return py::reinterpret_borrow<py::object>(prefix);
    }
    return py::reinterpret_borrow<py::str>(prefix) + py::str("_") + tc::to_text(try_count);
}

// A step of its own, reached through the Python attribute on self, so a subclass can replace the
// cloud call without touching the search and retry logic.
py::object create_new_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name,
                               py::handle username) {
    return tc::attr(self, "cloud_manager").attr("create_key_pair")(region, auth, key_pair_name, username);
}

py::object get_latest_key_pair_name_and_path(py::handle self, py::handle region, py::handle auth,
                                             py::handle username, py::handle is_temp) {
    py::object os_path = tc::module("os.path");
    // 1. the deploy key of the working folder, by the path of the file found
    if (tc::truthy(tc::attr(self, "USE_DEPLOY_KEY")) && tc::is_regular_file(py::str(kDeployKeyFile))) {
        // The path is made absolute so that it still points to this file if the working folder
        // changes later.
        return py::make_tuple(kDeployKeyName, os_path.attr("abspath")(kDeployKeyFile), op_success());
    }
    // 2. and 3. this month's key file in the folder
    py::object prefix = tc::attr(self, "_get_latest_key_pair_name_prefix")(region, username, is_temp);
    py::object folder = tc::attr(self, "key_pairs_dir");
    // A temporary prefix ends in a new random UUID, so this search is not expected to find a file
    // for it and the request goes on to creation.
    py::object found = reusable_key_file(folder, prefix);
    if (!found.is_none()) {
        py::object full_path = os_path.attr("join")(folder, found);
        // The file can disappear between the listing and this test. In that case the search falls
        // through to creating a key pair and does not return a dead path.
        if (tc::path_exists(full_path)) {
            // Cuts the four characters of ".pem" from the end. "prefix_2.pem" has 12 characters,
            // so the slice ends at 8 and leaves "prefix_2", the name the key pair was created
            // under.
            py::object name = found[py::slice(0, static_cast<py::ssize_t>(py::len(found)) - 4, 1)];
            tc::log(tc::attr(self, "logger"), "debug", py::str("Using key_pair from full_path : ") + full_path);
            return py::make_tuple(name, full_path, op_success());
        }
    }
    // 4. a new key pair in the cloud, under the next name after each refusal.
    // The private key comes only in the cloud's reply: the name must make a
    // file name (its path is taken, and checked) before the cloud is asked.
    for (int try_count = 1; try_count <= kMaxTryCount; ++try_count) {
        // The prefix was computed once, before the loop, so all tries share it, including the UUID
        // of a temporary one, and differ only in the number at the end.
        py::object name = tc::attr(self, "_create_key_pair_name_with_try_count")(prefix, try_count);
        py::object full_path = tc::attr(self, "_get_key_pair_full_path")(name);
        auto [material, result] = tc::unpack2(tc::attr(self, "_create_new_key_pair")(region, auth, name, username));
        // Success without key material counts as a failed try, since there would be nothing to
        // save.
        if (tc::truthy(result.attr("success")) && !material.is_none()) {
            // The file is written before the name is returned, so a caller never receives a path
            // that was not saved. A failed write raises and ends the method with no further try.
            keypairs_write_key_file(full_path, material);
            tc::log(tc::attr(self, "logger"), "debug", py::str("Created key_pair and saved to full_path : ") + full_path);
            return py::make_tuple(name, full_path, op_success());
        }
        // Another name would not cure missing rights, so this refusal ends the loop at once and
        // the cloud's own result goes back to the caller. Other refusals move on to the next
        // number.
        if (is_unauthorized(result)) return py::make_tuple(py::none(), py::none(), result);
    }
    // Reached only after the tenth try has failed. It raises, so the caller gets no result tuple
    // in this case.
    tc::raise(PyExc_SystemError, "Could not create a new key_pair. You already have " + std::to_string(kMaxTryCount) +
                                     " key_pairs being used");
}

void delete_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name) {
    py::object logger = tc::attr(self, "logger");
    // the name is checked (its path taken) before the cloud is asked
    py::object full_path = tc::attr(self, "_get_key_pair_full_path")(key_pair_name);
    // The cloud comes first: if this call raises, the local key file is still there and the
    // deletion can be tried again.
    tc::attr(self, "cloud_manager").attr("delete_key_pair")(region, auth, key_pair_name);
    tc::log(logger, "debug", py::str("Deleted keypair from cloud : ") + py::reinterpret_borrow<py::str>(key_pair_name));
    // A key pair may have no file in this folder, for example when it was created elsewhere; the
    // cloud deletion is then all there is to do.
    if (!tc::path_exists(full_path)) return;
    // Windows refuses to remove a read-only file, and key files are written read-only. On POSIX
    // systems removal depends on the folder's permissions, so the step is not needed there.
    if (tc::truthy(tc::lookup("tarvenacore.util", "OSHelper").attr("is_windows")())) {
        try {
            tc::make_owner_writable(full_path);
        } catch (py::error_already_set& e) {
            // A failed permission change is only logged, since the removal may still work. If it
            // does not, the error from os.remove reaches the caller.
            if (tc::must_propagate(e)) throw;
            tc::HandledScope scope(e);
            tc::log(logger, "debug", py::str("Could not chmod ") + full_path, /*exc_info=*/true);
        }
    }
    tc::lookup("os", "remove")(full_path);
    tc::log(logger, "warning", py::str("Deleted keypair from local path : ") + full_path);
}

void register_key_pair_manager(py::module_& m) {
    const tc::Param region{"region"};
    const tc::Param auth{"auth"};
    const tc::Param key_pair_name{"key_pair_name", tc::Str};
    // None is accepted as well as text, unlike key_pair_name, which has to be a string.
    const tc::Param username{"username", tc::Str.or_none()};
    tc::ClassBuilder c(m, "KeyPairManager");
    c.doc("The SSH key pairs of cloud nodes, one per region, user and calendar month, each kept as the "
          "private-key file \"<name>.pem\" in one folder. The folder is the only record: it is read anew at "
          "every search. Builds a cloud manager of its own to create and delete key pairs in the cloud.");
    c.attr("START_STR", py::str("tarvena"));
    c.attr("TEMP_START_STR", py::str("temp_tarvena"));
    // Read through self at each search, so a subclass or a single instance can switch the deploy
    // key off without affecting the others.
    c.attr("USE_DEPLOY_KEY", py::bool_(true));
    c.init({{"key_pairs_dir", tc::Str}}, init,
           "Takes the CORE logger and a new CloudManager of its own, and keeps the folder as given (it is "
           "neither tested nor created).");
    c.staticmethod("is_key_pair_temp", {key_pair_name}, is_key_pair_temp,
                   "Whether the name is that of a temporary key pair (it begins with \"temp_tarvena\").");
    c.method("_get_key_pair_full_path", {key_pair_name}, key_pair_full_path,
             "The key pair's file: the name with \".pem\" appended, in the key pair folder. A name holding a "
             "path separator, or whose file name (with the working copy's longer name the write makes) passes "
             "what a file name may hold, is refused with ValueError.");
    c.staticmethod("_get_key_pair_name_prefix_for",
                   {region, username, {"year", tc::Int}, {"month", tc::Int}, {"is_temp"}}, name_prefix_for,
                   "\"tarvena_<region name>_<user>_<year>_<month>\"; a temporary prefix begins with "
                   "\"temp_tarvena\" and ends in \"_\" and a new random UUID.");
    c.method("_get_latest_key_pair_name_prefix", {region, username, {"is_temp"}}, latest_name_prefix,
             "The prefix of the current month by the local clock.");
    // Registered under the mangled form that Python gives a double-underscore name used inside
    // class KeyPairManager, because no mangling takes place for a name passed as a string.
    c.staticmethod("_KeyPairManager__get_file_which_starts_with",
                   {{"folder_path", tc::Str}, {"file_name_starts_with", tc::Str}}, file_which_starts_with,
                   "The bare name of the first entry of the folder, in listing order, that begins with the text, "
                   "or None.");
    c.method("get_latest_key_pair_name_and_path", {region, auth, username, {"is_temp", py::bool_(false)}},
             get_latest_key_pair_name_and_path,
             "(key pair name, private key file path, OPResult) of a key pair usable for the region and user: the "
             "deploy key \"deploy_mgr2.pem\" of the working folder (while USE_DEPLOY_KEY is on, by the absolute "
             "path of that file), else this month's key file in the folder (\"<prefix>.pem\" or "
             "\"<prefix>_<n>.pem\"), else a key pair newly created in the cloud under up to ten names and saved "
             "owner-read-only. An unauthorised refusal gives (None, None, the cloud's result); ten other refusals "
             "raise SystemError.");
    c.method("delete_key_pair", {region, auth, key_pair_name}, delete_key_pair,
             "Deletes the key pair in the cloud, then its file when there is one. A name that cannot be a key "
             "file's name is refused with ValueError before the cloud is asked.");
    // Static, as the name depends only on the prefix and the number; the creation loop still calls
    // it through self, so an override is respected.
    c.staticmethod("_create_key_pair_name_with_try_count", {{"key_pair_name_prefix", tc::Str}, {"try_count", tc::Int}},
                   name_with_try_count,
                   "The name of a creation try: the prefix itself for try 1, then \"<prefix>_<try>\".");
    c.method("_create_new_key_pair", {region, auth, key_pair_name, username}, create_new_key_pair,
             "(key material or None, OPResult) of the cloud manager's key pair creation.");
    c.build();
}

}  // namespace lockbox
