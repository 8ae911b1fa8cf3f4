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

// Where the lock of `name` lives: `<runtime_dir>/<name>.lock` when the per-session runtime folder is
// set, else `<temp>/<name>-<user>.lock`, where `user` is the account's id as text.
std::filesystem::path instance_lock_path(std::string_view name, const std::optional<std::string>& runtime_dir,
                                         const std::filesystem::path& temp, std::string_view user);

// Takes the single-instance lock of `name` ($XDG_RUNTIME_DIR, else the temporary folder) for the
// rest of the process; the system releases it when the process ends.
InstanceResult acquire_single_instance(std::string_view name);

// --- display ---------------------------------------------------------------------------------

// A graphical session exists when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool display_from_env(const std::optional<std::string>& display, const std::optional<std::string>& wayland);
bool has_display();

}  // namespace vireon::platform
