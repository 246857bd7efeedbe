// Text helpers with the host's exact semantics (ASCII fast paths, the host's
// own Unicode rules otherwise).
#pragma once

#include "gil.hpp"

#include <string>
#include <string_view>

namespace py = pybind11;

namespace tc {

// str(v): an exact str is returned as is, anything else through str().
py::str to_text(py::handle v);
// str.upper / str.lower of a text (a str subclass is treated as its text).
py::str upper(py::handle s);
py::str lower(py::handle s);
// Exact text equality of two str objects.
bool text_equal(py::handle a, py::handle b);
// format(v, "") as UTF-8.
std::string format(py::handle v);
// UTF-8 view of a str (valid while the object lives). Raises on lone surrogates.
std::string_view utf8(py::handle s);
// Builds a str from UTF-8.
py::str make_text(std::string_view s);

}  // namespace tc
