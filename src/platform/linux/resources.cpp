// Linux builds carry no built-in resources: they sit beside the executable.
#include "platform/resources.hpp"

namespace vireon::platform {

std::optional<std::filesystem::path> unpacked_resources() {
  return std::nullopt;
}

}  // namespace vireon::platform
