#pragma once
// Where things live: the user's folders, the application data folders and the resource folder.
// Each folder is a pure function of environment values (testable with any shape of input) plus a
// thin reader of the real environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::core {

namespace fs = std::filesystem;

// The environment variable, or nullopt when it is unset. An empty value is returned as "".
std::optional<std::string> env(const char* name);

// UTF-8 text as a path, and a path as UTF-8 text for showing and storing: the only conversions
// between the two. A plain std::string goes through the narrow code page on Windows, which mangles
// every name outside ASCII; on Linux both are the bytes as they stand. Shown paths use the system's
// separator ('\\' on Windows).
fs::path u8path(std::string_view utf8);
std::string path_text(const fs::path& path);

// An environment value as a path: backslashes become '/'.
fs::path env_path(std::string_view value);

// The user's profile folder (HOME on Linux, USERPROFILE on Windows; else the account's folder,
// else the current folder).
fs::path home_dir();

// APPDATA, or HOME/AppData/Roaming when it is not set or empty.
fs::path appdata_dir_from_env(const std::optional<std::string>& appdata, const fs::path& home);
fs::path appdata_dir();

// The system temporary folder.
fs::path temp_dir();

// LOCALAPPDATA when set and not empty.
std::optional<fs::path> localappdata_dir();

// Folder of the log and boot stamp: LOCALAPPDATA/Vireon, else Vireon in the temporary folder.
fs::path log_dir_from_env(const std::optional<std::string>& localappdata, const fs::path& temp);
fs::path log_dir();

// Folder of settings.json, last-build.json and scan-cache.json: LOCALAPPDATA/Vireon, else
// HOME/Vireon, else HOME itself when that folder cannot be made. Creates the folder.
fs::path state_dir_from_env(const std::optional<std::string>& localappdata, const fs::path& home);
fs::path state_dir();

// Full path of the running executable.
fs::path exe_path();

// The resource folder (webapp/static, icon.ico, version.txt): the folder the executable unpacked
// its built-in resources into (the single-file Windows build), else the folder of the running
// executable. The test hook VIREON_RESOURCE_DIR overrides it.
fs::path resource_dir();

// True in a packaged build.
constexpr bool frozen() {
#ifdef VIREON_FROZEN
  return true;
#else
  return false;
#endif
}

// A test-only environment hook (VIREON_RESOURCE_DIR, VIREON_PORT_BASE, VIREON_TEST_*): the variable
// in a development build, nullopt in a packaged one, so that nobody can steer an installed program
// through them.
std::optional<std::string> test_hook(const char* name);

}  // namespace vireon::core
