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

// A regular-expression text that matches `text` (ASCII) literally.
std::string literal(const std::string& text) {
    std::string out;
    for (char ch : text) {
        bool plain = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
        out += plain ? std::string(1, ch) : regex_escape(static_cast<unsigned char>(ch), 'x');
    }
    return out;
}

// The alternatives one character of a secret may be echoed as: itself,
// percent-encoded (its UTF-8 bytes, hex in either case; "+" for a blank),
// JSON-escaped (a unicode escape, or the short escapes of quote, backslash,
// slash and control characters), HTML-escaped (the named references of the
// markup characters, or a numeric reference in decimal or hex) and as a
// Python repr writes it (an escaped quote, "\\xhh", "\\Uhhhhhhhh"). `bytes`: for a
// pattern over bytes, where a character that is no ASCII stands as its UTF-8
// bytes.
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
    // HTML-escaped: named references (either case) and numeric ones
    switch (c) {
        case '<': add(literal("&lt;") + "|" + literal("&LT;")); break;
        case '>': add(literal("&gt;") + "|" + literal("&GT;")); break;
        case '&': add(literal("&amp;") + "|" + literal("&AMP;")); break;
        case '"': add(literal("&quot;") + "|" + literal("&QUOT;")); break;
        case '\'': add(literal("&apos;")); break;
        default: break;
    }
    add(literal("&#") + "0*" + std::to_string(static_cast<unsigned>(c)) + literal(";"));
    {
        int digits = 1;
        while (digits < 8 && (static_cast<unsigned>(c) >> (4 * digits)) != 0) ++digits;
        add(literal("&#") + "[xX]0*" + hex_any_case(static_cast<unsigned>(c), digits) + literal(";"));
    }
    // as a Python repr writes it
    if (c == '\'') add("\\\\'");
    if (c < 0x100) add("\\\\x" + hex_any_case(static_cast<unsigned>(c), 2));
    if (c >= 0x10000) add("\\\\U" + hex_any_case(static_cast<unsigned>(c), 8));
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

bool is_container(PyObject* v) { return PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v); }

// A copy of a JSON-like value with its texts scrubbed, at any depth: the walk
// keeps its own stack, so no nesting is too deep for it. A container that
// holds itself (no JSON value does) is kept as it is where it recurs.
py::object scrub_deep_with(py::handle value, const Patterns& forms) {
    if (!is_container(value.ptr())) return scrub_with(value, forms);
    struct Frame {
        py::object source;
        py::list members;  // in order; a dictionary's as key, value, key, value, ...
        size_t next = 0;
        py::list done;
    };
    std::vector<Frame> stack;
    auto open = [&stack](py::handle container) {
        Frame frame;
        frame.source = py::reinterpret_borrow<py::object>(container);
        if (PyDict_Check(container.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(container)) {
                frame.members.append(item.first);
                frame.members.append(item.second);
            }
        } else {
            for (py::handle member : container) frame.members.append(member);
        }
        stack.push_back(std::move(frame));
    };
    auto on_stack = [&stack](PyObject* v) {
        for (const Frame& f : stack) {
            if (f.source.ptr() == v) return true;
        }
        return false;
    };
    open(value);
    while (true) {
        size_t top = stack.size() - 1;
        if (stack[top].next < stack[top].members.size()) {
            py::object member = stack[top].members[stack[top].next++];
            if (is_container(member.ptr()) && !on_stack(member.ptr())) {
                open(member);
            } else {
                stack[top].done.append(is_container(member.ptr()) ? member : scrub_with(member, forms));
            }
            continue;
        }
        Frame frame = std::move(stack.back());
        stack.pop_back();
        py::object built;
        if (PyDict_Check(frame.source.ptr())) {
            py::dict copy;
            for (size_t i = 0; i + 1 < frame.done.size(); i += 2) copy[frame.done[i]] = frame.done[i + 1];
            built = copy;
        } else if (PyTuple_Check(frame.source.ptr())) {
            built = py::tuple(frame.done);
        } else {
            built = frame.done;
        }
        if (stack.empty()) return built;
        stack.back().done.append(built);
    }
}

void scrub_one_exception(py::handle exc, const Patterns& forms) {
    py::tuple args = exc.attr("args");
    py::list clean;
    for (py::handle a : args) clean.append(scrub_deep_with(a, forms));
    exc.attr("args") = py::tuple(clean);
    py::object dict = py::getattr(exc, "__dict__", py::none());
    if (dict.is_none()) return;
    for (auto item : py::dict(dict)) {
        PyObject* v = item.second.ptr();
        if (PyUnicode_Check(v) || PyBytes_Check(v) || is_container(v)) {
            dict[item.first] = scrub_deep_with(item.second, forms);
        }
    }
}

// The text a reader of `data` sees in `encoding`, or an empty handle when it
// does not decode (an incomplete sequence at the end, where a body was cut,
// is left out).
py::object decoded(py::handle data, py::handle encoding) {
    try {
        py::object decoder = lookup("codecs", "getincrementaldecoder")(encoding)();
        return decoder.attr("decode")(data, false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError) && !e.matches(PyExc_LookupError)) throw;
    }
    return py::object();
}

