// Linux is no host of WSL distributions.
#include "platform/wsl.hpp"

namespace vireon::platform {

std::vector<WslDistribution> wsl_distributions(const WslProbe&) {
  return {};
}

bool wsl_supported() {
  return false;
}

bool wsl_installed(const WslProbe&) {
  return false;
}

}  // namespace vireon::platform
