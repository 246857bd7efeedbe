#include "journaldesk.hpp"

TC_MODULE(journaldesk, m) {
    m.doc() = "Logging of tarvenacore: log channels, loggers, levels and the logging configuration.";
    // The configuration runs while LogManager is defined, before get_logger exists.
    journaldesk::register_formatter(m);    // JsonFormatter
    journaldesk::register_channels(m);     // Log
    journaldesk::register_log_manager(m);  // LogManager + first configuration
    journaldesk::register_functions(m);    // get_logger, set_logging_level
}
