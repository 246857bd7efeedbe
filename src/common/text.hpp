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

// ---- a text's characters ------------------------------------------------------
// A str's characters as the host stores them: `kind` bytes a character (1, 2
// or 4), `length` characters at `data`, and whether every one is ASCII.
struct Chars {
    int kind;
    void* data;
    Py_ssize_t length;
    bool ascii;
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    Py_UCS1* ucs1() const { return static_cast<Py_UCS1*>(data); }
    Py_UCS2* ucs2() const { return static_cast<Py_UCS2*>(data); }
    Py_UCS4* ucs4() const { return static_cast<Py_UCS4*>(data); }
    // the largest character the storage can hold (127 for an ASCII text)
    Py_UCS4 max_char() const { return ascii ? 0x7F : kind == 1 ? 0xFF : kind == 2 ? 0xFFFF : 0x10FFFF; }
};
// Whether a text's characters can be read as they are. A text made through the
// old wide-character API (PyUnicode_FromUnicode and friends, still found in
// older extensions) is not: its kind, data and length read as nothing until
// the host converts it. Code without the GIL asks this and hands such a text
// back to a thread that holds it.
// (From Python 3.12 on every text is ready.)
inline bool text_ready([[maybe_unused]] PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(s) != 0;
#else
    return true;
#endif
}
// Converts a text that is not ready (the GIL held); raises the host's error
// when it cannot.
[[gnu::cold]] void make_ready(PyObject* s);
// The characters of a str. Every read of a text's storage goes through here:
// a ready text costs one flag test, any other is converted first.
inline Chars chars(PyObject* s) {
    if (!text_ready(s)) [[unlikely]] make_ready(s);
    return Chars{static_cast<int>(PyUnicode_KIND(s)), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s),
                 PyUnicode_IS_ASCII(s) != 0};
}
inline Chars chars(py::handle s) { return chars(s.ptr()); }
// The characters of a text this code has just made itself with PyUnicode_New
// (ready from the start), to fill it.
inline Chars new_chars(PyObject* made) {
    return Chars{static_cast<int>(PyUnicode_KIND(made)), PyUnicode_DATA(made), PyUnicode_GET_LENGTH(made),
                 PyUnicode_IS_ASCII(made) != 0};
}

}  // namespace tc
