// The class InstanceFilesManager, put together from its groups of operations,
// and the helpers they share.
#include "hostcargo.hpp"

namespace hostcargo {

bool is_windows() { return tc::truthy(tc::lookup("tarvenacore.util", "OSHelper").attr("is_windows")()); }

// The tests that need no system lookup come first. A colon matters on Windows alone, so "a:b"
// passes elsewhere, and is_windows is asked just when the uuid has passed the other tests.
void check_uuid(py::handle uuid) {
    // A borrow, not a conversion: the argument has to be a str already, as the declared parameter
    // type of the methods says.
    py::str id = py::reinterpret_borrow<py::str>(uuid);
    // The NUL text is built with its length 1. Without it the C string would end at once and give
    // "", which every text contains, so each uuid would be refused. The backslash is refused on
    // all systems, not just on Windows.
    bool bad = id.equal(py::str("")) || id.equal(py::str(".")) || id.equal(py::str("..")) ||
               id.contains(py::str("/")) || id.contains(py::str("\\")) || id.contains(py::str("\0", 1));
    // "C:" joined to a folder on Windows names the drive's current folder instead
    if (!bad && id.contains(py::str(":"))) bad = is_windows();
    if (bad) {
        // The repr shows a NUL or other control character escaped, so the message stays readable.
        tc::raise(PyExc_ValueError, "Invalid instance uuid " + std::string(py::str(py::repr(uuid))) +
                                        ": it must name one folder directly inside the instances folder");
    }
}

py::str join(py::handle a, const char* b) { return tc::lookup("os.path", "join")(a, b); }

// Lets callers that write bytes produce what a text-mode write would: line ends first, then the
// encoding. On Windows "a\nb" becomes "a\r\nb" before it is encoded.
std::string text_bytes(py::handle text) {
    py::object t = py::reinterpret_borrow<py::object>(text);
    py::object linesep = tc::lookup("os", "linesep");
    // Each "\n" is replaced, also one that already follows "\r": "\r\n" turns into "\r\r\n" where
    // the line end is "\r\n", just as in text mode.
    if (!linesep.equal(py::str("\n"))) t = t.attr("replace")("\n", linesep);
    // The False argument asks for the encoding without changing the locale of the process.
    py::object encoding = tc::lookup("locale", "getpreferredencoding")(false);
    // Strict encoding: a character the encoding lacks raises here. save_certificates calls this
    // while building the argument of its write, so the file concerned is then left as it was.
    return t.attr("encode")(encoding).cast<std::string>();
}

namespace {

// Sets the two attributes that the other operations read from `self`: the logger for permission
// and removal messages, the settings for the instances folder, the proxy and the container engine.
void init(py::handle self) {
    self.attr("logger") = tc::lookup("tarvenacore.journaldesk", "get_logger")(
        tc::lookup("tarvenacore.journaldesk", "Log").attr("CORE"));
    self.attr("basesettings") = tc::lookup("tarvenacore.basesettings", "CoreConf")();
}

}  // namespace

// The operations call one another through `self` by the names given here, for example
// "_get_key_pair_pem_instance_full_path". Renaming one means changing those strings too.
void register_instance_files(py::module_& m) {
    const tc::Param uuid{"uuid", tc::Str};
    const tc::Param pem_path{"key_pair_pem_instance_full_path", tc::Str};
    tc::ClassBuilder c(m, "InstanceFilesManager");
    c.doc("The client's folder of each node, named by the node's uuid inside the instances folder of the "
          "settings folder: the node's session certificates, a copy of its ssh key pair and its ssh "
          "connection script. Keeps nothing but its logger and its own settings view; every operation "
          "derives its paths anew.");
    c.init({}, init, "Takes the CORE logger and builds a settings view of its own.");
    c.method("_update_pem_perm_for_windows", {pem_path}, update_pem_perm_for_windows,
             "Windows: removes the inherited permissions of the key pair copy and leaves the current user "
             "read access only; the commands' outputs are logged at debug level.");
    c.method("_update_pem_perm_for_windows_remove", {pem_path}, update_pem_perm_for_windows_remove,
             "Windows: gives the current user write access to the key pair copy and clears its read-only "
             "attribute. Never raises: failures are logged.");
    c.method("save_certificates",
             {uuid, {"srv_rootCA_pem", tc::Str}, {"app_user_pem", tc::Str}, {"key_pair_full_path", tc::Str}},
             save_certificates,
             "Writes the node's root CA and app user certificates (owner-only) and an owner-read-only copy "
             "of its key pair file.");
    c.method("_get_ssh_address_full_path_on_windows", {uuid}, ssh_address_path_windows,
             "Path of the node's \"ssh_address.cmd\" (the file is not created).");
    c.method("_get_ssh_address_full_path_on_non_windows", {uuid}, ssh_address_path_non_windows,
             "Path of the node's \"ssh_address.sh\" (the file is not created).");
    // The defaults give an ssh login with host key checking left on; passing false adds the option
    // that turns it off.
    c.method("save_ssh_connection_file",
             {uuid, {"dns", tc::Str}, {"strict_host_checking", py::bool_(true)},
              {"is_local_container", py::bool_(false)}},
             save_ssh_connection_file,
             "Writes the node's connection script (an ssh login, or a shell in the local worker "
             "container) anew and returns its path.");
    // The order of the tuple matters: save_certificates writes the root CA to item 0 and the app
    // user file to item 1.
    c.method("get_certificate_full_paths", {uuid}, certificate_paths,
             "(root CA path, app user path, key pair copy path) of the node, whether or not the files exist.");
    c.method("get_instance_dir", {uuid}, get_instance_dir,
             "The node's folder inside the instances folder, created when missing.");
    c.method("delete_instance_dir", {uuid}, delete_instance_dir,
             "Removes the node's folder with everything in it; failures are logged, not raised.");
    c.method("_get_srv_root_ca_pem_full_path", {uuid}, srv_root_ca_path, "Path of the node's \"srv_rootCA.pem\".");
    c.method("_get_app_user_pem_full_path", {uuid}, app_user_path, "Path of the node's \"app_user.pem\".");
    c.method("_get_key_pair_pem_instance_full_path", {uuid}, key_pair_path,
             "Path of the node's key pair copy \"srv_aws.pem\".");
    c.method("get_key_pair_pem_content", {uuid}, get_key_pair_pem_content,
             "The text of the node's key pair copy, or None when there is none.");
    c.build();
}

}  // namespace hostcargo
