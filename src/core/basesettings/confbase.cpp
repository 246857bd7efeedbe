// ConfBase: the abstract INI settings store. Its members, in the order the
// class lists them; the logic lives with its concern (files.cpp, saves.cpp,
// reads.cpp, store.cpp).
#include "basesettings.hpp"

namespace basesettings {

void register_confbase(py::module_& m) {
    init_store();
    init_file_lock();
    register_settings_document(m);  // SettingsDocument
    register_lists(m);              // SettingsList, SettingsRecord, _hand_out
    m.attr("BASESETTINGS") = py::str("core.conf");

    tc::ClassBuilder c(m, "ConfBase", py::tuple(), tc::abc_meta());
    c.doc("Abstract INI settings store: a default settings file shipped with the package and the\n"
          "user's copy in ~/.tarvena, typed reads with fallback to the defaults, whole-file saves\n"
          "under a 3-second lock, and lists kept as numbered sections.");
    c.attr("CONFIG_DIR", py::str(".tarvena"));
    c.attr("LOG_DIR", py::str("logs"));
    c.attr("INSTANCES_DIR", py::str("instances"));
    c.attr("KEY_PAIRS_DIR", py::str("key_pairs"));
    c.attr("logger", tc::logger("CORE"));
    add_file_members(c);   // __init__ .. get_config_file_path
    add_save(c);           // _save
    add_typed_reads(c);    // _convert_key_value, _get, _get_list
    add_section_lists(c);  // _get_section_list, _save_section_list, _save_value
    c.build();
}

}  // namespace basesettings
