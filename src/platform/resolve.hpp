#pragma once
// Name resolution for outgoing connections: every address a host name has for a TCP port, as raw
// bytes that an address policy can judge and as the text a connection can be made to.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vireon::platform {

struct ResolvedAddress {
  int family = 4;                        // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first four
  std::string text;                      // numeric form ("192.0.2.1", "2001:db8::1")
};

// `error` says why the name could not be resolved (empty on success); `addresses` keeps the
// resolver's order without repeats.
struct Resolution {
  std::string error;
  std::vector<ResolvedAddress> addresses;
};

Resolution resolve_tcp(const std::string& host, int port);

}  // namespace vireon::platform
