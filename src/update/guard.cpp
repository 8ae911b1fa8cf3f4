#include "update/guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "update/config.hpp"

namespace vireon::update {
namespace {

constexpr int DEFAULT_HTTPS_PORT = 443;
constexpr int MAX_PORT = 65535;

// One block of a special-purpose registry: the prefix's bytes and its length in bits.
struct Block {
  std::array<std::uint8_t, 16> bytes;
  int bits;
};

bool in_block(const std::uint8_t* addr, const Block& b) {
  const int whole = b.bits / 8;
  if (!std::equal(addr, addr + whole, b.bytes.begin())) return false;
  const int rest = b.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (addr[whole] & mask) == (b.bytes[whole] & mask);
}

// IPv4 blocks that are not globally reachable (the 192.0.0.0/24 exceptions are handled apart).
const Block V4_REFUSED[] = {
    {{0}, 8},              // this network
    {{10}, 8},             // private
    {{100, 64}, 10},       // shared address space
    {{127}, 8},            // loopback
    {{169, 254}, 16},      // link-local
    {{172, 16}, 12},       // private
    {{192, 0, 0}, 24},     // IETF protocol assignments
    {{192, 0, 2}, 24},     // documentation
    {{192, 88, 99}, 24},   // former 6to4 relay anycast
    {{192, 168}, 16},      // private
    {{198, 18}, 15},       // benchmarking
    {{198, 51, 100}, 24},  // documentation
    {{203, 0, 113}, 24},   // documentation
    {{224}, 4},            // multicast
    {{240}, 4},            // reserved, limited broadcast included
};

// IPv6 blocks that are globally reachable although a refused block below contains them.
const Block V6_GLOBAL_EXCEPTIONS[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},  // port control anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},  // TURN anycast
    {{0x20, 0x01, 0x00, 0x03}, 32},                                          // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                              // AS112-v6
    {{0x20, 0x01, 0x00, 0x20}, 28},                                          // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28},                                          // drone remote ID
};

const Block V6_REFUSED[] = {
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use IPv4/IPv6 translation
    {{0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64},        // discard-only
    {{0x20, 0x01, 0x00, 0x00}, 23},              // IETF protocol assignments (Teredo included)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
    {{0x3f, 0xff}, 20},                          // documentation
    {{0x5f, 0x00}, 16},                          // segment routing
    {{0xfc}, 7},                                 // unique-local
    {{0xfe, 0x80}, 10},                          // link-local
    {{0xfe, 0xc0}, 10},                          // former site-local
    {{0xff}, 8},                                 // multicast
};

bool v4_global(const std::uint8_t* a) {
  // 192.0.0.9 and 192.0.0.10 (anycast services) are global inside a refused /24.
  if (a[0] == 192 && a[1] == 0 && a[2] == 0 && (a[3] == 9 || a[3] == 10)) return true;
  return std::none_of(std::begin(V4_REFUSED), std::end(V4_REFUSED),
                      [&](const Block& b) { return in_block(a, b); });
}

bool v6_global(const std::uint8_t* a) {
  const bool first_80_zero = std::all_of(a, a + 10, [](std::uint8_t x) { return x == 0; });
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) forms: the IPv4 address decides.
  // The compatible range also holds :: (unspecified) and ::1 (loopback), refused either way.
  if (first_80_zero && a[10] == 0xff && a[11] == 0xff) return v4_global(a + 12);
  if (first_80_zero && a[10] == 0 && a[11] == 0) {
    const bool low_only = a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1;
    return !low_only && v4_global(a + 12);
  }
  // NAT64 (64:ff9b::/96) and 6to4 (2002::/16) carry an IPv4 address that decides as well.
  static const Block NAT64 = {{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96};
  if (in_block(a, NAT64)) return v4_global(a + 12);
  if (a[0] == 0x20 && a[1] == 0x02) return v4_global(a + 2);
  for (const Block& b : V6_GLOBAL_EXCEPTIONS) {
    if (in_block(a, b)) return true;
  }
  return std::none_of(std::begin(V6_REFUSED), std::end(V6_REFUSED),
                      [&](const Block& b) { return in_block(a, b); });
}

[[noreturn]] void refuse_url(const std::string& url) {
  throw std::runtime_error(fmt::format("拒绝访问非白名单地址: {}", url));
}

// A path with links resolved as far as it exists; the rest appended as written.
std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  std::filesystem::path r = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

}  // namespace

bool globally_reachable(const platform::ResolvedAddress& address) {
  return address.family == 4 ? v4_global(address.bytes.data()) : v6_global(address.bytes.data());
}

std::optional<UrlParts> split_url(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  UrlParts p;
  p.scheme = core::lower_ascii(std::string_view(url).substr(0, colon));
  const std::size_t auth_start = colon + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = url.size();
  std::string_view authority = std::string_view(url).substr(auth_start, auth_end - auth_start);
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

std::filesystem::path guard_temp_path(const std::filesystem::path& path) {
  const std::filesystem::path temp = resolved(core::temp_dir());
  const std::filesystem::path p = resolved(path);
  auto t = temp.begin();
  auto q = p.begin();
  for (; t != temp.end(); ++t, ++q) {
    if (t->empty() && std::next(t) == temp.end()) break;  // a trailing separator
    if (q == p.end() || *t != *q)
      throw std::runtime_error(fmt::format("路径越出临时目录: {}", core::path_text(path)));
  }
  return p;
}

}  // namespace vireon::update
