// OpenSSL reads the distribution's certificate folder itself: nothing to hand over.
#include "platform/trust_store.hpp"

namespace vireon::platform {

std::vector<std::string> system_root_certificates() {
  return {};
}

}  // namespace vireon::platform
