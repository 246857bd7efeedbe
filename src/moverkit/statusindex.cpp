// The skip-unchanged index of the worker websocket client (first entry with an
// equal path decides; sizes equal and times less than 0.0001 s apart), built
// into this module from the client's own source so both use one definition.
#include "../socketline/status.cpp"
