// The snippet catalogue: snippet files, their documented parameters and the
// text that passes parameter values to a snippet.
#pragma once

#include "common.hpp"

namespace recipebox {

void import_dependencies(py::module_& m);
void register_param_types(py::module_& m);  // SnippetParamTypes
void register_param(py::module_& m);        // SnippetParam
void register_meta(py::module_& m);         // SnippetMeta
void register_docstring(py::module_& m);    // DocStringParser
void register_helper(py::module_& m);       // SnippetHelper

// A class of this module, looked up at call time.
py::object module_class(const char* name);
// hasattr(obj, name) with the host's rules (any failed lookup counts as absent).
bool has_attr(py::handle obj, const char* name);
// len(obj) as a signed size.
inline Py_ssize_t slen(py::handle obj) { return static_cast<Py_ssize_t>(py::len(obj)); }
// isinstance(obj, ast.<kind>)
bool is_node(py::handle obj, const char* kind);

// The operations of SnippetHelper, one group per file.
// Reading one snippet text (reader.cpp).
py::object get_snippet_meta(py::handle cls, py::handle snippet_path, py::handle code_block,
                            py::handle system_snippet, py::handle category);
py::object parse_func(py::handle cls, py::handle primary_function_name, py::handle functions,
                      py::handle enum_classes);
// Parameters, their documentation and choices (args.cpp).
py::object parse_arg(py::handle cls, py::handle arg, py::handle default_value, py::handle docs_dict,
                     py::handle enum_classes);
py::object get_function_param_docs(py::handle cls, py::handle docs_dict, py::handle param_name);
py::object find_enum_values(py::handle cls, py::handle enum_classes, py::handle param_type);
// The parameter assignment text (assigner.cpp).
py::object get_val_assignment_str(py::handle param_type, py::handle value);
py::object get_snippet_params_assigner(py::handle params_dict, py::handle snippet_meta, py::handle indent_count,
                                       py::handle space_around_equals, py::handle add_comma_to_end);
// Catalogue folders (catalogue.cpp).
py::object generate_snippets_for_root_dir(py::handle cls, py::handle snippet_root_dir, py::handle system_snippet);
py::object generate_snippets_for_dir(py::handle cls, py::handle snippet_dir_path, py::handle system_snippet,
                                     py::handle category);
py::object get_category_name(py::handle cls, py::handle snippet_dir);
py::object get_snippet_sharing_friendly_path(py::handle snippet_path);

}  // namespace recipebox
