/*
 * Reads the version text from the resource folder on each call, reduces it to the bare version and
 * builds the line that answers a version request.
 */
#include "core/version.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace vireon::core {

std::string program_version() {
  const auto raw = read_file(resource_dir() / "version.txt");
  if (!raw) return "0.0.0";
  std::string_view v = *raw;
  // The mark goes first, so that trim and the "v" test meet the real text.
  if (v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
  v = trim(v);
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return v.empty() || !utf8_valid(v) ? "0.0.0" : std::string(v);
}

bool asks_version(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--version") != args.end();
}

std::string version_line(std::string_view program) {
  return std::string(program) + " " + program_version() + "\n";
}

}  // namespace vireon::core
