#pragma once
// The machine's own name, as the system gives it.
#include <string>

namespace vireon::platform {

// The host name (Linux) or computer name (Windows) as UTF-8; empty when the system gives none.
std::string host_name();

}  // namespace vireon::platform
