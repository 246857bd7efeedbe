#include "scrub.hpp"

#include "errors.hpp"
#include "runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tc {
namespace {

// Regular-expression text (ASCII only) for a hex number of `digits` digits,
// each letter in either case.
std::string hex_any_case(unsigned value, int digits) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (int i = digits - 1; i >= 0; --i) {
        char d = kDigits[(value >> (4 * i)) & 0xf];
        if (d >= 'a') {
            out += '[';
            out += d;
            out += static_cast<char>(d - 'a' + 'A');
            out += ']';
        } else {
            out += d;
        }
    }
    return out;
}

// A regular-expression escape of a code point or byte: "\\x" with 2 hex
// digits, "\\u" with 4 or "\\U" with 8.
std::string regex_escape(char32_t c, char form) {
    char buf[16];
    int digits = form == 'x' ? 2 : form == 'u' ? 4 : 8;
    std::snprintf(buf, sizeof buf, "\\%c%0*x", form, digits, static_cast<unsigned>(c));
    return buf;
}

void utf8_bytes(char32_t c, unsigned char* b, int& n) {
    if (c < 0x80) {
        b[0] = static_cast<unsigned char>(c);
        n = 1;
    } else if (c < 0x800) {
        b[0] = static_cast<unsigned char>(0xc0 | (c >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        n = 2;
    } else if (c < 0x10000) {
        b[0] = static_cast<unsigned char>(0xe0 | (c >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
        b[2] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        n = 3;
    } else {
        b[0] = static_cast<unsigned char>(0xf0 | (c >> 18));
        b[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3f));
        b[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
        b[3] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        n = 4;
    }
}

// The alternatives one character of a secret may be echoed as: itself,
// percent-encoded (its UTF-8 bytes, hex in either case; "+" for a blank) and
// JSON-escaped (a unicode escape, or the short escapes of quote, backslash,
// slash and control characters). `bytes`: for a pattern over bytes, where a
// character that is no ASCII stands as its UTF-8 bytes.
std::string char_pattern(char32_t c, bool bytes) {
    unsigned char b[4];
    int n = 0;
    utf8_bytes(c, b, n);
    std::string alt;
    auto add = [&alt](const std::string& a) {
        if (!alt.empty()) alt += '|';
        alt += a;
    };
    // as written
    if (c < 0x80) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        add(plain ? std::string(1, static_cast<char>(c)) : regex_escape(c, 'x'));
    } else if (bytes) {
        std::string seq;
        for (int i = 0; i < n; ++i) seq += regex_escape(b[i], 'x');
        add(seq);
    } else {
        add(regex_escape(c, c < 0x10000 ? 'u' : 'U'));
    }
    // percent-encoded
    std::string pct;
    for (int i = 0; i < n; ++i) pct += "%" + hex_any_case(b[i], 2);
    add(pct);
    if (c == ' ') add("\\+");
    // JSON-escaped
    if (c < 0x10000) {
        add("\\\\u" + hex_any_case(static_cast<unsigned>(c), 4));
    } else {
        unsigned v = static_cast<unsigned>(c) - 0x10000;
        add("\\\\u" + hex_any_case(0xd800 + (v >> 10), 4) + "\\\\u" + hex_any_case(0xdc00 + (v & 0x3ff), 4));
    }
    switch (c) {
        case '"': add("\\\\\\x22"); break;
        case '\\': add("\\\\\\\\"); break;
        case '/': add("\\\\/"); break;
        case '\b': add("\\\\b"); break;
        case '\f': add("\\\\f"); break;
        case '\n': add("\\\\n"); break;
        case '\r': add("\\\\r"); break;
        case '\t': add("\\\\t"); break;
        default: break;
    }
    return "(?:" + alt + ")";
}

// The patterns that find the secrets in every form a peer may echo them,
// over texts and over bytes; none when there is no secret.
struct Patterns {
    py::object text;
    py::object bytes;
    bool empty() const { return !text; }
};

Patterns patterns_of(py::handle secrets) {
    Patterns out;
    if (!secrets || secrets.is_none()) return out;
    std::vector<std::pair<Py_ssize_t, std::pair<std::string, std::string>>> each;
    // A secret with blanks or line breaks around it (a token pasted with its
    // line end) is often echoed without them: both are cut.
    py::list texts;
    for (py::handle s : secrets) {
        if (s.is_none() || !PyUnicode_Check(s.ptr()) || PyUnicode_GET_LENGTH(s.ptr()) == 0) continue;
        texts.append(s);
        py::object bare = s.attr("strip")();
        if (py::len(bare) > 0 && !bare.equal(s)) texts.append(bare);
    }
    for (py::handle s : texts) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(s.ptr());
        int kind = PyUnicode_KIND(s.ptr());
        const void* data = PyUnicode_DATA(s.ptr());
        std::string text_pattern, bytes_pattern;
        for (Py_ssize_t i = 0; i < len; ++i) {
            char32_t c = PyUnicode_READ(kind, data, i);
            text_pattern += char_pattern(c, false);
            bytes_pattern += char_pattern(c, true);
        }
        each.push_back({len, {text_pattern, bytes_pattern}});
    }
    if (each.empty()) return out;
    // the longest secret first, so a secret holding another is cut whole
    std::stable_sort(each.begin(), each.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string text_all, bytes_all;
    for (const auto& e : each) {
        text_all += (text_all.empty() ? "" : "|") + e.second.first;
        bytes_all += (bytes_all.empty() ? "" : "|") + e.second.second;
    }
    py::object compile = lookup("re", "compile");
    out.text = compile(py::str(text_all));
    out.bytes = compile(py::bytes(bytes_all));
    return out;
}

py::object scrub_with(py::handle text, const Patterns& patterns) {
    bool is_text = PyUnicode_Check(text.ptr()), is_bytes = PyBytes_Check(text.ptr());
    if ((!is_text && !is_bytes) || patterns.empty()) return py::reinterpret_borrow<py::object>(text);
    if (is_text) return patterns.text.attr("sub")(py::str(kScrubbed), text);
    return patterns.bytes.attr("sub")(py::bytes(kScrubbed), text);
}

py::object scrub_value(py::handle value, const Patterns& forms) {
    if (PyDict_Check(value.ptr())) {
        py::dict copy;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) copy[item.first] = scrub_with(item.second, forms);
        return copy;
    }
    return scrub_with(value, forms);
}

// A copy of a JSON-like value with its texts scrubbed, at any depth.
py::object scrub_deep_with(py::handle value, const Patterns& forms, int depth) {
    if (depth > 64) return py::reinterpret_borrow<py::object>(value);
    if (PyDict_Check(value.ptr())) {
        py::dict copy;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            copy[scrub_deep_with(item.first, forms, depth + 1)] = scrub_deep_with(item.second, forms, depth + 1);
        }
        return copy;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list copy;
        for (py::handle v : value) copy.append(scrub_deep_with(v, forms, depth + 1));
        if (PyTuple_Check(value.ptr())) return py::tuple(copy);
        return copy;
    }
    return scrub_with(value, forms);
}

}  // namespace

