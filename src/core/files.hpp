#pragma once
// Files the program owns are replaced atomically: written to a fresh temporary file in the
// target's folder, then renamed over the target in one step.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::core {

// Writes `content` to a new file named `<prefix><pid>-XXXXXX<suffix>` in the folder of `target` and
// renames it over `target`. Returns an error text on failure (the temporary file is removed and
// the old target stays intact), nullopt on success.
std::optional<std::string> write_atomic(const std::filesystem::path& target, std::string_view content,
                                        std::string_view prefix, std::string_view suffix);

// A name the program gives its temporary files and folders: `<prefix><pid>-XXXXXX<suffix>`, the
// owner's process id and six random characters.
std::string owned_temp_name(std::string_view prefix, std::string_view suffix);

// The owner's process id of a name of that form with this prefix and suffix; nullopt for any other
// name.
std::optional<int> temp_name_owner(std::string_view name, std::string_view prefix, std::string_view suffix);

// Removes, with everything inside, the entries of `dir` named like the program's temporary files
// with this prefix and suffix whose owner process no longer runs (a crash or kill left them). The
// running process's own and other live processes' entries stay. Returns how many went.
std::size_t remove_leftovers(const std::filesystem::path& dir, std::string_view prefix,
                             std::string_view suffix);

// Whether `name` has the form older versions gave their temporary files and folders, which named no
// owner: `<prefix>`, six letters or digits, `<suffix>`.
bool is_unowned_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix);

// Removes, with everything inside, the entries of `dir` with such an unowned name that are of the
// kind the older versions made (a folder when `folders`, else a regular file) and were last changed
// longer than `min_age` ago, so that an older version still at work keeps its files. Links are
// never followed nor removed. Returns how many went.
std::size_t remove_stale_unowned(const std::filesystem::path& dir, std::string_view prefix,
                                 std::string_view suffix, bool folders, std::chrono::seconds min_age);

// Whole file as bytes, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace vireon::core
