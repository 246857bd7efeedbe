// LocalFileReadStats: what a quick look at a local file or folder found.
#include "diskview.hpp"

namespace diskview {

namespace {
// Builds a Python class that holds the findings about one path as seven plain attributes. The
// constructor checks or converts its arguments first and assigns attributes only at the end, so a
// refused argument leaves none of them set. The text form reads the attributes back from the
// object and leaves the two previews out.
const char* const kFields[] = {"file_size",           "estimated_rows", "estimated_sec_to_process_1_mb",
                               "encoding",            "encoding_confidence", "preview_text",
                               "preview_df"};

// -1.0 is both a legal result and the error mark of PyFloat_AsDouble, so the pending Python error
// decides between them. An integer 3 comes back as the float 3.0.
py::object as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
}
}  // namespace

void register_read_stats(py::module_& m) {
    tc::ClassBuilder b(m, "LocalFileReadStats");
    b.doc("Size, estimated rows, estimated seconds per megabyte, encoding with its confidence "
          "and previews of a local file or folder.");
    b.init({"file_size", "estimated_rows", "estimated_sec_to_process_1_mb", "encoding",
            "encoding_confidence", tc::opt("preview_text"), tc::opt("preview_df")},
           [](tc::Args& a) -> py::object {
               tc::check_exact(a[1], &PyLong_Type, "file_size");
               tc::check_exact(a[2], &PyLong_Type, "estimated_rows", true);
               py::object sec = as_double(a[3]);
               tc::check_str(a[4], "encoding");
               py::object conf = as_double(a[5]);
               tc::check_str(a[6], "preview_text", true);
               py::handle self = a[0];
               // Same order as kFields: a[0] is the object itself, so kFields[i] takes a[i + 1],
               // and kFields[2] (seconds per megabyte) takes the converted a[3]. A new field needs
               // both arrays and the loop bound changed.
               py::object values[] = {py::reinterpret_borrow<py::object>(a[1]),
                                      py::reinterpret_borrow<py::object>(a[2]), sec,
                                      py::reinterpret_borrow<py::object>(a[4]), conf,
                                      py::reinterpret_borrow<py::object>(a[6]),
                                      py::reinterpret_borrow<py::object>(a[7])};
               for (size_t i = 0; i < 7; ++i) self.attr(kFields[i]) = values[i];
               return py::none();
           });
    // Converts the numbers again because the attributes may have been reassigned since
    // construction.
    b.method("__str__", {}, [](tc::Args& a) -> py::object {
        py::handle s = a[0];
        py::object rows = s.attr("estimated_rows");
        std::string out = "file_size: " + py::str(s.attr("file_size")).cast<std::string>();
        out += " estimated_rows: " + (rows.is_none() ? std::string("None") : py::str(rows).cast<std::string>());
        out += " estimated_sec_to_process_1_mb: " +
               py::repr(as_double(s.attr("estimated_sec_to_process_1_mb"))).cast<std::string>();
        out += " encoding: " + std::string(tc::utf8(tc::to_text(s.attr("encoding"))));
        out += " encoding_confidence: " +
               py::repr(as_double(s.attr("encoding_confidence"))).cast<std::string>();
        out += " ";
        return tc::make_text(out);
    });
    b.build();
}

}  // namespace diskview
