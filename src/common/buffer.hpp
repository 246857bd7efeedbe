// A view of the bytes of a Python object (bytes, bytearray, a numpy array...),
// exported while the view lives, so the object cannot be resized under it.
#pragma once

#include "gil.hpp"

namespace tc {

struct BufferView {
    Py_buffer view{};
    explicit BufferView(py::handle obj, int flags = PyBUF_SIMPLE) {
        if (PyObject_GetBuffer(obj.ptr(), &view, flags) != 0) throw py::error_already_set();
    }
    ~BufferView() {
        if (!python_cut_off()) PyBuffer_Release(&view);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    const char* data() const { return static_cast<const char*>(view.buf); }
    size_t size() const { return static_cast<size_t>(view.len); }
};

}  // namespace tc
