// Base64 of bytes in the standard alphabet with "=" padding: the text
// base64.b64encode gives (the only text of that encoding), made natively, and
// the reading of that text back (anything else is left to the host's decoder).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tc {

// The length of the Base64 of `n` bytes.
constexpr size_t base64_length(size_t n) { return (n + 2) / 3 * 4; }

// Appends the Base64 of `in` to `out`.
void base64_append(std::string_view in, std::string& out);

// The Base64 of the Base64 of `in`, handed to `sink` in pieces (each piece of
// the input a multiple of 9 bytes but the last, so that both layers end their
// pieces on whole groups): the whole text is never held.
void base64_twice(std::string_view in, const std::function<void(std::string_view)>& sink);

// Appends the bytes [from, from + n) of the Base64 of the Base64 of `in`
// (the text base64_twice hands on) to `out`, taking no memory but what
// `out` holds: `from` a multiple of 16 (the text of 9 bytes of `in`), `n`
// one too or reaching the text's end (base64_length(base64_length(in.size()))).
// Any thread may make any part of the text.
void base64_twice_part(std::string_view in, size_t from, size_t n, std::string& out);

// The value of a Base64 character, or -1 for any other.
inline int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// One layer of Base64 as it is written (four characters to three bytes, "="
// padding the last group only), fed a group at a time; false at the first
// group that is not so.
struct Base64Layer {
    bool ended = false;
    template <typename Out>
    bool group(const unsigned char* q, Out&& out) {
        if (ended) return false;
        int v[4];
        int pad = q[3] == '=' ? (q[2] == '=' ? 2 : 1) : 0;
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = base64_value(q[k]);
            if (v[k] < 0) return false;
        }
        if (pad == 2 && q[2] != '=') return false;
        const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (pad < 2 ? unsigned(v[2]) << 6 : 0u) |
                              (pad < 1 ? unsigned(v[3]) : 0u);
        out(static_cast<char>(bits >> 16));
        if (pad < 2) out(static_cast<char>((bits >> 8) & 0xFF));
        if (pad < 1) out(static_cast<char>(bits & 0xFF));
        ended = pad > 0;
        return true;
    }
};

// Undoes two layers of Base64 in one pass,
// handing each byte under them to `out`; false when either layer is not
// Base64 as the writer writes it. No whole inner layer is made.
template <typename Out>
bool unwrap_twice(std::string_view outer, Out&& out) {
    if (outer.size() % 4 != 0 || outer.empty()) return false;
    Base64Layer first, second;
    unsigned char pending[4];
    int held = 0;
    bool inner_ok = true;
    const auto* q = reinterpret_cast<const unsigned char*>(outer.data());
    for (size_t at = 0; at < outer.size(); at += 4) {
        const bool ok = first.group(q + at, [&](char c) {
            pending[held++] = static_cast<unsigned char>(c);
            if (held == 4) {
                held = 0;
                inner_ok = inner_ok && second.group(pending, out);
            }
        });
        if (!ok || !inner_ok) return false;
    }
    return held == 0;
}

}  // namespace tc
