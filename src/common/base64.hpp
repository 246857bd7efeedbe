// Base64 of bytes in the standard alphabet with "=" padding: the text
// base64.b64encode gives (the only text of that encoding), made natively.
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

}  // namespace tc
