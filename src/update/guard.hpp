#pragma once
// The guards every network access and every downloaded file pass: https to an allowed host that
// resolves only to allowed addresses, and paths inside the system's temporary folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/resolve.hpp"
#include "update/addresses.hpp"

namespace vireon::update {

// The parts of an https URL a connection needs.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  int port = 443;
  std::string target;  // path and query, at least "/"
};
// nullopt when the URL has no scheme and host, or a port that is not a number in 1..65535.
std::optional<UrlParts> split_url(const std::string& url);

// A URL that passed the guard, with the address the connection must be made to.
struct GuardedUrl {
  UrlParts parts;
  std::vector<std::string> addresses;  // numeric, every one passed the address policy; in resolver order
};

// The whole guard: scheme https, an allowed host, every resolved address allowed. Throws
// std::runtime_error with "拒绝访问非白名单地址: %s", "拒绝解析到非公网地址的主机 %s → %s" or the
// resolver's error.
GuardedUrl guard_target(const std::string& url);
// `url` unchanged when it passes the guard; throws like guard_target.
std::string guard_url(const std::string& url);

// The path with links resolved when it lies inside the system's temporary folder (or is that
// folder); throws std::runtime_error "路径越出临时目录: %s" otherwise.
std::filesystem::path guard_temp_path(const std::filesystem::path& path);

}  // namespace vireon::update
