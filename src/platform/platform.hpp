#pragma once
// The operating-system facilities of the application shell, as free functions. linux/ holds one
// .cpp per facility; decisions are pure functions of their inputs so they can be tested anywhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::platform {

// --- single instance -------------------------------------------------------------------------

enum class InstanceResult {
  acquired,        // this process is the first instance
  already_exists,  // another process of this login session holds the lock
  failed,          // the lock could not be made; the caller carries on as the first instance
};

// Where the lock of `name` lives: `<dir>/<name>.lock`, with separators in `name` made '_'.
std::filesystem::path instance_lock_path(std::string_view name, const std::filesystem::path& dir);

// Takes the single-instance lock of `name` for the rest of the process; the system releases it when
// the process ends. On Linux the lock is a file in `dir`, a private folder of the account that stays
// the same for the login session (the session's runtime folder, else the state folder); Windows
// takes a named mutex of the session and ignores `dir`.
InstanceResult acquire_single_instance(std::string_view name, const std::filesystem::path& dir);

// --- display ---------------------------------------------------------------------------------

// A graphical session exists when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool display_from_env(const std::optional<std::string>& display, const std::optional<std::string>& wayland);
bool has_display();

}  // namespace vireon::platform
