// _StreamedForm: a multipart/form-data body (RFC 7578) that is read from the
// files while it is sent, so a model archive of any size never sits in memory
// whole. It is a file-like object with a length, so `requests` sends it with a
// Content-Length and reads it block by block; it can be rewound for another
// attempt. Each part's form field name and file name are its part name, and a
// part carries no content type of its own.
#include "servingline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace servingline {
namespace {

// One piece of the body: fixed bytes, or `size` bytes of an open file.
struct Segment {
    std::string literal;
    int fd = -1;
    int64_t size = 0;
};

struct FormState {
    std::vector<Segment> segments;
    int64_t total = 0;
    int64_t pos = 0;
};

constexpr Py_ssize_t kIterBlock = 1 << 16;

FormState& state_of(py::handle self) {
    py::capsule cap = self.attr("_state");
    return *cap.get_pointer<FormState>();
}

// A part name as a quoted header parameter (the three characters that would
// break the quoting are percent-encoded).
std::string header_param(py::handle name) {
    std::string out;
    for (char ch : std::string(tc::utf8(name))) {
        if (ch == '"') out += "%22";
        else if (ch == '\r') out += "%0D";
        else if (ch == '\n') out += "%0A";
        else out += ch;
    }
    return out;
}

void form_init(py::handle self, py::handle parts) {
    auto* st = new FormState();
    self.attr("_state") = py::capsule(st, [](void* p) { delete static_cast<FormState*>(p); });
    std::string boundary(tc::utf8(tc::lookup("os", "urandom")(16).attr("hex")()));
    self.attr("boundary") = py::str(boundary);
    self.attr("content_type") = py::str("multipart/form-data; boundary=" + boundary);
    py::list files;
    for (py::handle part : parts) {
        auto [name, source] = tc::unpack2(part);
        tc::check_exact(name, &PyUnicode_Type, "name");
        std::string param = header_param(name);
        Segment head;
        head.literal = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + param +
                       "\"; filename=\"" + param + "\"\r\n\r\n";
        st->segments.push_back(std::move(head));
        if (PyBytes_Check(source.ptr())) {
            Segment data;
            data.literal = std::string(PyBytes_AS_STRING(source.ptr()),
                                       static_cast<size_t>(PyBytes_GET_SIZE(source.ptr())));
            st->segments.push_back(std::move(data));
        } else {
            Segment data;
            data.fd = py::int_(source.attr("fileno")());
            struct stat sb {};
            if (fstat(data.fd, &sb) != 0) tc::raise_errno(errno, source.attr("name"));
            data.size = static_cast<int64_t>(sb.st_size);
            st->segments.push_back(std::move(data));
            files.append(source);
        }
        Segment tail;
        tail.literal = "\r\n";
        st->segments.push_back(std::move(tail));
    }
    Segment end;
    end.literal = "--" + boundary + "--\r\n";
    st->segments.push_back(std::move(end));
    for (const Segment& s : st->segments) st->total += s.fd >= 0 ? s.size : static_cast<int64_t>(s.literal.size());
    // The open files stay referenced as long as the form reads from them.
    self.attr("_files") = files;
}

// Copies n bytes of the body from `pos` into out. Runs without the GIL;
// returns 0, or an errno value (-1: a file is shorter than when it was opened).
int copy_range(const FormState& st, int64_t pos, char* out, int64_t n) {
    int64_t seg_start = 0;
    for (const Segment& s : st.segments) {
        int64_t len = s.fd >= 0 ? s.size : static_cast<int64_t>(s.literal.size());
        int64_t seg_end = seg_start + len;
        if (n > 0 && pos < seg_end) {
            int64_t off = pos - seg_start;
            int64_t take = std::min(n, len - off);
            if (s.fd < 0) {
                std::copy_n(s.literal.data() + off, take, out);
            } else {
                int64_t done = 0;
                while (done < take) {
                    ssize_t got = pread(s.fd, out + done, static_cast<size_t>(take - done),
                                        static_cast<off_t>(off + done));
                    if (got < 0) {
                        if (errno == EINTR) continue;
                        return errno;
                    }
                    if (got == 0) return -1;
                    done += got;
                }
            }
            out += take;
            pos += take;
            n -= take;
        }
        seg_start = seg_end;
    }
    return 0;
}

py::object form_read(py::handle self, py::handle size) {
    FormState& st = state_of(self);
    int64_t left = st.total - st.pos;
    int64_t n = left;
    if (!size.is_none()) {
        int64_t want = py::int_(py::reinterpret_borrow<py::object>(size));
        if (want >= 0) n = std::min(want, left);
    }
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!raw) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(raw);
    int err = 0;
    tc::without_gil([&] {
        err = copy_range(st, st.pos, PyBytes_AS_STRING(raw), n);
    });
    if (err == -1) tc::raise(PyExc_OSError, "A model file changed size while it was being sent");
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    st.pos += n;
    return out;
}

py::object form_seek(py::handle self, py::handle offset, py::handle whence) {
    FormState& st = state_of(self);
    int64_t off = py::int_(py::reinterpret_borrow<py::object>(offset));
    int64_t from = py::int_(py::reinterpret_borrow<py::object>(whence));
    int64_t base = from == 0 ? 0 : from == 1 ? st.pos : from == 2 ? st.total : -1;
    if (base < 0) tc::raise(PyExc_ValueError, "invalid whence");
    int64_t target = base + off;
    if (target < 0) tc::raise(PyExc_ValueError, "negative seek position");
    st.pos = std::min(target, st.total);
    return py::int_(st.pos);
}

void form_close(py::handle self) {
    for (py::handle f : py::list(self.attr("_files"))) f.attr("close")();
}

}  // namespace

void register_form(py::module_& m) {
    tc::ClassBuilder c(m, "_StreamedForm");
    c.doc("A multipart/form-data body read from its files while it is sent; parts are (name, bytes or an "
          "open binary file).");
    c.init({{"parts", tc::List}}, form_init, "Lays the parts out; the files are read only when the body is read.");
    c.method("__len__", {}, [](py::handle self) { return py::int_(state_of(self).total); },
             "The length of the whole body in bytes.");
    c.method("read", {tc::Param("size", py::int_(-1))}, form_read,
             "Up to `size` bytes from the current position (all that is left when negative).");
    c.method("tell", {}, [](py::handle self) { return py::int_(state_of(self).pos); }, "The current position.");
    c.method("seek", {{"offset", tc::Int}, {"whence", tc::Int, py::int_(0)}}, form_seek,
             "Moves the position (from the start, the current position or the end).");
    c.method("__iter__", {}, [](py::handle self) { return py::reinterpret_borrow<py::object>(self); },
             "The form itself.");
    c.method("__next__", {},
             [](py::handle self) -> py::object {
                 py::object block = form_read(self, py::int_(kIterBlock));
                 if (PyBytes_GET_SIZE(block.ptr()) == 0) {
                     PyErr_SetNone(PyExc_StopIteration);
                     throw py::error_already_set();
                 }
                 return block;
             },
             "The next block of the body.");
    c.method("close", {}, form_close, "Closes the files of the parts.");
    c.build();
}

}  // namespace servingline
