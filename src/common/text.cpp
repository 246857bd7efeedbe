/*
 * Converts, compares and formats Python text for native code, passing Python errors on as C++
 * exceptions. Both case functions share change_case, which sends ASCII text through a byte loop
 * and other text through Python's own methods. Functions returning a str give the caller its own
 * counted reference, while utf8 lends a view into the str's storage.
 */
#include "text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tc {
namespace {

py::str ascii_case(py::handle s, bool to_upper) {
    const Chars in = chars(s);
    const Py_ssize_t n = in.length;
    // A maximum character of 127 makes Python allocate its ASCII form, one byte a character, so
    // the loop can write plain bytes. For n 0 Python gives its shared empty str, and the loop
    // writes nothing to it.
    PyObject* out = PyUnicode_New(n, 127);
    if (!out) throw py::error_already_set();
    const auto* src = static_cast<const unsigned char*>(in.data);
    auto* dst = static_cast<unsigned char*>(new_chars(out).data);
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = src[i];
        if (to_upper) {
            // ASCII letters of the two cases lie 32 apart: 'a' is 97 and becomes 65, 'A'.
            dst[i] = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
        } else {
            dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
        }
    }
    return py::reinterpret_steal<py::str>(out);
}

py::str change_case(py::handle s, bool to_upper) {
    if (!PyUnicode_Check(s.ptr())) {
        PyErr_SetString(PyExc_TypeError, "expected a text");
        throw py::error_already_set();
    }
    if (chars(s).ascii) return ascii_case(s, to_upper);
    // the host's full Unicode mapping, on the plain text value
    static PyObject* name_upper = PyUnicode_InternFromString("upper");
    static PyObject* name_lower = PyUnicode_InternFromString("lower");
    PyObject* r = PyObject_CallMethodNoArgs(s.ptr(), to_upper ? name_upper : name_lower);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace

py::str to_text(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    PyObject* r = PyObject_Str(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::str upper(py::handle s) { return change_case(s, true); }
py::str lower(py::handle s) { return change_case(s, false); }

bool text_equal(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}

std::string format(py::handle v) {
    py::str empty("");
    PyObject* r = PyObject_Format(v.ptr(), empty.ptr());
    if (!r) throw py::error_already_set();
    auto s = py::reinterpret_steal<py::str>(r);
    // The bytes are copied out because the view points into s, which is released on return.
    return std::string(utf8(s));
}

std::string_view utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return {p, static_cast<size_t>(n)};
}

void make_ready(PyObject* s) {
    // Converting allocates and changes a Python object, and raising an error needs the GIL too, so
    // without it the process can only print and abort.
    if (!PyGILState_Check()) {
        // a thread without the GIL must hand such a text back (text_ready)
        std::fputs("tarvenacore: a text that is not ready was read without the GIL\n", stderr);
        std::abort();
    }
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
#endif
}

py::str make_text(std::string_view s) {
    PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace tc
