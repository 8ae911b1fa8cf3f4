// The account's and the machine's trusted roots from the system store "ROOT" (which includes the
// roots that group policy and the automatic root update put there).
#include "platform/trust_store.hpp"

#include <windows.h>
// After windows.h: the certificate store needs its types.
#include <wincrypt.h>

namespace vireon::platform {

std::vector<std::string> system_root_certificates() {
  std::vector<std::string> out;
  const HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context it is given and returns the next one.
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING)
      out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace vireon::platform
