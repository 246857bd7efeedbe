// What each step parameter holds, as far as credentials go, and the step as
// a file or an activity entry carries it.
//
// A value is cleared because of what its parameter is, never because of what
// a text looks like. Every parameter of every step kind has a row (a test
// walks the step model's own list of parameters): column names, sort keys,
// formulas, filters, code, patterns, values and paths are data or programs
// and are written exactly as they are.
#pragma once

#include "gil.hpp"

namespace py = pybind11;

namespace tc {

enum class ParamRole {
    AsIs,        // written exactly as it is
    Connection,  // a connection configuration: its own copy_secure (each field by its role)
    Secret,      // a credential: cleared
    Address,     // the address of a service or an object store: the credentials in it cleared
    Settings,    // settings handed to other code: keys that name a credential and the credentials in texts
    Text,        // a text (or a list of texts): only the credentials it holds by its structure cleared
    Snippet,     // a snippet's parameters: each takes its role from the snippet's declaration of it
};

// The role of a parameter key (a `StepParam` member or its text). A key the
// step model does not list is read as settings.
ParamRole param_role(py::handle key);

// Every row of the role table: {parameter name: role name}, in the table's order.
py::dict param_role_table();

// A snippet parameter's kind, from the snippet's declaration of it (a
// `SnippetParam`): "column" (a text parameter named for a column), the type
// word of its annotation ("str", "int", "float", "bool", "date", "datetime",
// "object"), "choice" (an enumeration the snippet declares), "class"
// (another name) or "none" (no annotation).
py::str snippet_param_kind(py::handle param);
// Every row of the snippet parameters' role table: {kind: role name}.
py::dict snippet_param_role_table();

// The step as a file or an activity entry carries it: each parameter cleared
// as its role asks, in a shallow copy with its own parameter dictionary when
// anything changes, else the step itself. The step is never changed.
py::object cleared_step(py::handle step);

// The step's friendly name, made from its cleared copy: what an activity entry
// says about a step (a parameter that cannot be cleared, such as a connection
// the factory cannot make, stands in it as None).
py::object step_entry_name(py::handle step);

// A text that tells about a step run (an error's text, its traceback)
// without the credentials the step holds: each text its parameters lose to
// clearing is scrubbed from it, in every form a text may echo it (tc::scrub);
// every text of a parameter that cannot be cleared is.
py::object step_entry_text(py::handle step, py::handle text);

// The text an activity entry keeps, whoever made it and whatever it tells
// about (a step, a load, a save, a comment): every credential it holds in a
// recognised form (a URL's user information, a presigned URL's signature and
// session token, credential-named query keys, header and key forms) cleared,
// whatever role the field it came from has. Anything but a text is kept.
py::object activity_entry_text(py::handle text);

}  // namespace tc
