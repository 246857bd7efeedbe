#include "csvrow.hpp"

#include <memory>
#include <string>

#include "function.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace tc {

py::str csv_row(std::initializer_list<py::handle> values) {
    py::list items;
    for (py::handle v : values) items.append(to_text(v));
    return py::str(",").attr("join")(items);
}

py::object csv_repr(py::handle self, const char* view_name) {
    py::object header = attr(self, "get_csv_header")();
    py::str row = py::str(self);
    py::list header_items = attr(header, "split")(py::str(","));
    py::list row_items = attr(row, "split")(py::str(","));
    if (header_items.size() != row_items.size()) {
        log(attr(self, "logger"), "warning",
            std::string("Header items do not match string items for ") + view_name +
                ". Will return a simpler representation.");
        return row;
    }
    py::list lines;
    for (size_t i = 0; i < header_items.size(); ++i) {
        lines.append(to_text(header_items[i]) + py::str(": ") + to_text(row_items[i]));
    }
    return py::str("\n").attr("join")(lines);
}

namespace {

// The text pandas writes with rows ended by "\r\n" (so that it quotes every
// field holding a carriage return or a line feed), passed on with rows ended
// by "\n": a carriage return outside quotes that a line feed follows is
// dropped. The quote state and a carriage return at the very end of a piece
// carry over to the next piece; the text is passed on in pieces of about
// 64k characters.
struct LineFeedRows {
    py::object out;
    bool in_quotes = false;
    bool held_cr = false;
    std::u32string buffer;

    py::object write(py::handle text) {
        PyObject* s = text.ptr();
        if (!PyUnicode_Check(s)) type_error("The CSV writer gave no text");
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (held_cr) {
                held_cr = false;
                if (c != '\n') buffer.push_back(U'\r');
            }
            if (c == '"') {
                in_quotes = !in_quotes;
            } else if (c == '\r' && !in_quotes) {
                held_cr = true;
                continue;
            }
            buffer.push_back(c);
        }
        if (buffer.size() >= (1u << 16)) flush();
        return py::int_(n);
    }

    void flush() {
        if (buffer.empty()) return;
        PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buffer.data(), static_cast<Py_ssize_t>(buffer.size()));
        if (!s) throw py::error_already_set();
        buffer.clear();
        out.attr("write")(py::reinterpret_steal<py::object>(s));
    }
};

}  // namespace

void frame_to_csv(py::handle frame, py::handle out) {
    // `write` is called once for every row: a plain C function of one argument
    // keeps the call cheap. Its capsule owns a reference to the state.
    auto rows = std::make_shared<LineFeedRows>();
    rows->out = py::reinterpret_borrow<py::object>(out);
    static PyMethodDef write_def = {
        "write",
        [](PyObject* capsule, PyObject* text) -> PyObject* {
            auto* state = static_cast<std::shared_ptr<LineFeedRows>*>(PyCapsule_GetPointer(capsule, nullptr));
            if (!state) return nullptr;
            try {
                return (*state)->write(text).release().ptr();
            } catch (py::error_already_set& e) {
                e.restore();
                return nullptr;
            }
        },
        METH_O, nullptr};
    py::capsule holder(new std::shared_ptr<LineFeedRows>(rows), [](void* p) {
        delete static_cast<std::shared_ptr<LineFeedRows>*>(p);
    });
    py::object write = py::reinterpret_steal<py::object>(PyCFunction_New(&write_def, holder.ptr()));
    if (!write) throw py::error_already_set();
    py::object sink = lookup("types", "SimpleNamespace")(py::arg("write") = write);
    frame.attr("to_csv")(sink, py::arg("index") = false, py::arg("encoding") = "utf-8",
                         py::arg("lineterminator") = "\r\n");
    if (rows->held_cr) rows->buffer.push_back(U'\r');
    rows->flush();
}

}  // namespace tc
