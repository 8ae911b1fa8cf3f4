#pragma once
// Resources built into the executable (the single-file build on Windows): the page, the icon, the
// version text and the price snapshot, unpacked into a folder of their own on first use.
#include <filesystem>
#include <optional>

namespace vireon::platform {

// Resource ids inside the executable: the index lists "<id> <relative path>" lines, one per file.
inline constexpr int RESOURCE_INDEX_ID = 100;
inline constexpr int RESOURCE_FIRST_FILE_ID = 101;

// The folder holding the executable's built-in resources, unpacked there on the first call (later
// calls and later starts of the same build reuse it); nullopt when the executable carries none,
// which is every Linux build, or when they cannot be unpacked.
std::optional<std::filesystem::path> unpacked_resources();

}  // namespace vireon::platform
