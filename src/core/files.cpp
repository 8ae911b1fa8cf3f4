#include "core/files.hpp"

#include <fstream>
#include <sstream>

#include "platform/files.hpp"

namespace vireon::core {

std::optional<std::string> write_atomic(const std::filesystem::path& target, std::string_view content,
                                        std::string_view prefix, std::string_view suffix) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  return platform::replace_file(dir, target, content, prefix, suffix);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

}  // namespace vireon::core
