// SnippetHelper: the operations on snippets, called on the class. It holds
// only the logger of the CORE channel.
#include "recipebox.hpp"

namespace recipebox {

// Binds functions defined in several sources as methods of one class. They call each other by name
// through cls, as parse_arg does with get_function_param_docs, so a name changed here must change
// at those calls too.
void register_helper(py::module_& m) {
    tc::ClassBuilder c(m, "SnippetHelper");
    c.doc("Reads snippet files, lists snippet catalogues and writes the parameter assignment text.");
    // generate_snippets_for_dir reads this attribute to report a file it could not turn into a
    // record.
    c.attr("logger", tc::logger("CORE"));
    // The function uses docs_dict as a dict without a check of its own, so the kind declared here
    // matters.
    c.classmethod("get_function_param_docs", {{"docs_dict", tc::Dict}, {"param_name", tc::Str}},
                  get_function_param_docs, "The documentation of one parameter in a parsed docstring, or None.");
    // parse_primary_arg_part passes both arguments by keyword, so their names are part of the
    // contract.
    c.classmethod("find_enum_values", {{"enum_classes", tc::List}, {"param_type", tc::Str}}, find_enum_values,
                  "The choices (key and value) of the snippet's enumeration classes named `param_type`, or None.");
    c.classmethod("get_snippet_meta",
                  {{"snippet_path", tc::Str}, {"code_block", tc::Str}, tc::opt("system_snippet"),
                   tc::opt("category", tc::Str)},
                  get_snippet_meta,
                  "The SnippetMeta of a snippet's source text; problems of the text are recorded in it.");
    c.classmethod("_parse_func",
                  {{"primary_function_name", tc::Str}, {"functions", tc::List}, {"enum_classes", tc::List}},
                  parse_func, "(parameters, short description, long description) of the primary function.");
    c.staticmethod("get_snippet_sharing_friendly_path", {{"snippet_path", tc::Str}},
                   get_snippet_sharing_friendly_path,
                   "The path with the home folder written \"~\" and \"/\" as separator.");
    c.classmethod("_parse_arg", {"arg", "default_value", {"docs_dict", tc::Dict}, {"enum_classes", tc::List}},
                  parse_arg, "The SnippetParam of one parameter of the primary function.");
    // A folder that cannot be listed gives an empty list; a file that fails is logged and left out
    // while the others go on.
    c.classmethod("generate_snippets_for_dir",
                  {{"snippet_dir_path", tc::Str}, "system_snippet", {"category", tc::Str.or_none()}},
                  generate_snippets_for_dir, "The SnippetMeta records of the snippet files of one folder.");
    // "01_data_tools" becomes "Data tools"; a name all in capitals, such as "ETL", keeps its case.
    c.classmethod("get_category_name", {{"snippet_dir", tc::Str}}, get_category_name,
                  "The display name of a category folder.");
    // The order is that of text, so "10_x" comes before "2_y". Plain files and names beginning
    // with "." are skipped.
    c.classmethod("generate_snippets_for_root_dir", {{"snippet_root_dir", tc::Str}, "system_snippet"},
                  generate_snippets_for_root_dir,
                  "(category, records) for every category folder under the root, in folder-name order.");
    c.staticmethod("get_val_assignment_str", {{"param_type", tc::Str.or_none()}, "value"}, get_val_assignment_str,
                   "One value written as its parameter's type asks: bare for int, float and bool, quoted otherwise.");
    // Parameters missing from params_dict that have no header default are added to that dict as
    // None. With indent_count 4 and the other defaults, an entry reads as four spaces, a=1, a
    // comma and a space, then a line feed.
    c.staticmethod("get_snippet_params_assigner",
                   {{"params_dict", tc::Dict}, "snippet_meta", {"indent_count", tc::Int},
                    tc::Param("space_around_equals", py::bool_(false)), tc::Param("add_comma_to_end", py::bool_(true))},
                   get_snippet_params_assigner,
                   "The keyword-argument lines that pass `params_dict` to the snippet's primary function.");
    c.build();
}

}  // namespace recipebox
