#pragma once
// The server certificate's checks beyond libcurl's own, where the system's
// TLS library lets them be added.

#include <curl/curl.h>

// With https, the server's certificate must name the host among its subject
// alternative names (DNS names or IP addresses); one that names it in its
// subject's common name alone is refused, as current browsers refuse it,
// where libcurl would fall back to the common name. The handshake then fails
// as a name mismatch (CURLE_PEER_FAILED_VERIFICATION). Linux: OpenSSL's
// check of the server's own certificate. Windows: Schannel makes the name
// check by the system's rules and takes no hook, so nothing is added.
void RequireSubjectAltNames(CURL* handle);
