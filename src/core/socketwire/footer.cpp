// APIFooter: the JSON footer that closes a websocket message.
//
// On the wire: <body> "<)(>" <footer JSON> "<)(>". `locate` finds the opening
// tag nearest the end by scanning backward from the closing tag, over at most
// CoreDef.API_MAX_MESSAGE_FOOTER_LEN candidate positions. It reads the message
// in place (bytes through the buffer protocol, text through its code points),
// so the cost does not depend on the length of the body.
#include "socketwire.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace socketwire {
namespace {

constexpr const char* kTag = "<)(>";
constexpr Py_ssize_t kTagLen = 4;
constexpr const char* kNoOpeningTag = "Could not get message footer. Found the end tag but not the opening tag";

template <typename T>
bool tag_at(const T* data, Py_ssize_t pos) {
    return data[pos] == static_cast<T>('<') && data[pos + 1] == static_cast<T>(')') &&
           data[pos + 2] == static_cast<T>('(') && data[pos + 3] == static_cast<T>('>');
}

// Position of the opening tag, scanning `passes` candidates backward from the
// one right before the closing tag; -1 when none is found. `data` holds `len`
// elements and ends with the closing tag.
template <typename T>
Py_ssize_t find_opening(const T* data, Py_ssize_t len, long long passes) {
    Py_ssize_t start = len - 2 * kTagLen;
    for (long long i = 0; i < passes && start >= 0; ++i, --start) {
        if (tag_at(data, start)) return start;
    }
    return -1;
}

// Candidates looked at before the GIL is released for the rest of the search
// (a footer is short: the opening tag is nearly always found among them).
constexpr long long kScanWithGil = 1024;

template <typename T>
Py_ssize_t scan(const T* data, Py_ssize_t len, long long passes) {
    if (len < kTagLen || !tag_at(data, len - kTagLen)) return -2;  // no footer
    Py_ssize_t found = find_opening(data, len, std::min(passes, kScanWithGil));
    if (found >= 0 || passes <= kScanWithGil || len - 2 * kTagLen - kScanWithGil < 0) return found;
    // The rest of the window: the same search from the next candidate on.
    tc::without_gil([&] {
        found = find_opening(data, len - kScanWithGil, passes - kScanWithGil);
    });
    return found;
}

long long scan_bound() {
    py::object v = tc::lookup("tarvenacore.basekinds", "CoreDef").attr("API_MAX_MESSAGE_FOOTER_LEN");
    return v.cast<long long>();
}

py::object no_footer() { return py::make_tuple(py::none(), py::none()); }

py::object locate_text(py::handle message, long long passes) {
    PyObject* s = message.ptr();
    Py_ssize_t len = tc::chars(s).length;
    const void* data = tc::chars(s).data;
    Py_ssize_t pos;
    switch (tc::chars(s).kind) {
        case PyUnicode_1BYTE_KIND: pos = scan(static_cast<const Py_UCS1*>(data), len, passes); break;
        case PyUnicode_2BYTE_KIND: pos = scan(static_cast<const Py_UCS2*>(data), len, passes); break;
        default: pos = scan(static_cast<const Py_UCS4*>(data), len, passes); break;
    }
    if (pos == -2) return no_footer();
    if (pos < 0) tc::raise(PyExc_SystemError, kNoOpeningTag);
    PyObject* json = PyUnicode_Substring(s, pos + kTagLen, len - kTagLen);
    if (!json) throw py::error_already_set();
    py::object decoded = tc::json_loads(py::reinterpret_steal<py::object>(json));
    return py::make_tuple(decoded, py::int_(pos));
}

py::object locate_bytes(py::handle message, long long passes) {
    py::object json;
    Py_ssize_t pos;
    {
        tc::BufferView buf(message);
        const auto* data = static_cast<const unsigned char*>(buf.view.buf);
        Py_ssize_t len = buf.view.len;
        pos = scan(data, len, passes);
        if (pos == -2) return no_footer();
        if (pos < 0) tc::raise(PyExc_SystemError, kNoOpeningTag);
        const char* start = reinterpret_cast<const char*>(data) + pos + kTagLen;
        PyObject* text = PyUnicode_DecodeUTF8(start, len - kTagLen - (pos + kTagLen), "strict");
        if (!text) throw py::error_already_set();
        json = py::reinterpret_steal<py::object>(text);
    }
    py::object decoded = tc::json_loads(json);
    return py::make_tuple(decoded, py::int_(pos));
}

py::object generate(py::handle footer_dict) {
    py::str json = tc::json_dumps(footer_dict);
    py::str tag(kTag);
    // A value holding the tag would end the footer early for the reader;
    // write every '<' as its JSON escape in that case (same decoded value).
    if (json.contains(tag)) json = json.attr("replace")("<", "\\u003c");
    return tag + json + tag;
}

py::object locate(py::handle message) {
    long long passes = scan_bound();
    if (PyUnicode_Check(message.ptr())) return locate_text(message, passes);
    if (PyObject_CheckBuffer(message.ptr())) return locate_bytes(message, passes);
    tc::raise(PyExc_TypeError, std::string("message must be str or bytes-like, got ") +
                                   Py_TYPE(message.ptr())->tp_name);
}

}  // namespace

void register_footer(py::module_& m) {
    tc::ClassBuilder c(m, "APIFooter");
    c.doc("The footer that closes a websocket message: its tag, key names, and how to write and find it.");
    c.attr("NO_BODY", py::str(")NO_BODY("));
    for (const char* key : {"COMPRESSION", "IS_STR_BEFORE_COMPRESSION", "START_MULTI_PART_APP_TO_NODE",
                            "STOP_MULTI_PART_APP_TO_NODE", "START_MULTI_PART_NODE_TO_APP",
                            "STOP_MULTI_PART_NODE_TO_APP", "OP_RESULT", "OP_RESULT_MSG", "OP_RESULT_DETAILS",
                            "NODE_PATH", "CLOUD_PATH", "CLIENT_PATH", "FILE_OPERATION", "FILE_CHUNK",
                            "FILE_MODIFIED_EPOCH", "CUSTOM_RESPONSE_DICT", "DF_META", "DF_DTYPE",
                            "DF_WORKER_ROWS", "DF_TOTAL_ROWS", "DF_TOTAL_ROWS_IS_ESTIMATED"}) {
        c.attr(key, py::str(key));
    }

    c.staticmethod("generate", {{"footer_dict", tc::Dict}}, generate,
                   "The footer text for a dictionary: the tag, the dictionary as JSON, the tag.");
    c.staticmethod("locate", {"message"}, locate,
                   "The decoded footer at the end of a message (text or bytes) and the length of its "
                   "body, or (None, None) when the message carries no footer.");
    c.build();
}

}  // namespace socketwire