py::object scrub(py::handle text, py::handle secrets) { return scrub_with(text, patterns_of(secrets)); }

py::object scrub_deep(py::handle value, py::handle secrets) {
    Patterns forms = patterns_of(secrets);
    if (forms.empty()) return py::reinterpret_borrow<py::object>(value);
    return scrub_deep_with(value, forms, 0);
}

void scrub_exception(py::handle exc, py::handle secrets) {
    Patterns forms = patterns_of(secrets);
    if (forms.empty() || exc.is_none()) return;
    py::tuple args = exc.attr("args");
    py::list clean;
    for (py::handle a : args) clean.append(scrub_value(a, forms));
    exc.attr("args") = py::tuple(clean);
    py::object dict = py::getattr(exc, "__dict__", py::none());
    if (!dict.is_none()) {
        for (auto item : py::dict(dict)) {
            PyObject* v = item.second.ptr();
            if (PyUnicode_Check(v) || PyBytes_Check(v) || PyDict_Check(v)) {
                dict[item.first] = scrub_value(item.second, forms);
            }
        }
    }
}

void scrub_reply(py::handle reply, py::handle secrets) {
    Patterns forms = patterns_of(secrets);
    if (forms.empty()) return;
    // The body is read whole first (a streamed reply would not be read later).
    py::object content = py::getattr(reply, "content", py::none());
    if (PyBytes_Check(content.ptr())) reply.attr("_content") = scrub_with(content, forms);
    py::object reason = py::getattr(reply, "reason", py::none());
    if (PyUnicode_Check(reason.ptr())) reply.attr("reason") = scrub_with(reason, forms);
}

}  // namespace tc
