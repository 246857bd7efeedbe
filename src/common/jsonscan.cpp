/*
 * Walks JSON text by position, without building values. json_skip picks a walker by the first
 * character, and it and skip_container call each other for nested values, spending one level of
 * depth per bracket. The walkers advance a local position and write it back to `pos` only on
 * success, so a failed step leaves the caller where it was. json_member_span uses these pieces to
 * walk a whole object and note where one member's value lies.
 */
#include "jsonscan.hpp"

#include <cstring>

namespace tc {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Matches a prefix only: "nullx" passes as "null" and leaves `pos` on the x, for the caller to
// refuse. `pos` may equal the size of `t` but not exceed it, as compare throws std::out_of_range
// beyond the end.
bool literal(std::string_view t, size_t& pos, std::string_view word) {
    if (t.compare(pos, word.size(), word) != 0) return false;
    pos += word.size();
    return true;
}

// A string at `pos`, escapes checked as the strict decoder checks them.
bool skip_string(std::string_view t, size_t& pos) {
    if (pos >= t.size() || t[pos] != '"') return false;
    size_t at = pos + 1;
    while (at < t.size()) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and don't fall under the
        // control character test.
        const auto c = static_cast<unsigned char>(t[at]);
        if (c == '"') {
            pos = at + 1;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            ++at;
            continue;
        }
        if (++at >= t.size()) return false;
        const char e = t[at];
        if (e == 'u') {
            // `at` is on the u here, so the four digits end at at + 4 and the step of 5 lands just
            // after them.
            if (at + 4 >= t.size()) return false;
            for (size_t k = 1; k <= 4; ++k) {
                if (!is_hex(t[at + k])) return false;
            }
            at += 5;
        } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
            // strchr also finds the zero that ends its list, hence the extra test that keeps a NUL
            // after the backslash out of this branch.
            ++at;
        } else {
            return false;
        }
    }
    return false;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, or -Infinity
bool skip_number(std::string_view t, size_t& pos) {
    size_t at = pos;
    if (at < t.size() && t[at] == '-') {
        ++at;
        if (literal(t, at, "Infinity")) {
            pos = at;
            return true;
        }
    }
    if (at >= t.size() || !is_digit(t[at])) return false;
    if (t[at] == '0') {
        ++at;
    } else {
        while (at < t.size() && is_digit(t[at])) ++at;
    }
    // A point or exponent without digits is left unread, not refused: "1." succeeds with `pos` on
    // the point, as "01" does with `pos` on the 1. In a container the leftover character then
    // fails the test for a comma or closing bracket.
    if (at + 1 < t.size() && t[at] == '.' && is_digit(t[at + 1])) {
        at += 2;
        while (at < t.size() && is_digit(t[at])) ++at;
    }
    if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
        size_t e = at + 1;
        if (e < t.size() && (t[e] == '+' || t[e] == '-')) ++e;
        if (e < t.size() && is_digit(t[e])) {
            while (e < t.size() && is_digit(t[e])) ++e;
            at = e;
        }
    }
    pos = at;
    return true;
}

// The members or items of an object or array at `pos` (its opening bracket).
bool skip_container(std::string_view t, size_t& pos, int depth) {
    const bool object = t[pos] == '{';
    const char close = object ? '}' : ']';
    size_t at = json_space(t, pos + 1);
    if (at < t.size() && t[at] == close) {
        pos = at + 1;
        return true;
    }
    while (true) {
        if (object) {
            if (!skip_string(t, at)) return false;
            at = json_space(t, at);
            if (at >= t.size() || t[at] != ':') return false;
            at = json_space(t, at + 1);
        }
        // With depth 1, [1] passes but [[1]] does not, as the inner bracket meets depth 0. A
        // trailing comma as in [1,] fails here too, because no value starts with a closing
        // bracket.
        if (!json_skip(t, at, depth - 1)) return false;
        at = json_space(t, at);
        if (at >= t.size()) return false;
        if (t[at] == close) {
            pos = at + 1;
            return true;
        }
        if (t[at] != ',') return false;
        at = json_space(t, at + 1);
    }
}

}  // namespace

size_t json_space(std::string_view t, size_t pos) {
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t' || t[pos] == '\n' || t[pos] == '\r')) ++pos;
    return pos;
}

bool json_skip(std::string_view t, size_t& pos, int depth) {
    if (pos >= t.size()) return false;
    switch (t[pos]) {
        case '"':
            return skip_string(t, pos);
        case '{':
        case '[':
            return depth > 0 && skip_container(t, pos, depth);
        case 't':
            return literal(t, pos, "true");
        case 'f':
            return literal(t, pos, "false");
        case 'n':
            return literal(t, pos, "null");
        case 'N':
            return literal(t, pos, "NaN");
        case 'I':
            return literal(t, pos, "Infinity");
        default:
            return skip_number(t, pos);
    }
}

bool json_bare_string(std::string_view t, size_t& pos, std::string_view& out) {
    if (pos >= t.size() || t[pos] != '"') return false;
    size_t at = pos + 1;
    while (at < t.size()) {
        const auto c = static_cast<unsigned char>(t[at]);
        if (c == '"') {
            // A view into `t`, not a copy: it holds only as long as the text behind `t` does.
            out = t.substr(pos + 1, at - pos - 1);
            pos = at + 1;
            return true;
        }
        if (c < 0x20 || c == '\\') return false;
        ++at;
    }
    return false;
}

bool json_member_span(std::string_view t, std::string_view name, size_t& begin, size_t& end, bool& found) {
    found = false;
    size_t at = json_space(t, 0);
    if (at >= t.size() || t[at] != '{') return false;
    at = json_space(t, at + 1);
    if (at < t.size() && t[at] == '}') return json_space(t, at + 1) == t.size();
    while (true) {
        std::string_view key;
        if (!json_bare_string(t, at, key)) return false;
        at = json_space(t, at);
        if (at >= t.size() || t[at] != ':') return false;
        at = json_space(t, at + 1);
        const size_t start = at;
        // (the host's decoder nests as deep as its recursion allows: deeper
        // values are left to it)
        if (!json_skip(t, at, 200)) return false;
        // For {"a": 12} and the name a, `begin` is 6 and `end` 8, without surrounding whitespace.
        // The walk continues after a match to check the rest and catch a repeat, so `found` may be
        // true when the result is false: test the result first.
        if (key == name) {
            if (found) return false;
            found = true;
            begin = start;
            end = at;
        }
        at = json_space(t, at);
        if (at >= t.size()) return false;
        if (t[at] == '}') return json_space(t, at + 1) == t.size();
        if (t[at] != ',') return false;
        at = json_space(t, at + 1);
    }
}

}  // namespace tc
