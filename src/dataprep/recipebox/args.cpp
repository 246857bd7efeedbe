// One parameter of a snippet's primary function: its annotation read by a
// small fixed grammar, its optionality (the form A | None), its documentation
// and the choices of an enumeration type declared in the snippet.
#include "recipebox.hpp"

namespace recipebox {
namespace {

// The reading state of one parameter while its annotation is read.
struct ArgState {
    // Stays None until a type name is found. The annotation and then its left operand are read
    // into the same state, so a later finding replaces an earlier one.
    py::object param_type = py::none();
    bool is_list = false;
    py::object enum_values = py::none();
};

// Reads one annotation node by the attributes it has, not by its class. For list[int] the outer id
// sets is_list and the slice's id gives param_type "int". A node with no id, slice or text value,
// such as int | None as a whole or a missing annotation, leaves the state as it was.
void parse_primary_arg_part(py::handle cls, py::handle part, py::handle enum_classes, ArgState& st) {
    if (has_attr(part, "id")) {
        st.param_type = tc::attr(part, "id");
        if (st.param_type.equal(py::str("list"))) {
            // A bare list says nothing about its elements, so the type goes back to None, which
            // also keeps the enumeration lookup below from running on "list".
            st.param_type = py::none();
            st.is_list = true;
        }
    } else if (has_attr(part, "slice")) {
        if (has_attr(part, "value")) {
            py::object outer = tc::attr(part, "value");
            // Lowering the name accepts both List[int] and list[int].
            if (has_attr(outer, "id") && tc::attr(outer, "id").attr("lower")().equal(py::str("list"))) {
                st.is_list = true;
            }
        }
        py::object inner = tc::attr(part, "slice");
        if (has_attr(inner, "id")) {
            st.param_type = tc::attr(inner, "id");
        } else if (has_attr(inner, "value") && PyUnicode_Check(tc::attr(inner, "value").ptr())) {
            st.param_type = tc::attr(inner, "value");
        }
    } else if (has_attr(part, "value") && PyUnicode_Check(tc::attr(part, "value").ptr())) {
        // A quoted annotation is a text constant; its text is taken whole as the type name.
        st.param_type = tc::attr(part, "value");
    }
    // A name outside the built-in parameter types may be an enumeration declared in the snippet.
    // If no class matches, enum_values becomes None and param_type keeps the name.
    if (!st.param_type.is_none() &&
        !module_class("SnippetParamTypes").attr("values")().contains(st.param_type)) {
        st.enum_values = cls.attr("find_enum_values")(py::arg("enum_classes") = enum_classes,
                                                      py::arg("param_type") = st.param_type);
    }
}

// The form A | None.
bool is_optional(py::handle annotation) {
    // Only None on the right counts: int | None is optional, None | int is not. Since | groups to
    // the left, int | str | None is optional too.
    if (!has_attr(annotation, "op") || !has_attr(annotation, "right")) return false;
    py::object right = tc::attr(annotation, "right");
    if (!has_attr(right, "value")) return false;
    return is_node(tc::attr(annotation, "op"), "BitOr") && tc::attr(right, "value").is_none();
}

}  // namespace

py::object parse_arg(py::handle cls, py::handle arg, py::handle default_value, py::handle docs_dict,
                     py::handle enum_classes) {
    py::object name = tc::attr(arg, "arg");
    ArgState st;
    py::object annotation = tc::attr(arg, "annotation");
    parse_primary_arg_part(cls, annotation, enum_classes, st);
    // For list[int] | None the first reading finds nothing on the operator node; this one reads
    // list[int] from its left side.
    if (has_attr(annotation, "left")) parse_primary_arg_part(cls, tc::attr(annotation, "left"), enum_classes, st);
    bool optional = is_optional(annotation);
    py::object docs = cls.attr("get_function_param_docs")(docs_dict, name);
    return module_class("SnippetParam")(py::arg("name") = name, py::arg("optional") = optional,
                                        py::arg("param_type") = st.param_type, py::arg("is_list") = st.is_list,
                                        py::arg("default_value") = default_value,
                                        py::arg("enum_values") = st.enum_values, py::arg("docs") = docs);
}

// The first entry with the name wins. The text is stripped because parse_docstring can leave a
// line feed at its end.
py::object get_function_param_docs(py::handle, py::handle docs_dict, py::handle param_name) {
    py::dict docs = py::reinterpret_borrow<py::dict>(docs_dict);
    if (!docs.contains("params")) return py::none();
    for (py::handle entry : docs[py::str("params")]) {
        if (tc::to_text(entry[py::str("name")]).equal(param_name)) {
            return tc::to_text(entry[py::str("doc")]).attr("strip")();
        }
    }
    return py::none();
}

// For a class holding RED = "r" the result is one choice with key "RED" and value "r". Classes
// that share the name all add to the same list, in order.
py::object find_enum_values(py::handle, py::handle enum_classes, py::handle param_type) {
    py::list choices;
    for (py::handle cls_def : enum_classes) {
        if (!tc::attr(cls_def, "name").equal(param_type)) continue;
        for (py::handle stmt : tc::attr(cls_def, "body")) {
            // Methods and bare annotations have no targets and are passed over.
            if (!has_attr(stmt, "targets") || !has_attr(stmt, "value")) continue;
            py::object value = tc::attr(stmt, "value");
            // Only a member assigned a constant has a value known without
            // running the snippet.
            if (!is_node(value, "Constant")) continue;
            py::list targets = tc::attr(stmt, "targets");
            if (slen(targets) == 0) continue;
            py::dict choice;
            // In A = B = 1 only the first target, A, becomes a key.
            choice["key"] = tc::attr(targets[0], "id");
            choice["value"] = tc::attr(value, "value");
            choices.append(choice);
        }
    }
    // None stands both for no matching class and for a matching class without constant members.
    if (slen(choices) == 0) return py::none();
    return choices;
}

}  // namespace recipebox
