#include "scrub.hpp"

#include "errors.hpp"
#include "runtime.hpp"
#include "text.hpp"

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
// markup characters, or a numeric reference in decimal or hex), as a Python
// repr writes it (an escaped quote, "\\xhh", "\\Uhhhhhhhh"), percent-encoded
// twice, and its UTF-8 bytes read as Latin-1 or as a repr of bytes shows
// them. `bytes`: for a pattern over bytes, where a character that is no ASCII
// stands as its UTF-8 bytes.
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
    // percent-encoded, also once more (an address quoted inside another one's query)
    std::string pct, pct_twice;
    for (int i = 0; i < n; ++i) {
        pct += "%" + hex_any_case(b[i], 2);
        pct_twice += "%25" + hex_any_case(b[i], 2);
    }
    add(pct);
    add(pct_twice);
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
    // its UTF-8 bytes read as Latin-1 (as the HTTP client reads a status line
    // or a header), each byte as that character or as a repr escapes it (the
    // repr of those bytes, or of that reading)
    if (c >= 0x80) {
        std::string misread;
        for (int i = 0; i < n; ++i) {
            misread += "(?:" + regex_escape(b[i], 'x') + "|\\\\x" + hex_any_case(b[i], 2) + ")";
        }
        add(misread);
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

bool word_char(char32_t c) { return c == '_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }

// Where a run of base64 may break its line (MIME and PEM wrap theirs): a line
// end as it stands, or escaped as a repr or JSON text shows it.
constexpr const char* kBase64Break = "(?:\\r?\\n|\\\\r\\\\n|\\\\n)?";

// Regular-expression text for the base64 forms of `secret` (its UTF-8
// bytes) wherever it stands in a longer encoded run: for each of the three
// alignments, the characters that only the secret's bits make up, in the
// standard and the URL-safe alphabet, a line break allowed between any two.
std::string base64_forms(py::handle secret) {
    py::object b64 = lookup("base64", "b64encode");
    py::bytes data = secret.attr("encode")("utf-8", "surrogatepass");
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
    std::string alt;
    for (size_t k = 0; k < 3; ++k) {
        py::bytes padded = py::bytes(std::string(k, '\0')) + data;
        std::string enc = py::cast<std::string>(py::bytes(b64(padded)));
        size_t from = (8 * k + 5) / 6, to = 8 * (k + n) / 6;
        std::string middle = enc.substr(from, to - from);
        std::string url_safe = middle;
        std::replace(url_safe.begin(), url_safe.end(), '+', '-');
        std::replace(url_safe.begin(), url_safe.end(), '/', '_');
        for (const std::string& form : {middle, url_safe}) {
            std::string pattern;
            for (size_t i = 0; i < form.size(); ++i) {
                if (i > 0) pattern += kBase64Break;
                pattern += literal(form.substr(i, 1));
            }
            if (alt.find(pattern) != std::string::npos) continue;
            alt += (alt.empty() ? "" : "|") + pattern;
        }
    }
    return alt;
}

Patterns patterns_of(py::handle secrets) {
    Patterns out;
    if (!secrets || secrets.is_none()) return out;
    std::vector<std::pair<Py_ssize_t, std::pair<std::string, std::string>>> each;
    // A secret with blanks or line breaks around it (a token pasted with its
    // line end) is often echoed without them: both are cut.
    py::list texts;
    for (py::handle s : secrets) {
        if (s.is_none() || !PyUnicode_Check(s.ptr()) || tc::chars(s).length == 0) continue;
        texts.append(s);
        py::object bare = s.attr("strip")();
        if (py::len(bare) > 0 && !bare.equal(s)) texts.append(bare);
    }
    for (py::handle s : texts) {
        Py_ssize_t len = tc::chars(s).length;
        int kind = tc::chars(s).kind;
        const void* data = tc::chars(s).data;
        std::string text_pattern, bytes_pattern;
        for (Py_ssize_t i = 0; i < len; ++i) {
            char32_t c = PyUnicode_READ(kind, data, i);
            text_pattern += char_pattern(c, false);
            bytes_pattern += char_pattern(c, true);
        }
        if (len < kShortSecret) {
            // too short to be told from a part of a longer word or number
            // ("7" in "127.0.0.1"): cut only where it stands alone
            if (word_char(PyUnicode_READ(kind, data, 0))) {
                text_pattern = "(?<!\\w)" + text_pattern;
                bytes_pattern = "(?<!\\w)" + bytes_pattern;
            }
            if (word_char(PyUnicode_READ(kind, data, len - 1))) {
                text_pattern += "(?!\\w)";
                bytes_pattern += "(?!\\w)";
            }
        } else {
            std::string encoded = base64_forms(s);
            text_pattern = "(?:" + text_pattern + ")|" + encoded;
            bytes_pattern = "(?:" + bytes_pattern + ")|" + encoded;
        }
        each.push_back({len, {"(?:" + text_pattern + ")", "(?:" + bytes_pattern + ")"}});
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

// Character references as the host's html.unescape finds them (named ones of
// any kind, with or without their semicolon; decimal and hex ones).
constexpr const char* kCharRef = "&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[^\\t\\n\\f <&#;]{1,32};?)";

// `text` with every secret that shows in the reading of it a reader sees cut:
// its character references read as html.unescape reads them, and its NUL
// characters left out (a terminal shows none: UTF-16 or UTF-32 read in a
// one-byte charset shows its text between them). What is cut is the part of
// `text` the secret was read from; the rest stays as it was.
py::object scrub_reading(py::object text, const Patterns& forms) {
    Py_ssize_t length = tc::chars(text).length;
    int kind = tc::chars(text).kind;
    const void* data = tc::chars(text).data;
    // the text without its NULs, and where each of its characters stands in `text`
    std::u32string shown;
    std::vector<Py_ssize_t> shown_at;
    for (Py_ssize_t i = 0; i < length; ++i) {
        char32_t c = PyUnicode_READ(kind, data, i);
        if (c == 0) continue;
        shown.push_back(c);
        shown_at.push_back(i);
    }
    auto make_text = [](const std::u32string& chars) {
        PyObject* made = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(),
                                                   static_cast<Py_ssize_t>(chars.size()));
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    };
    py::object shown_text = make_text(shown);
    // the reading whole first: most texts show no secret in it, and are done
    // without following each reference (a peer may send megabytes of them)
    py::object unescape = lookup("html", "unescape");
    py::object whole_reading = unescape(shown_text);
    if (whole_reading.equal(text) || forms.text.attr("search")(whole_reading).is_none()) return text;
    // its references read, and for each character of the reading the span of `text` it comes from
    auto span_of = [&](size_t from, size_t to) {  // characters [from, to) of `shown`
        return std::pair<Py_ssize_t, Py_ssize_t>{shown_at[from], shown_at[to - 1] + 1};
    };
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> source;
    std::u32string reading;
    size_t at = 0;
    auto plain_up_to = [&](size_t end) {
        for (size_t i = at; i < end; ++i) {
            reading.push_back(shown[i]);
            source.push_back(span_of(i, i + 1));
        }
    };
    for (py::handle m : lookup("re", "compile")(py::str(kCharRef)).attr("finditer")(shown_text)) {
        size_t start = m.attr("start")().cast<size_t>(), end = m.attr("end")().cast<size_t>();
        plain_up_to(start);
        py::str read = unescape(m.attr("group")(0));
        int read_kind = tc::chars(read).kind;
        const void* read_data = tc::chars(read).data;
        size_t read_length = static_cast<size_t>(tc::chars(read).length);
        // what the reference leaves as it was (all of a text that is none, the
        // rest of a name read by its longest known start) keeps its own places
        size_t same = 0;
        while (same < read_length && same < end - start &&
               PyUnicode_READ(read_kind, read_data, read_length - 1 - same) == shown[end - 1 - same]) {
            ++same;
        }
        size_t prefix = read_length - same;  // what the reference itself was read as
        for (size_t i = 0; i < read_length; ++i) {
            reading.push_back(PyUnicode_READ(read_kind, read_data, i));
            if (i >= prefix) {
                size_t kept = end - (read_length - i);
                source.push_back(span_of(kept, kept + 1));
            } else {
                source.push_back(span_of(start, end - same > start ? end - same : end));
            }
        }
        at = end;
    }
    plain_up_to(shown.size());
    py::object read_text = make_text(reading);
    if (read_text.equal(text)) return text;  // read as it stands
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> cuts;
    for (py::handle m : forms.text.attr("finditer")(read_text)) {
        Py_ssize_t start = m.attr("start")().cast<Py_ssize_t>(), end = m.attr("end")().cast<Py_ssize_t>();
        if (end <= start) continue;
        Py_ssize_t from = source[static_cast<size_t>(start)].first, to = source[static_cast<size_t>(end - 1)].second;
        if (!cuts.empty() && from <= cuts.back().second) {
            cuts.back().second = std::max(cuts.back().second, to);
        } else {
            cuts.push_back({from, to});
        }
    }
    if (cuts.empty()) return text;
    py::list out;
    Py_ssize_t kept = 0;
    for (const auto& cut : cuts) {
        out.append(text[py::slice(kept, cut.first, 1)]);
        out.append(py::str(kScrubbed));
        kept = cut.second;
    }
    out.append(text[py::slice(kept, length, 1)]);
    return py::str("").attr("join")(out);
}

py::object scrub_with(py::handle text, const Patterns& patterns) {
    bool is_text = PyUnicode_Check(text.ptr()), is_bytes = PyBytes_Check(text.ptr());
    if ((!is_text && !is_bytes) || patterns.empty()) return py::reinterpret_borrow<py::object>(text);
    if (is_bytes) return patterns.bytes.attr("sub")(py::bytes(kScrubbed), text);
    py::object out = patterns.text.attr("sub")(py::str(kScrubbed), text);
    Py_ssize_t length = tc::chars(out).length;
    for (Py_UCS4 mark : {Py_UCS4('&'), Py_UCS4(0)}) {
        Py_ssize_t found = PyUnicode_FindChar(out.ptr(), mark, 0, length, 1);
        if (found == -2) throw py::error_already_set();
        if (found >= 0) return scrub_reading(out, patterns);
    }
    return out;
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

// The text a reader of `data` sees in `encoding`: what does not decode
// replaced, as the HTTP client's reader replaces it (an incomplete sequence
// at the end, where a body was cut, is left out); an empty handle when there
// is no such encoding.
py::object decoded(py::handle data, py::handle encoding) {
    try {
        py::object decoder = lookup("codecs", "getincrementaldecoder")(encoding)("replace");
        return decoder.attr("decode")(data, false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError) && !e.matches(PyExc_LookupError)) throw;
    }
    return py::object();
}

// What the host's charset detection (requests' apparent encoding) makes of
// `body`: None when it cannot tell, UTF-8 without a detector.
py::object detected_encoding(py::handle body) {
    py::object chardet = lookup("requests.compat", "chardet");
    if (chardet.is_none()) return py::str("utf-8");
    return chardet.attr("detect")(body)[py::str("encoding")];
}

// The body as its reader sees it, scrubbed, when one of the ways it may be
// read shows a secret: as the JSON reader guesses it (UTF-16 and UTF-32 found
// by their zero bytes), in the charset the reply declares (`declared`, or
// None), as UTF-8, as the charset detection guesses it. An empty handle when
// none does.
py::object scrubbed_reading(py::bytes body, py::handle declared, const Patterns& forms) {
    py::list encodings;
    py::object guessed = lookup("requests.utils", "guess_json_utf")(body);
    if (!guessed.is_none()) encodings.append(guessed);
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
    py::object detected = detected_encoding(body);
    if (!detected.is_none()) return try_reading(detected);
    return py::object();
}

// A header name or value scrubbed; the host reads header bytes as Latin-1,
// so a value that reads as UTF-8 is also scrubbed in that reading (and
// becomes that reading when it showed a secret).
py::object scrub_field(py::handle field, const Patterns& forms) {
    if (!PyUnicode_Check(field.ptr())) return py::reinterpret_borrow<py::object>(field);
    py::object clean = scrub_with(field, forms);
    if (!clean.equal(field) || tc::chars(field).ascii) return clean;
    try {
        py::object reading = field.attr("encode")("latin-1").attr("decode")("utf-8");
        py::object read_clean = scrub_with(reading, forms);
        if (!read_clean.equal(reading)) return read_clean;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
    }
    return clean;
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
        py::object clean = scrubbed_reading(py::reinterpret_borrow<py::bytes>(content),
                                            py::getattr(reply, "encoding", py::none()), forms);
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

void scrub_headers(py::handle reply, py::handle secrets, const std::function<void()>& between) {
    Patterns forms = patterns_of(secrets);
    if (forms.empty()) return;
    py::object headers = py::getattr(reply, "headers", py::none());
    if (headers.is_none()) return;
    py::list clean;
    bool changed = false;
    for (py::handle item : py::list(headers.attr("items")())) {
        if (between) between();
        py::object name = item[py::int_(0)], value = item[py::int_(1)];
        py::object clean_name = scrub_field(name, forms), clean_value = scrub_field(value, forms);
        changed = changed || !clean_name.equal(name) || !clean_value.equal(value);
        clean.append(py::make_tuple(clean_name, clean_value));
    }
    if (changed) reply.attr("headers") = lookup("requests.structures", "CaseInsensitiveDict")(clean);
}

py::object scrub_body(py::handle body, py::handle declared, py::handle secrets) {
    Patterns forms = patterns_of(secrets);
    if (forms.empty() || !PyBytes_Check(body.ptr()) || PyBytes_GET_SIZE(body.ptr()) == 0) {
        return py::reinterpret_borrow<py::object>(body);
    }
    py::object clean = scrubbed_reading(py::reinterpret_borrow<py::bytes>(body), declared, forms);
    if (clean) return clean.attr("encode")("utf-8");
    return scrub_with(body, forms);
}

namespace {

constexpr size_t kRememberedSecrets = 16;

py::object package() { return module("tarvenacore"); }

}  // namespace

void scrub_records_when_made() {
    if (!py::hasattr(package(), "_records_scrubbed_when_made")) {
        // the log channels' module puts the factory in as it loads
        py::module_::import("tarvenacore.journaldesk");
        return;
    }
    // A factory put in after ours that makes its records itself (a record
    // class, which cannot hand the making on to ours) would make records no
    // one scrubs: ours goes in front of it again and has it make them.
    py::object logging = module("logging");
    py::object current = logging.attr("getLogRecordFactory")();
    if (!PyType_Check(current.ptr())) return;
    package().attr("_found_record_factory") = current;
    logging.attr("setLogRecordFactory")(lookup("tarvenacore.journaldesk", "_make_scrubbed_record"));
}

void remember_secret(py::handle secret) {
    if (!secret || !PyUnicode_Check(secret.ptr()) || tc::chars(secret).length == 0) return;
    scrub_records_when_made();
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
    Patterns forms;
    forms.text = pattern;
    return scrub_with(text, forms);
}

namespace {

// The state below is kept on the package, shared by every module (each holds
// its own copy of this code): the secrets of the calls in progress, one entry
// per call that named it; and the holders of HoldDebugRecords with what they
// found, [count, level found, whether raised], touched only under the GIL and
// without running Python code in between.
py::list shared_list(const char* name, std::initializer_list<long> initial) {
    py::object pkg = package();
    py::object kept = py::getattr(pkg, name, py::none());
    if (kept.is_none()) {
        py::list made;
        for (long v : initial) made.append(py::int_(v));
        pkg.attr(name) = made;
        return made;
    }
    return py::reinterpret_borrow<py::list>(kept);
}

py::list in_use() { return shared_list("_secrets_in_use", {}); }
py::list debug_holds() { return shared_list("_debug_holds", {0, 0, 0}); }

constexpr long kDebugLevel = 10;  // logging.DEBUG

void clear_logger_caches(py::handle manager) {
    PyObject* r = PyObject_CallMethod(manager.ptr(), "_clear_cache", nullptr);
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
}

}  // namespace

SecretsInUse::SecretsInUse(py::handle secrets) {
    if (!secrets || secrets.is_none()) return;
    scrub_records_when_made();
    for (py::handle s : secrets) {
        if (!PyUnicode_Check(s.ptr()) || tc::chars(s).length == 0) continue;
        mine_.append(s);
    }
    py::list all = in_use();
    for (py::handle s : mine_) all.append(s);
}

SecretsInUse::~SecretsInUse() {
    // renewed credentials hold one until they go, which may be the
    // interpreter's last collection: the shared list goes with the package
    if (interpreter_finalizing()) return;
    cleanup_python([&] {
        try {
            py::list all = in_use();
            for (py::handle s : mine_) {
                // one entry of this call's: the same text may be in use by another
                for (Py_ssize_t i = PyList_GET_SIZE(all.ptr()) - 1; i >= 0; --i) {
                    if (PyList_GET_ITEM(all.ptr(), i) == s.ptr()) {
                        PySequence_DelItem(all.ptr(), i);
                        break;
                    }
                }
            }
        } catch (py::error_already_set&) {
        }
        PyErr_Clear();
    });
}

py::list secrets_in_use() { return py::list(in_use()); }

HoldDebugRecords::HoldDebugRecords() {
    manager_ = lookup("logging", "root").attr("manager");
    py::list holds = debug_holds();
    long depth = holds[0].cast<long>();
    if (depth == 0) {
        long found = manager_.attr("disable").cast<long>();
        bool raise_it = found < kDebugLevel;
        if (raise_it) manager_.attr("disable") = py::int_(kDebugLevel);
        holds[1] = py::int_(found);
        holds[2] = py::int_(raise_it ? 1 : 0);
    }
    holds[0] = py::int_(depth + 1);
    holds_ = holds;
    // nothing may fail from here on: the destructor must undo the count
    clear_logger_caches(manager_);
}

HoldDebugRecords::~HoldDebugRecords() {
    cleanup_python([&] {
        try {
            long depth = holds_[0].cast<long>() - 1;
            holds_[0] = py::int_(depth);
            if (depth == 0 && holds_[2].cast<long>() != 0) {
                holds_[2] = py::int_(0);
                // put back unless someone changed the switch meanwhile
                if (manager_.attr("disable").cast<long>() == kDebugLevel) manager_.attr("disable") = holds_[1];
                clear_logger_caches(manager_);
            }
        } catch (py::error_already_set&) {
        }
        PyErr_Clear();
    });
}

}  // namespace tc
