#pragma once
// Where a registry row's data lies on this machine: its path templates expanded, its folders
// walked within fixed limits for log and JSON files and for SQLite databases.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collect/cache/cached_scan.hpp"
#include "collect/job/job.hpp"
#include "collect/registry/sources_registry.hpp"

namespace vireon::collect::registry {

// File names one walk of one root may look at.
inline constexpr std::size_t MAX_WALK_ENTRIES = 200000;
// Log and JSON files one root may list, and one log scan may take.
inline constexpr std::size_t MAX_REG_FILES = 5000;
// Databases one root may list.
inline constexpr std::size_t MAX_REG_DBS = 500;
// The largest database file a walk accepts.
inline constexpr std::int64_t MAX_DB_BYTES = std::int64_t{2147483648};

// The placeholders {home}, {appdata}, {localappdata}, {xdg_data} and {xdg_config} replaced, in that
// order, then every "/" made the platform's separator. {xdg_data} and {xdg_config} follow
// XDG_DATA_HOME and XDG_CONFIG_HOME (when absolute), else HOME/.local/share and HOME/.config.
// Away from Windows an editor's folder under {appdata} ("Code", "Code - Insiders", "VSCodium",
// "Cursor", "Windsurf") is in the XDG configuration folder.
fs::path reg_path(std::string_view templ);

// The roots one template names on this machine: "{appdata}/Code/..." also stands for the other
// editors' folders; away from Windows {appdata} is the XDG configuration folder for an editor and
// APPDATA (when set) for it and every other application; a "*" in a segment matches names in that
// folder (folders only, but for the last segment), in name order. Nothing for a Windows-only
// template away from Windows.
std::vector<fs::path> reg_roots(std::string_view templ);

// True when the template names only a Windows place on this machine: a drive letter, or an
// application data folder with no value here ({appdata} of a non-editor without APPDATA,
// {localappdata} without LOCALAPPDATA); always false on Windows. A row is Windows-only when every
// one of its templates is.
bool windows_only(std::string_view templ);
bool windows_only(const Source& row);

// The limit flag of the calling thread: set by a walk or a scan that reached a limit.
bool cap_get() noexcept;
void cap_set(bool on) noexcept;

// Canonical paths already listed in one listing.
class Seen {
 public:
  // True (and remembered) when the canonical path of `path` is new.
  bool insert(const fs::path& path);

 private:
  std::unordered_set<std::string> set_;
};

// Log and JSON files of a root: the root itself when it is such a file, else its tree. Sets the
// limit flag past MAX_WALK_ENTRIES file names, or when MAX_REG_FILES files are listed.
std::vector<std::string> reg_files(const fs::path& root, Seen& seen);
// Databases of a root, largest first. Sets the limit flag for a file over MAX_DB_BYTES (passed
// over), past MAX_WALK_ENTRIES file names, or when more than `cap` are listed.
std::vector<std::string> reg_dbs(const fs::path& root, Seen& seen, std::size_t cap = MAX_REG_DBS);

// The listing of a row: every existing root once (by canonical path), its files and then its
// databases; `limited` when a walk reached a limit.
Listing list_row(const Source& row);

// True when at least one of the row's roots exists.
bool any_path_exists(const Source& row);

}  // namespace vireon::collect::registry
