#include "csvrow.hpp"

#include <memory>
#include <string>

#include "errors.hpp"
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
// dropped. A field that pandas left unquoted is quoted when it is blanks and
// tabs only or starts with a byte order mark. The quote state, the field
// being written and a carriage return at the very end of a piece carry over
// to the next piece; the text is passed on in pieces of about 64k
// characters, each ending where a field starts.
struct LineFeedRows {
    py::object out;
    py::list labels;         // the column labels, for naming a refused field
    Py_ssize_t header_rows;  // rows before the first data row
    bool in_quotes = false;
    bool held_cr = false;
    std::u32string buffer;
    // the field being written: where it starts in `buffer`, and what it holds so far
    size_t field_start = 0;
    size_t field_length = 0;
    bool field_quoted = false;
    bool field_blank = true;
    bool field_bom = false;
    Py_ssize_t column = 0;
    Py_ssize_t row = 0;  // lines written, the header lines included

    [[noreturn]] void refuse(const char* what) {
        py::object label = column < static_cast<Py_ssize_t>(py::len(labels)) ? py::object(labels[py::int_(column)])
                                                                            : py::object(py::int_(column));
        py::str where = row < header_rows ? py::str("the header") : py::str("row {}").format(row - header_rows);
        raise(PyExc_ValueError,
              py::str("The frame cannot be written as CSV that reads back as it is: column {!r}, {}, holds {}")
                  .format(label, where, what));
    }

    void check(Py_UCS4 c) {
        if (c == 0) refuse("a NUL character, at which CSV readers cut the text; remove or replace it first");
        if (c >= 0xD800 && c <= 0xDFFF) {
            refuse(py::str("the lone surrogate U+{:04X}, which has no UTF-8 form; remove or replace it first")
                       .format(static_cast<unsigned long>(c))
                       .cast<std::string>()
                       .c_str());
        }
    }

    // A character of the field being written.
    void add(Py_UCS4 c) {
        if (field_length == 0) field_bom = c == 0xFEFF;
        if (c != ' ' && c != '\t') field_blank = false;
        ++field_length;
        buffer.push_back(c);
    }

    // The field being written ends (before the separator or line end `c`).
    void end_field(Py_UCS4 c) {
        if (!field_quoted && field_length > 0 && (field_blank || field_bom)) {
            buffer.insert(buffer.begin() + static_cast<std::ptrdiff_t>(field_start), U'"');
            buffer.push_back(U'"');
        }
        buffer.push_back(c);
        if (c == '\n') {
            ++row;
            column = 0;
        } else {
            ++column;
        }
        field_start = buffer.size();
        field_length = 0;
        field_quoted = false;
        field_blank = true;
        field_bom = false;
    }

    void take(Py_UCS4 c) {
        if (in_quotes) {
            if (c == '"') {
                in_quotes = false;
            } else {
                check(c);
            }
            ++field_length;
            buffer.push_back(c);
            return;
        }
        if (c == '"') {
            in_quotes = true;
            if (field_length == 0) field_quoted = true;
            ++field_length;
            buffer.push_back(c);
        } else if (c == ',' || c == '\n') {
            end_field(c);
        } else {
            check(c);
            add(c);
        }
    }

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
                if (c != '\n') take(U'\r');
            }
            if (c == '\r' && !in_quotes) {
                held_cr = true;
                continue;
            }
            take(c);
        }
        if (field_start >= (1u << 16)) flush(field_start);
        return py::int_(n);
    }

    // Passes on the first `count` characters of the buffer.
    void flush(size_t count) {
        if (count == 0) return;
        PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buffer.data(), static_cast<Py_ssize_t>(count));
        if (!s) throw py::error_already_set();
        buffer.erase(0, count);
        field_start -= count;
        out.attr("write")(py::reinterpret_steal<py::object>(s));
    }

    void finish() {
        if (held_cr) take(U'\r');
        held_cr = false;
        flush(buffer.size());
    }
};

}  // namespace

void frame_to_csv(py::handle frame, py::handle out) {
    // `write` is called once for every row: a plain C function of one argument
    // keeps the call cheap. Its capsule owns a reference to the state.
    auto rows = std::make_shared<LineFeedRows>();
    rows->out = py::reinterpret_borrow<py::object>(out);
    py::object columns = attr(frame, "columns");
    rows->labels = columns.attr("tolist")();
    rows->header_rows = attr(columns, "nlevels").cast<Py_ssize_t>();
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
    rows->finish();
}

}  // namespace tc
