#include "main/desktop.hpp"

namespace vireon::shell {

std::optional<int> run_desktop(int /*port*/) { return std::nullopt; }

bool activate_existing() { return false; }

}  // namespace vireon::shell
