// The environment through getenv and setenv; its text is taken as UTF-8 as it stands.
#include "platform/env.hpp"

#include <stdlib.h>

namespace vireon::platform {

std::optional<std::string> env_var(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool set_env_var(std::string_view name, const std::optional<std::string>& value) {
  const std::string key(name);
  if (value) return ::setenv(key.c_str(), value->c_str(), 1) == 0;
  return ::unsetenv(key.c_str()) == 0;
}

const char* home_variable() {
  return "HOME";
}

}  // namespace vireon::platform
