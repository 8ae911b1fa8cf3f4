/*
 * Checks a URL or a path before it is used and throws when it does not pass. For a URL, the text
 * is split and checked first, then the host is compared with the configured list, and a name
 * lookup happens only for a host on that list. The result carries the numeric addresses that were
 * checked, so a connection can use them without a second lookup. For a path, both it and the
 * temporary folder are resolved and then compared part by part.
 */
#include "update/guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "update/addresses.hpp"
#include "update/config.hpp"

namespace vireon::update {
namespace {

constexpr int DEFAULT_HTTPS_PORT = 443;
constexpr int MAX_PORT = 65535;

[[noreturn]] void refuse_url(const std::string& url) {
  throw std::runtime_error(fmt::format("拒绝访问非白名单地址: {}", url));
}

// A path with links resolved as far as it exists; the rest appended as written.
std::filesystem::path resolved(const std::filesystem::path& p) {
  // Errors are taken as codes, so this never throws for a missing or unreadable path. If links
  // cannot be resolved, the path is still normalised as text, which folds "..".
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  std::filesystem::path r = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

}  // namespace

std::optional<UrlParts> split_url(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  UrlParts p;
  p.scheme = core::lower_ascii(std::string_view(url).substr(0, colon));
  const std::size_t auth_start = colon + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = url.size();
  std::string_view authority = std::string_view(url).substr(auth_start, auth_end - auth_start);
  // The last '@' ends the user information, so the host that gets checked is the one behind it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  p.host = core::lower_ascii(host);
  p.port = DEFAULT_HTTPS_PORT;
  if (!port.empty()) {
    // At most five digits keeps std::stoi from overflowing; 99999 still gets this far and fails
    // the range check below. An empty port, as in "host:", keeps 443.
    if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        port.size() > 5) {
      return std::nullopt;
    }
    p.port = std::stoi(std::string(port));
    if (p.port < 1 || p.port > MAX_PORT) return std::nullopt;
  }
  std::string target = url.substr(auth_end);
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  p.target = std::move(target);
  return p;
}

GuardedUrl guard_target(const std::string& url) {
  const Config cfg = config();
  const auto parts = split_url(url);
  // Control characters or spaces would change the request line the library writes.
  const bool clean = std::none_of(
      url.begin(), url.end(), [](char ch) { return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f; });
  if (!parts || !clean || parts->scheme != "https") refuse_url(url);
  if (std::find(cfg.allowed_hosts.begin(), cfg.allowed_hosts.end(), parts->host) == cfg.allowed_hosts.end()) {
    refuse_url(url);
  }
  const platform::Resolution res = platform::resolve_tcp(parts->host, DEFAULT_HTTPS_PORT);
  if (!res.error.empty())
    throw std::runtime_error(fmt::format("无法解析主机 {}: {}", parts->host, res.error));
  // One refused address refuses the whole host, even when the others are allowed. Without a
  // configured policy no address passes.
  for (const auto& a : res.addresses) {
    if (!cfg.address_allowed || !cfg.address_allowed(a)) {
      throw std::runtime_error(fmt::format("拒绝解析到非公网地址的主机 {} → {}", parts->host, a.text));
    }
  }
  GuardedUrl g{*parts, {}};
  for (const auto& a : res.addresses) g.addresses.push_back(a.text);
  return g;
}

std::string guard_url(const std::string& url) {
  (void)guard_target(url);
  return url;
}

// Comparing whole components matters: with the folder "/tmp", a text prefix test would accept
// "/tmpx/a", while here "tmpx" differs from "tmp".
std::filesystem::path guard_temp_path(const std::filesystem::path& path) {
  const std::filesystem::path temp = resolved(core::temp_dir());
  const std::filesystem::path p = resolved(path);
  auto t = temp.begin();
  auto q = p.begin();
  for (; t != temp.end(); ++t, ++q) {
    // "/tmp/" iterates as "/", "tmp" and an empty part; comparing that last one would refuse valid
    // paths.
    if (t->empty() && std::next(t) == temp.end()) break;  // a trailing separator
    if (q == p.end() || *t != *q)
      throw std::runtime_error(fmt::format("路径越出临时目录: {}", core::path_text(path)));
  }
  return p;
}

}  // namespace vireon::update
