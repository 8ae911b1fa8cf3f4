#pragma once
// File modes: whether the account may change a folder's entries, and making files executable.
#include <filesystem>

namespace vireon::platform {

// True when the current account may create, rename and remove entries in folder `dir`.
bool may_change_entries(const std::filesystem::path& dir);

// Sets the permission bits of `path` (0755-style, owner/group/others) where the system keeps them;
// false when that failed. Systems without such bits accept every call.
bool set_file_mode(const std::filesystem::path& path, unsigned mode);

}  // namespace vireon::platform
