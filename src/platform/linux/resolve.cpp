// Name resolution with getaddrinfo.
#include "platform/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vireon::platform {

// Keeps the order of getaddrinfo, which sorts by preference, and lists each address once. The port
// only goes in as the service and is not part of the result.
Resolution resolve_tcp(const std::string& host, int port) {
  Resolution out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    out.error = gai_strerror(rc);
    return out;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, &freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    ResolvedAddress r;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      r.family = 4;
      // The bytes stay in network order; an IPv4 address fills the first 4, an IPv6 address all
      // 16.
      std::memcpy(r.bytes.data(), &in->sin_addr, 4);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      r.family = 6;
      std::memcpy(r.bytes.data(), &in6->sin6_addr, 16);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    r.text = buf;
    // Addresses are compared by their text, so two entries that differ only in the IPv6 scope
    // become one.
    const bool seen = std::any_of(out.addresses.begin(), out.addresses.end(),
                                  [&](const ResolvedAddress& o) { return o.text == r.text; });
    if (!seen) out.addresses.push_back(std::move(r));
  }
  // The lookup can succeed and still leave nothing, when it returned only other families.
  if (out.addresses.empty()) out.error = "no address";
  return out;
}

}  // namespace vireon::platform
