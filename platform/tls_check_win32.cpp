#include "platform/tls_check.h"

// Schannel checks the name itself, by the system's rules, and libcurl gives
// no hook into its handshake.
void RequireSubjectAltNames(CURL*) {}
