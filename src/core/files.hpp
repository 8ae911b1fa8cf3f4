#pragma once
// Files the program owns are replaced atomically: written to a fresh temporary file in the
// target's folder, then renamed over the target in one step.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::core {

// Writes `content` to a new file named `<prefix>XXXXXX<suffix>` in the folder of `target` and
// renames it over `target`. Returns an error text on failure (the temporary file is removed and
// the old target stays intact), nullopt on success.
std::optional<std::string> write_atomic(const std::filesystem::path& target, std::string_view content,
                                        std::string_view prefix, std::string_view suffix);

// Whole file as bytes, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace vireon::core
