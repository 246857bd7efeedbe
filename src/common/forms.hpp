// Requests that carry a login or a password form.
//
// requests follows redirects by itself, and on a 307 or 308 it sends the form
// again to wherever the Location points. A form holding a password or a token
// must never reach another host that way.
#pragma once

#include "gil.hpp"

namespace py = pybind11;

namespace tc {

// Hooks (the `hooks` argument of a requests call) that drop the Location of a
// 307 or 308 redirect to another origin (scheme, host or port), so requests
// does not follow it and the caller gets the redirect reply itself. `module`
// names the module the hook function belongs to.
py::dict form_redirect_hooks(const char* module);
// Whether a reply is a redirect (3xx) that was not followed.
bool is_redirect_reply(py::handle reply);

}  // namespace tc
