// Linux is no host of WSL distributions.
#include "platform/wsl.hpp"

namespace vireon::platform {

std::vector<WslDistribution> wsl_distributions() {
  return {};
}

}  // namespace vireon::platform
