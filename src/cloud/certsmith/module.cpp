/*
 * Defines the Python module, sets its doc and registers the session certificate class.
 */
#include "certsmith.hpp"

TC_MODULE(certsmith, m) {
    m.doc() = "Session certificates of tarvenacore: an in-memory certificate authority for the TLS "
              "of worker sessions.";
    certsmith::register_session_ca(m);  // SSLSessionManager
}