// The body of a reply as its reader sees it, scrubbed, when one of the ways
// it may be read shows a secret: as the JSON reader guesses it (UTF-16 and
// UTF-32 found by their zero bytes), in the charset the reply declares, as
// UTF-8, as the charset detection guesses it. An empty handle when none does.
py::object scrubbed_reading(py::handle reply, py::bytes body, const Patterns& forms) {
    py::list encodings;
    py::object guessed = lookup("requests.utils", "guess_json_utf")(body);
    if (!guessed.is_none()) encodings.append(guessed);
    py::object declared = py::getattr(reply, "encoding", py::none());
    if (!declared.is_none()) encodings.append(declared);
    encodings.append(py::str("utf-8"));
    auto try_reading = [&](py::handle encoding) -> py::object {
        py::object text = decoded(body, encoding);
        if (!text) return py::object();
        py::object clean = scrub_with(text, forms);
        if (clean.equal(text)) return py::object();
        return clean;
    };
    for (py::handle encoding : encodings) {
        if (py::object clean = try_reading(encoding)) return clean;
    }
    py::object detected = py::getattr(reply, "apparent_encoding", py::none());
    if (!detected.is_none()) return try_reading(detected);
    return py::object();
}

}  // namespace

py::object scrub(py::handle text, py::handle secrets) { return scrub_with(text, patterns_of(secrets)); }

py::object scrub_deep(py::handle value, py::handle secrets) {
    Patterns forms = patterns_of(secrets);
    if (forms.empty()) return py::reinterpret_borrow<py::object>(value);
    return scrub_deep_with(value, forms);
}

void scrub_exception(py::handle exc, py::handle secrets) {
    Patterns forms = patterns_of(secrets);
    if (forms.empty() || exc.is_none()) return;
    // the whole chain: what a traceback shows of the causes and contexts too
    std::vector<PyObject*> seen;
    std::vector<py::object> todo{py::reinterpret_borrow<py::object>(exc)};
    while (!todo.empty()) {
        py::object e = std::move(todo.back());
        todo.pop_back();
        if (e.is_none() || std::find(seen.begin(), seen.end(), e.ptr()) != seen.end()) continue;
        seen.push_back(e.ptr());
        scrub_one_exception(e, forms);
        for (const char* link : {"__cause__", "__context__"}) todo.push_back(py::getattr(e, link, py::none()));
    }
}

void scrub_reply(py::handle reply, py::handle secrets) {
    Patterns forms = patterns_of(secrets);
    if (forms.empty()) return;
    // The body is read whole first (a streamed reply would not be read later).
    py::object content = py::getattr(reply, "content", py::none());
    if (PyBytes_Check(content.ptr()) && PyBytes_GET_SIZE(content.ptr()) > 0) {
        py::object clean = scrubbed_reading(reply, py::reinterpret_borrow<py::bytes>(content), forms);
        if (clean) {
            // what the reader will see, as the reply's whole body
            reply.attr("_content") = clean.attr("encode")("utf-8");
            reply.attr("encoding") = py::str("utf-8");
        } else {
            reply.attr("_content") = scrub_with(content, forms);
        }
    }
    py::object reason = py::getattr(reply, "reason", py::none());
    if (PyUnicode_Check(reason.ptr())) reply.attr("reason") = scrub_with(reason, forms);
}

namespace {

constexpr size_t kRememberedSecrets = 16;

py::object package() { return module("tarvenacore"); }

}  // namespace

void remember_secret(py::handle secret) {
    if (!secret || !PyUnicode_Check(secret.ptr()) || PyUnicode_GET_LENGTH(secret.ptr()) == 0) return;
    py::object pkg = package();
    py::list kept = py::getattr(pkg, "_remembered_secrets", py::list());
    py::list now;
    for (py::handle s : kept) {
        if (!s.equal(secret)) now.append(s);
    }
    now.append(secret);
    while (now.size() > kRememberedSecrets) now.attr("pop")(0);
    pkg.attr("_remembered_secrets") = now;
    pkg.attr("_remembered_pattern") = py::none();
}

bool secrets_remembered() {
    py::object kept = py::getattr(package(), "_remembered_secrets", py::none());
    return !kept.is_none() && py::len(kept) > 0;
}

py::object scrub_remembered(py::handle text) {
    py::object pkg = package();
    py::object pattern = py::getattr(pkg, "_remembered_pattern", py::none());
    if (pattern.is_none()) {
        py::object kept = py::getattr(pkg, "_remembered_secrets", py::none());
        if (kept.is_none() || py::len(kept) == 0) return py::reinterpret_borrow<py::object>(text);
        pattern = patterns_of(kept).text;
        pkg.attr("_remembered_pattern") = pattern;
    }
    if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    return pattern.attr("sub")(py::str(kScrubbed), text);
}

}  // namespace tc
