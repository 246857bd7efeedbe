// Walking JSON text in place, as the host's json module reads it (strict
// strings; the literals NaN, Infinity and -Infinity), without making its
// values: to find where a member's value lies, or to read a few plain values
// of a large text natively and hand the rest to json.loads.
#pragma once

#include <cstddef>
#include <string_view>

namespace tc {

// The position after the JSON whitespace (blank, tab, line feed, carriage
// return) from `pos` on.
size_t json_space(std::string_view t, size_t pos);
// Steps `pos` over the one JSON value that starts there (no whitespace
// before it); false when none starts there or it nests deeper than `depth`.
bool json_skip(std::string_view t, size_t& pos, int depth);
// A string at `pos` that holds no escape: its UTF-8 characters in `out` and
// `pos` after its closing quote; false, `pos` unchanged, for anything else.
bool json_bare_string(std::string_view t, size_t& pos, std::string_view& out);
// Where the value of the member `name` of the object that `t` holds lies:
// [begin, end), with `found` false when the object has no such member. False
// when `t` is not one object the walk reads whole, a key at its top holds an
// escape (it could spell `name`), or `name` is there twice.
bool json_member_span(std::string_view t, std::string_view name, size_t& begin, size_t& end, bool& found);

}  // namespace tc
