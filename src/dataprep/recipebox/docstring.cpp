// DocStringParser: splits a snippet's docstring into its short and long
// descriptions, its ":param" fields and its ":returns:" field. It never fails
// on text: what it does not recognise stays in the long description or is
// dropped.
#include "recipebox.hpp"

namespace recipebox {
namespace {

py::object strip(py::handle s) { return s.attr("strip")(); }

// The docstring trimming of PEP 257; a docstring holding a line feed keeps
// one at the end of the result.
py::object trim(py::handle, py::handle docstring) {
    if (slen(docstring) == 0) return py::str("");
    // Tabs are expanded before indents are measured, so that indents are compared in columns.
    py::list lines = docstring.attr("expandtabs")().attr("splitlines")();
    const Py_ssize_t sentinel = PY_SSIZE_T_MAX;
    Py_ssize_t indent = sentinel;
    const Py_ssize_t n = slen(lines);
    // The first line follows the opening quotes, so its indent says nothing about the rest and is
    // left out of the minimum.
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object line = lines[i];
        py::object stripped = line.attr("lstrip")();
        if (tc::truthy(stripped)) indent = std::min(indent, slen(line) - slen(stripped));
    }
    py::list trimmed;
    if (n > 0) trimmed.append(strip(lines[0]));
    // The sentinel survives only when no later line holds text; those lines are then dropped, not
    // sliced.
    if (indent < sentinel) {
        for (Py_ssize_t i = 1; i < n; ++i) {
            py::object line = lines[i];
            trimmed.append(line[py::slice(indent, PY_SSIZE_T_MAX, 1)].attr("rstrip")());
        }
    }
    while (slen(trimmed) > 0 && !tc::truthy(trimmed[slen(trimmed) - 1])) trimmed.attr("pop")();
    while (slen(trimmed) > 0 && !tc::truthy(trimmed[0])) trimmed.attr("pop")(0);
    // The empty last piece makes the join end in a line feed: "first\n" comes back as "first\n",
    // while "first" stays without one.
    if (py::reinterpret_borrow<py::object>(docstring).contains(py::str("\n"))) trimmed.append(py::str(""));
    return py::str("\n").attr("join")(trimmed);
}

// Unlike trim, this drops the indent of each line on its own, so relative indents are lost; blank
// lines in the middle stay as empty lines.
py::object reindent(py::handle, py::handle string) {
    py::list pieces = strip(string).attr("split")("\n");
    py::list out;
    for (py::handle piece : pieces) out.append(strip(piece));
    return py::str("\n").attr("join")(out);
}

// The first line becomes the short description, the text up to the first field marker the long
// one, and the rest is searched for fields. The steps go through cls, so trim, reindent and the
// patterns must stay class members under these names.
py::object parse_docstring(py::handle cls, py::handle docstring) {
    py::object short_description = py::str("");
    py::object long_description = py::str("");
    py::object returns = py::str("");
    py::list params;
    if (!docstring.is_none() && slen(docstring) > 0) {
        py::object trimmed = cls.attr("trim")(docstring.attr("lstrip")("\n"));
        py::list parts = trimmed.attr("split")("\n", 1);
        short_description = parts[0];
        if (slen(parts) > 1) {
            long_description = strip(parts[1]);
            // The marker is found anywhere in the text, not just at a line start. In "Long
            // text.\n:param a: x" it starts at 11, which leaves "Long text." as the description
            // and ":param a: x" as the fields.
            py::object found = cls.attr("PARAM_OR_RETURNS_REGEX").attr("search")(long_description);
            if (!found.is_none()) {
                py::object at = found.attr("start")();
                py::object fields = strip(long_description[py::slice(py::cast<Py_ssize_t>(at), PY_SSIZE_T_MAX, 1)]);
                long_description =
                    long_description[py::slice(0, py::cast<Py_ssize_t>(at), 1)].attr("rstrip")();
                for (py::handle match : cls.attr("PARAM_REGEX").attr("finditer")(fields)) {
                    py::dict entry;
                    entry["name"] = match.attr("group")("name");
                    // With another field on the next line, the captured text includes the line
                    // feed before it, and trim keeps one at the end.
                    entry["doc"] = cls.attr("trim")(match.attr("group")("doc"));
                    params.append(entry);
                }
                py::object ret = cls.attr("RETURNS_REGEX").attr("search")(fields);
                if (!ret.is_none()) returns = cls.attr("reindent")(ret.attr("group")("doc"));
            }
        }
    }
    // The four keys are present even for None or empty text, with empty values, so readers can
    // index them directly.
    py::dict out;
    out["short_description"] = short_description;
    out["long_description"] = long_description;
    out["params"] = params;
    out["returns"] = returns;
    return out;
}

}  // namespace

void register_docstring(py::module_& m) {
    tc::ClassBuilder c(m, "DocStringParser");
    c.doc("Splits a docstring into descriptions, parameter fields and the result field.");
    py::object compile = tc::lookup("re", "compile");
    py::object dotall = tc::lookup("re", "DOTALL");
    c.attr("PARAM_OR_RETURNS_REGEX", compile(":(?:param|returns)"));
    // The documentation runs, across lines, up to the next marker or the end. The lookaheads do
    // not consume that marker, so finditer can match the next field from it. A single word must
    // stand between ":param" and the colon.
    c.attr("PARAM_REGEX",
           compile(R"(:param (?P<name>\w+): (?P<doc>.*?)(?:(?=:param)|(?=:return)|(?=:raises)|\Z))", dotall));
    // The greedy match takes everything to the end of the fields, including later lines.
    c.attr("RETURNS_REGEX", compile(R"(:returns: (?P<doc>.*))", dotall));
    c.classmethod("trim", {{"docstring", tc::Str}}, trim, "The docstring trimmed as PEP 257 describes.");
    c.classmethod("reindent", {{"string", tc::Str}}, reindent, "The text with every line stripped.");
    c.classmethod("parse_docstring", {{"docstring", tc::Str.or_none()}}, parse_docstring,
                  "short_description, long_description, params (name and doc) and returns of a docstring.");
    c.build();
}

}  // namespace recipebox
