#include "base64.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>

namespace tc {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of each 12 bits, so a group of three bytes takes two look-ups.
struct Pairs {
    std::array<char, 2 * 4096> chars{};
    constexpr Pairs() {
        for (int v = 0; v < 4096; ++v) {
            chars[static_cast<size_t>(2 * v)] = kAlphabet[v >> 6];
            chars[static_cast<size_t>(2 * v + 1)] = kAlphabet[v & 63];
        }
    }
};
constexpr Pairs kPairs;

// Input bytes a piece of base64_twice takes: a multiple of 9 (whose first
// layer is a multiple of 3 bytes).
constexpr size_t kTwicePiece = 9 * 7282;

}  // namespace

void base64_append(std::string_view in, std::string& out) {
    const size_t at = out.size();
    out.resize(at + base64_length(in.size()));
    char* o = out.data() + at;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t whole = in.size() / 3 * 3;
    size_t i = 0;
    // six bytes at a time, read as one word (two bytes past them read too)
    for (; i + 8 <= in.size(); i += 6, o += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w = __builtin_bswap64(w) >> 16;
        std::memcpy(o, &kPairs.chars[2 * ((w >> 36) & 0xFFF)], 2);
        std::memcpy(o + 2, &kPairs.chars[2 * ((w >> 24) & 0xFFF)], 2);
        std::memcpy(o + 4, &kPairs.chars[2 * ((w >> 12) & 0xFFF)], 2);
        std::memcpy(o + 6, &kPairs.chars[2 * (w & 0xFFF)], 2);
    }
    for (; i < whole; i += 3, o += 4) {
        const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        std::memcpy(o, &kPairs.chars[2 * (v >> 12)], 2);
        std::memcpy(o + 2, &kPairs.chars[2 * (v & 0xFFF)], 2);
    }
    const size_t rest = in.size() - whole;
    if (rest == 0) return;
    const uint32_t v = (uint32_t{p[whole]} << 16) | (rest == 2 ? uint32_t{p[whole + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
}

void base64_twice(std::string_view in, const std::function<void(std::string_view)>& sink) {
    std::string inner, outer;
    inner.reserve(base64_length(kTwicePiece));
    outer.reserve(base64_length(base64_length(kTwicePiece)));
    for (size_t at = 0; at < in.size(); at += kTwicePiece) {
        inner.clear();
        outer.clear();
        base64_append(in.substr(at, kTwicePiece), inner);
        base64_append(inner, outer);
        sink(outer);
    }
}

void base64_twice_part(std::string_view in, size_t from, size_t n, std::string& out) {
    // the first layer of a few groups at a time, made on the stack
    constexpr size_t kGroups = 256;
    char inner[4 * 3 * kGroups];
    size_t at = from / 16 * 9;
    const size_t end = std::min(in.size(), at + (n + 15) / 16 * 9);
    while (at < end) {
        const size_t take = std::min(end - at, 9 * kGroups);
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
        std::string_view layer;
        {
            // (base64_append writes into a string: the stack's room is written as its groups are)
            size_t made = 0;
            const size_t whole = take / 3 * 3;
            for (size_t i = 0; i < whole; i += 3, made += 4) {
                const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
                std::memcpy(inner + made, &kPairs.chars[2 * (v >> 12)], 2);
                std::memcpy(inner + made + 2, &kPairs.chars[2 * (v & 0xFFF)], 2);
            }
            if (take > whole) {
                const size_t rest = take - whole;
                const uint32_t v = (uint32_t{p[whole]} << 16) | (rest == 2 ? uint32_t{p[whole + 1]} << 8 : 0);
                inner[made] = kAlphabet[v >> 18];
                inner[made + 1] = kAlphabet[(v >> 12) & 63];
                inner[made + 2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
                inner[made + 3] = '=';
                made += 4;
            }
            layer = std::string_view(inner, made);
        }
        base64_append(layer, out);
        at += take;
    }
}

}  // namespace tc
