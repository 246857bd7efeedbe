/*
 * Brings LocalFile into the module, where the parser's artifact list looks it up, then registers
 * the parser.
 */
#include "servingspec.hpp"

TC_MODULE(servingspec, m) {
    m.doc() = "The model configuration file beside a model: ModelConfParser.";
    tc::module("configparser");
    tc::module("posixpath");
    tc::import_names(m, {{"tarvenacore.diskview", "LocalFile"}});
    servingspec::register_parser(m);  // ModelConfParser
}
