// FileTransferDef: the two sides of a transfer, the files to move and where
// they go; its kind is derived from the classes of the two configurations.
#include "moverdesk.hpp"

#include <string>

namespace moverdesk {
namespace {

// The class is looked up by name on each call. isinstance also accepts subclasses, so when a
// configuration matches more than one class, the order of the rows in derive_kind decides the
// kind.
bool is_a(py::handle value, const char* cls) { return py::isinstance(value, api_base(cls)); }

// The kind of the pair of configurations, first matching row wins; an
// unsupported pair raises SystemError "Transfer from X to Y is not supported".
py::object derive_kind(py::handle source, py::handle source_node, py::handle target, py::handle target_node) {
    const char* local = "LocalFileConnConf";
    const char* worker = "WorkerFileConnConf";
    const char* s3 = "S3ConnConf";
    if (is_a(source, local) && is_a(target, local)) return kind("LOCAL_TO_LOCAL");
    if (is_a(source, local) && is_a(target, worker)) return kind("LOCAL_TO_NODE");
    if (is_a(source, worker) && is_a(target, local)) return kind("NODE_TO_LOCAL");
    if (is_a(source, local) && is_a(target, s3)) return kind("LOCAL_TO_CLOUD");
    if (is_a(source, s3) && is_a(target, s3)) return kind("CLOUD_TO_CLOUD");
    if (is_a(source, s3) && is_a(target, local)) return kind("CLOUD_TO_LOCAL");
    // Two workers on different nodes do not go on to the else-if: once this outer test holds, a
    // failed node comparison falls through to the error below. With nodes A and B the result is a
    // SystemError, with A and A it is NODE_TO_SAME_NODE.
    if (is_a(source, worker) && is_a(target, worker)) {
        // Node equality: same instance_id; two nones are equal too.
        if (source_node.equal(target_node)) return kind("NODE_TO_SAME_NODE");
    } else if (is_a(source, worker) && is_a(target, s3)) {
        return kind("NODE_TO_CLOUD");
    }
    // conn_type is read on this path alone, so a supported pair is classified without it. str() is
    // applied first, which lets the attribute be something other than a string, such as an
    // enumeration member.
    std::string msg = "Transfer from " + py::str(source.attr("conn_type")).cast<std::string>() + " to " +
                      py::str(target.attr("conn_type")).cast<std::string>() + " is not supported";
    // No return follows, so the function relies on tc::raise leaving by an exception.
    tc::raise(PyExc_SystemError, msg);
}

void init(py::handle self, py::handle source_conn_conf, py::handle source_node, py::handle target_conn_conf,
          py::handle target_node, py::handle source_path_list, py::handle target_dir_path,
          py::handle source_path_to_cut, py::handle skip_unmodified_files) {
    // The objects are stored as received, with no copy made here. The nodes may be None at this
    // point; the code that needs one checks it later, in address() or when the manager chooses a
    // handler.
    self.attr("source_conn_conf") = source_conn_conf;
    self.attr("source_node") = source_node;
    self.attr("target_conn_conf") = target_conn_conf;
    self.attr("target_node") = target_node;
    self.attr("source_path_list") = source_path_list;
    self.attr("target_dir_path") = target_dir_path;
    self.attr("source_path_to_cut") = source_path_to_cut;
    self.attr("skip_unmodified_files") = skip_unmodified_files;
    // The kind is worked out once, from the arguments, and nothing here derives it again if a
    // configuration or node is assigned later. The manager and both text properties go by this
    // stored value.
    self.attr("file_transfer_type") = derive_kind(source_conn_conf, source_node, target_conn_conf, target_node);
}

// The address of a node that must be there (AssertionError without text otherwise).
py::object address(py::handle node) {
    tc::host_assert(!node.is_none());
    return node.attr("dns_address");
}

// Both parts go through str(), so "Local" and "/data/in" give "Local : /data/in". A path of None
// does not fail: it is printed as "Local : None", which can happen for the optional
// source_path_to_cut.
py::str compose(py::handle location, py::handle path) {
    return py::str(py::str(location).cast<std::string>() + " : " + py::str(path).cast<std::string>());
}

bool kind_is(py::handle self, const char* member) { return py::object(self.attr("file_transfer_type")).equal(kind(member)); }

py::object source_text(py::handle self) {
    py::object location;
    // Kinds starting on the local machine need no node for their text. The last branch takes the
    // address of source_node, so for the kinds not named in the first two tests a missing node
    // makes reading the property fail with an AssertionError.
    if (kind_is(self, "LOCAL_TO_NODE") || kind_is(self, "LOCAL_TO_LOCAL") || kind_is(self, "LOCAL_TO_CLOUD")) {
        location = py::str("Local");
    } else if (kind_is(self, "CLOUD_TO_CLOUD")) {
        location = py::str("Cloud");
    } else {
        location = address(self.attr("source_node"));
    }
    return compose(location, self.attr("source_path_to_cut"));
}

py::object target_text(py::handle self) {
    py::object location;
    // LOCAL_TO_NODE is the one kind that reads target_node here, so the text of the others can be
    // built while that node is None.
    if (kind_is(self, "LOCAL_TO_NODE")) {
        location = address(self.attr("target_node"));
    } else if (kind_is(self, "LOCAL_TO_CLOUD") || kind_is(self, "CLOUD_TO_CLOUD") || kind_is(self, "NODE_TO_CLOUD")) {
        location = py::str("Cloud");
    } else {
        location = py::str("Local");
    }
    return compose(location, self.attr("target_dir_path"));
}

}  // namespace

void register_definition(py::module_& m) {
    tc::ClassBuilder b(m, "FileTransferDef");
    b.doc("One transfer: the configurations and nodes of its two sides, the files to move, the folder "
          "that receives them, the part of the paths to cut and whether unchanged files are skipped; "
          "its kind is derived from the classes of the two configurations.");
    // skip_unmodified_files is on unless the caller turns it off, as the factory does for its
    // one-file transfers.
    b.init({"source_conn_conf", "source_node", "target_conn_conf", "target_node",
            {"source_path_list", tc::List}, {"target_dir_path", tc::Str}, tc::opt("source_path_to_cut", tc::Str),
            {"skip_unmodified_files", py::bool_(true)}},
           init,
           "Stores the eight fields and derives the kind; an unsupported pair of sides raises SystemError.");
    // Both texts are composed from the current fields on each read and nothing is cached.
    b.property("source_text", source_text, nullptr, "Where the source side lies, \" : \", the path to cut.");
    b.property("target_text", target_text, nullptr, "Where the target side lies, \" : \", the target folder.");
    b.build();
}

}  // namespace moverdesk
