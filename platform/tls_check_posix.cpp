#include "platform/tls_check.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

bool HasAltNames(X509* certificate) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    found = found || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Depth 0 is the server's own certificate; the chain above it is checked as
// before. libcurl's name check follows the handshake and reads only the
// alternative names when there are any.
int VerifyCertificate(int chainValid, X509_STORE_CTX* store) {
  if (!chainValid || X509_STORE_CTX_get_error_depth(store) != 0) return chainValid;
  if (HasAltNames(X509_STORE_CTX_get_current_cert(store))) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// Called by libcurl after it has set up the context for a connection, its
// verification mode included, which stays as it is.
CURLcode AddCertificateCheck(CURL*, void* context, void*) {
  auto* tls = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_verify(tls, SSL_CTX_get_verify_mode(tls), VerifyCertificate);
  return CURLE_OK;
}

}  // namespace

void RequireSubjectAltNames(CURL* handle) { curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, AddCertificateCheck); }
