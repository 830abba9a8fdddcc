#pragma once
// The server certificate's checks beyond libcurl's own, added in the way
// each system's TLS library allows.

#include <curl/curl.h>

// With https, the server's certificate must name the host among its subject
// alternative names (DNS names or IP addresses); one that names it in its
// subject's common name alone is refused, as current browsers refuse it,
// where libcurl would fall back to the common name. libcurl's own name check
// then reads only the alternative names. Linux: OpenSSL's check of the
// server's own certificate fails the handshake as a name mismatch
// (CURLE_PEER_FAILED_VERIFICATION).
// Windows: Schannel takes no such hook, so the certificate is read once the
// connection stands and the transfer is stopped before its request goes out
// (CURLE_ABORTED_BY_CALLBACK); Schannel's own checks come first.
void RequireSubjectAltNames(CURL* handle);
