// FileTransferType and FileTransferStatus: integer-valued enumerations
// (plain Enum) whose members are only compared with each other.
#include "moverdesk.hpp"

namespace moverdesk {

void register_kinds(py::module_& m) {
    // Members of a plain Enum do not equal their numbers: NODE_TO_LOCAL == 1 is false in Python.
    // Comparisons therefore use the members that kind() and state() return.
    py::object enum_base = tc::module("enum").attr("Enum");

    // The members are gathered before build(), since an Enum class takes its members when it is
    // created.
    tc::ClassBuilder type(m, "FileTransferType", py::make_tuple(enum_base), tc::enum_meta());
    type.doc("The kind of a transfer, given by the classes of its two sides.");
    type.attr("NODE_TO_LOCAL", py::int_(1));
    type.attr("LOCAL_TO_NODE", py::int_(2));
    type.attr("LOCAL_TO_LOCAL", py::int_(3));
    type.attr("LOCAL_TO_CLOUD", py::int_(4));
    type.attr("CLOUD_TO_CLOUD", py::int_(5));
    type.attr("CLOUD_TO_LOCAL", py::int_(6));
    type.attr("NODE_TO_SAME_NODE", py::int_(7));
    type.attr("NODE_TO_CLOUD", py::int_(8));
    type.build();

    // The manager moves from INITIAL to READY once both loads succeed, then to IN_PROGRESS, and
    // ends at FINISHED or STOPPED_WITH_ERROR.
    tc::ClassBuilder status(m, "FileTransferStatus", py::make_tuple(enum_base), tc::enum_meta());
    status.doc("Where a transfer stands.");
    status.attr("INITIAL", py::int_(1));
    status.attr("READY", py::int_(2));
    status.attr("IN_PROGRESS", py::int_(3));
    status.attr("FINISHED", py::int_(4));
    status.attr("STOPPED_WITH_ERROR", py::int_(5));
    status.build();
}

}  // namespace moverdesk
