/*
 * Builds the Python module in two stages: the outside names are bound first, then the five classes
 * are registered on the same module, the helper class last.
 */
#include "recipebox.hpp"

TC_MODULE(recipebox, m) {
    m.doc() = "The snippet catalogue of tarvenacore: snippet files, their documented parameters "
              "and the text that passes parameter values to a snippet.";
    recipebox::import_dependencies(m);
    recipebox::register_param_types(m);  // SnippetParamTypes
    recipebox::register_param(m);        // SnippetParam
    recipebox::register_meta(m);         // SnippetMeta
    recipebox::register_docstring(m);    // DocStringParser
    recipebox::register_helper(m);       // SnippetHelper
}
