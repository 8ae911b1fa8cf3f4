#pragma once
// Where things live: the user's folders, the application data folders and the resource folder.
// Each folder is a pure function of environment values (testable with any shape of input) plus a
// thin reader of the real environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The program's own folders. With LOCALAPPDATA set and not empty all three are LOCALAPPDATA/Vireon
// (Windows, and tests that set it). Otherwise they follow the base-directory rules: the variable's
// value when it is an absolute path (an empty or relative value is ignored), else the default
// below the home folder, each with "vireon" appended:
//   config  XDG_CONFIG_HOME, ~/.config        settings.json, the user's custom-pricing.json
//   state   XDG_STATE_HOME, ~/.local/state    last-build.json, app.log, boot.stamp
//   cache   XDG_CACHE_HOME, ~/.cache          scan-cache.json
enum class Folder { config, state, cache };
// The folder for these environment values (`xdg` is the folder's XDG_* variable); nothing is made.
fs::path folder_from_env(Folder folder, const std::optional<std::string>& localappdata,
                         const std::optional<std::string>& xdg, const fs::path& home);
// The folder for the real environment, made private (mode 0700, see platform::make_private_dir).
// A folder that cannot be made or is refused (another account's, or in a folder every account may
// change) is not used: a note says why (take_folder_notes) and a private folder of this process in
// the temporary folder takes its place, so nothing is lost to someone else and nothing is kept
// after the run.
fs::path config_dir();
fs::path state_dir();
fs::path cache_dir();

// The per-session runtime folder: XDG_RUNTIME_DIR/vireon when that variable is an absolute path;
// nullopt otherwise.
std::optional<fs::path> runtime_dir_from_env(const std::optional<std::string>& xdg_runtime);
// The same for the real environment, made private; nullopt when unset or refused (with a note).
std::optional<fs::path> runtime_dir();

// A private folder of this process (mode 0700) in the temporary folder, named
// PRIVATE_TEMP_PREFIX<pid>-XXXXXX so that a later start removes it once the process is gone; made
// on first use. Empty when it cannot be made.
inline constexpr std::string_view PRIVATE_TEMP_PREFIX = "vr-run-";
fs::path private_temp_dir();

// The notes of folders refused since the last call (one per folder, in order), for the log.
std::vector<std::string> take_folder_notes();

// The folder older versions kept settings, last build, scan cache and custom prices in when
// LOCALAPPDATA was not set: HOME/Vireon. nullopt when LOCALAPPDATA is set (nothing moved then).
std::optional<fs::path> legacy_dir_from_env(const std::optional<std::string>& localappdata,
                                            const fs::path& home);

// What a carry-over from the legacy folder did.
struct CarryOver {
  std::vector<std::string> moved;     // "<old> → <new>" for each file moved (or copied)
  std::vector<std::string> problems;  // files that could not be moved, with the reason
  bool removed_old = false;           // the old folder was left empty and removed
};
// Moves settings.json and custom-pricing.json to `config`, last-build.json to `state` and
// scan-cache.json to `cache` from `old`, each only when its new place has no such file (a file in
// the new place is newer and is kept; the old one stays). Links and other non-files are left
// alone. When a move fails (another file system, a folder that cannot be changed) the file is
// copied and the old one left. The old folder is removed when nothing is left in it.
CarryOver carry_over(const fs::path& old, const fs::path& config, const fs::path& state,
                     const fs::path& cache);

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
