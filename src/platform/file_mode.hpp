#pragma once
// File modes: whether the account may change a folder's entries, making files executable, and the
// program's private folders (new private folders: make_private_folder in read_only.hpp).
#include <filesystem>
#include <optional>
#include <string>

namespace vireon::platform {

// True when the current account may create, rename and remove entries in folder `dir`.
bool may_change_entries(const std::filesystem::path& dir);

// Sets the permission bits of `path` (0755-style, owner/group/others) where the system keeps them;
// false when that failed. Systems without such bits accept every call.
bool set_file_mode(const std::filesystem::path& path, unsigned mode);

// Makes `dir` a folder only the current account may use: the folder and its missing parents are
// created with mode 0700, an existing folder of the account is narrowed to 0700. A folder another
// account owns, a name that is not a folder, a folder whose parent every account may change
// (without the sticky bit), or a link in a parent every account may write is refused: the error text
// says why; nullopt when the folder is fit. On Windows the folder is created and must be a folder
// (the account's profile folders are private there).
std::optional<std::string> make_private_dir(const std::filesystem::path& dir);

}  // namespace vireon::platform
