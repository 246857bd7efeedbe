// LocalFileReadStats: what a quick look at a local file or folder found.
#include "diskview.hpp"

namespace diskview {

namespace {

// float(v) for a number (a text is no number here, as in a typed field).
py::object as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble returns -1.0 on failure, which is also a valid value, so only a pending
    // Python error tells the two apart.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
}

// Both numbers are converted before the first attribute is set, so a value that is no number
// raises while the record is still without fields. The other values are stored as given.
void init(py::handle self, py::handle file_size, py::handle estimated_rows, py::handle sec_per_mb,
          py::handle encoding, py::handle confidence, py::handle preview_text, py::handle preview_df) {
    py::object sec = as_double(sec_per_mb);
    py::object conf = as_double(confidence);
    self.attr("file_size") = file_size;
    self.attr("estimated_rows") = estimated_rows;
    self.attr("estimated_sec_to_process_1_mb") = sec;
    self.attr("encoding") = encoding;
    self.attr("encoding_confidence") = conf;
    self.attr("preview_text") = preview_text;
    self.attr("preview_df") = preview_df;
}

// Builds the one-line text of the record; the two previews are left out.
py::object text_form(py::handle self) {
    py::object rows = self.attr("estimated_rows");
    py::str sep(" ");
    py::list parts;
    parts.append(py::str("file_size: ") + py::str(self.attr("file_size")));
    parts.append(py::str("estimated_rows: ") + (rows.is_none() ? py::str("None") : py::str(rows)));
    // Converted again because the attribute may have been reassigned since init. The repr of a
    // float keeps its decimal point: 2 is shown as "2.0".
    parts.append(py::str("estimated_sec_to_process_1_mb: ") +
                 py::repr(as_double(self.attr("estimated_sec_to_process_1_mb"))));
    parts.append(py::str("encoding: ") + tc::to_text(self.attr("encoding")));
    parts.append(py::str("encoding_confidence: ") + py::repr(as_double(self.attr("encoding_confidence"))));
    // The empty last part makes the join end the text with a space after the confidence.
    parts.append(py::str(""));
    return sep.attr("join")(parts);
}

}  // namespace

void register_read_stats(py::module_& m) {
    tc::ClassBuilder b(m, "LocalFileReadStats");
    b.doc("Size, estimated rows, estimated seconds per megabyte, encoding with its confidence "
          "and previews of a local file or folder.");
    // The two estimates listed without a type are checked by as_double in init instead.
    b.init({{"file_size", tc::Int}, {"estimated_rows", tc::Int.or_none()}, "estimated_sec_to_process_1_mb",
            {"encoding", tc::Str}, "encoding_confidence", tc::opt("preview_text", tc::Str),
            tc::opt("preview_df")},
           init);
    b.method("__str__", {}, text_form);
    b.build();
}

}  // namespace diskview
