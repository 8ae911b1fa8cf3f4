/*
 * Replaces files through temporary ones, names those, cleans up the ones left behind, and reads
 * whole files. owned_temp_name and temp_name_owner build and take apart the same name format, so a
 * change to one needs the other. remove_leftovers uses the process id in the name to ask whether
 * the owner still runs; remove_stale_unowned has no owner to ask and goes by kind and age instead.
 */
#include "core/files.hpp"

#include <fstream>
#include <sstream>

#include "core/paths.hpp"
#include "platform/files.hpp"

namespace vireon::core {

std::optional<std::string> write_atomic(const std::filesystem::path& target, std::string_view content,
                                        std::string_view prefix, std::string_view suffix) {
  // A bare file name has an empty parent path; "." stands for the current folder, where such a
  // target lies.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  return platform::replace_file(dir, target, content, prefix, suffix);
}

std::string owned_temp_name(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + std::to_string(platform::process_id()) + "-XXXXXX" + std::string(suffix);
}

std::optional<int> temp_name_owner(std::string_view name, std::string_view prefix, std::string_view suffix) {
  constexpr std::size_t RANDOM_CHARS = 6;
  // The 2 stands for at least one digit and the dash. This check also keeps the substr calls below
  // in range and the subtraction for dash from wrapping.
  if (name.size() < prefix.size() + suffix.size() + 2 + RANDOM_CHARS) return std::nullopt;
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Counted from the end: for the middle "4242-aB3xYz", 11 characters long, dash is 4 and the
  // digits before it give 4242.
  const std::size_t dash = middle.size() - RANDOM_CHARS - 1;
  // At most nine digits, so the largest id, 999999999, still fits an int without overflow.
  if (middle[dash] != '-' || dash == 0 || dash > 9) return std::nullopt;
  int pid = 0;
  for (std::size_t i = 0; i < dash; ++i) {
    if (middle[i] < '0' || middle[i] > '9') return std::nullopt;
    pid = pid * 10 + (middle[i] - '0');
  }
  for (std::size_t i = dash + 1; i < middle.size(); ++i) {
    const char c = middle[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return std::nullopt;
  }
  return pid;
}

std::size_t remove_leftovers(const std::filesystem::path& dir, std::string_view prefix,
                             std::string_view suffix) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  const int self = platform::process_id();
  for (const auto& entry : it) {
    const std::string name = path_text(entry.path().filename());
    const auto owner = temp_name_owner(name, prefix, suffix);
    if (!owner || *owner == self || platform::process_alive(*owner)) continue;
    std::error_code gone;
    // remove_all does not follow links: a link of that name goes, never what it points at.
    if (std::filesystem::remove_all(entry.path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

bool is_unowned_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  constexpr std::size_t RANDOM_CHARS = 6;
  // The exact length also keeps the two name forms apart: for the same prefix and suffix, an owned
  // name has at least eight characters between them, never six.
  if (name.size() != prefix.size() + RANDOM_CHARS + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(prefix.size() + RANDOM_CHARS) != suffix)
    return false;
  for (const char c : name.substr(prefix.size(), RANDOM_CHARS)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

std::size_t remove_stale_unowned(const std::filesystem::path& dir, std::string_view prefix,
                                 std::string_view suffix, bool folders, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  const auto cutoff = fs::file_time_type::clock::now() - min_age;
  for (const auto& entry : it) {
    if (!is_unowned_temp_name(path_text(entry.path().filename()), prefix, suffix)) continue;
    std::error_code e;
    // The entry itself, not what a link points at: a link is neither kind.
    const fs::file_type kind = fs::symlink_status(entry.path(), e).type();
    if (e || kind != (folders ? fs::file_type::directory : fs::file_type::regular)) continue;
    const auto changed = fs::last_write_time(entry.path(), e);
    // With a min_age of one hour at 12:00 the cutoff is 11:00, so an entry changed at 11:30 stays.
    // An entry whose time cannot be read stays too.
    if (e || changed > cutoff) continue;
    std::error_code gone;
    // remove_all does not follow links found inside a folder either.
    if (fs::remove_all(entry.path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // For an empty file this sets the fail bit of ss, not of in, so the result is an empty string
  // and not nullopt.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

}  // namespace vireon::core
