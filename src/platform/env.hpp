#pragma once
// The process environment as UTF-8 text, and the variable that names the user's profile folder.
#include <optional>
#include <string>
#include <string_view>

namespace vireon::platform {

// The variable's value as UTF-8 (read wide on Windows), nullopt when it is unset; an empty value is
// returned as "".
std::optional<std::string> env_var(std::string_view name);

// Sets the variable for this process and the children it starts; nullopt removes it. False when
// the system refused.
bool set_env_var(std::string_view name, const std::optional<std::string>& value);

// The variable naming the user's profile folder: HOME on Linux, USERPROFILE on Windows.
const char* home_variable();

}  // namespace vireon::platform
