#pragma once
// The certificates the system trusts as roots for TLS, for a TLS library that does not read the
// system's store by itself.
#include <string>
#include <vector>

namespace vireon::platform {

// The system's trusted root certificates, each DER-encoded. Empty where the TLS library finds the
// system's trust store on its own (Linux: OpenSSL's configured folder), or when the store is
// unreadable.
std::vector<std::string> system_root_certificates();

}  // namespace vireon::platform
