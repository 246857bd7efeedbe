/*
 * Sets up the Python module: its doc text, then the imports bound as attributes, then the manager
 * class.
 */
#include "sheetdesk.hpp"

TC_MODULE(sheetdesk, m) {
    m.doc() = "The worksheet manager of tarvenacore: loading data into a worksheet, running step lists "
              "locally or on a worker, and keeping the steps, frames, column views and activity log.";
    sheetdesk::import_dependencies(m);
    sheetdesk::register_manager(m);  // WorksheetManager
}
