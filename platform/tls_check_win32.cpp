/*
 * Lets a curl transfer over Schannel proceed only when the server's certificate lists at least one
 * DNS name or IP address as a subject alternative name. The callback set on the handle takes the
 * security context from curl, fetches the peer certificate from it and decodes the extension. Only
 * the presence of a name is tested, not its match with the host.
 */
#include "platform/tls_check.h"

#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

namespace {

bool HasAltNames(PCCERT_CONTEXT certificate) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  // The allocation flag makes the decoder allocate the result itself, hence the LocalFree below.
  if (!extension || !CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                                         extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const DWORD choice = names->rgAltEntry[i].dwAltNameChoice;
    found = found || choice == CERT_ALT_NAME_DNS_NAME || choice == CERT_ALT_NAME_IP_ADDRESS;
  }
  LocalFree(names);
  return found;
}

// Called once the connection stands and before the request goes out, so
// nothing is sent to a server whose certificate lacks the names. A
// certificate that cannot be read counts as lacking them.
int CheckServerCertificate(void* handle, char*, char*, int, int) {
  curl_tlssessioninfo* session = nullptr;
  // The internals are a CtxtHandle only under the Schannel backend, so that is checked before the
  // cast.
  if (curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
      session->backend != CURLSSLBACKEND_SCHANNEL || !session->internals)
    return CURL_PREREQFUNC_ABORT;
  PCCERT_CONTEXT certificate = nullptr;
  if (QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals), SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                              &certificate) != SEC_E_OK ||
      !certificate)
    return CURL_PREREQFUNC_ABORT;
  const bool named = HasAltNames(certificate);
  CertFreeCertificateContext(certificate);
  return named ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

void RequireSubjectAltNames(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, CheckServerCertificate);
  // Comes back as the callback's first argument, through which it queries this same transfer.
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, handle);
}
