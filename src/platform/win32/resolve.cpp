// Name resolution with GetAddrInfoW (the host name travels as UTF-16, so an international name
// reaches the resolver unchanged).
#include "platform/resolve.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/win32/wide.hpp"

namespace vireon::platform {

// Asks the system resolver for the TCP addresses of a host and returns them in the resolver's
// order, each with its family, raw bytes and text form. Winsock is started once, before the first
// query. A failed query, or one that leaves no IPv4 or IPv6 address, gives an empty list and a
// text in error.
Resolution resolve_tcp(const std::string& host, int port) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  Resolution out;
  // The zeroed family means AF_UNSPEC, so IPv4 and IPv6 are both asked for.
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  const std::wstring service = std::to_wstring(port);
  if (const int rc = ::GetAddrInfoW(win32_impl::widen(host).c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    out.error = win32_impl::error_text(static_cast<DWORD>(rc));
    return out;
  }
  // Frees the whole chain on leaving; the loop only reads it, and each result holds its own copy.
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> hold(found, &::FreeAddrInfoW);
  for (const ADDRINFOW* a = found; a != nullptr; a = a->ai_next) {
    ResolvedAddress r;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      r.family = 4;
      std::memcpy(r.bytes.data(), &in->sin_addr, 4);
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      r.family = 6;
      std::memcpy(r.bytes.data(), &in6->sin6_addr, 16);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    r.text = buf;
    // Compares the text forms, so an address the resolver lists twice is returned once, at its
    // first place.
    const bool seen = std::any_of(out.addresses.begin(), out.addresses.end(),
                                  [&](const ResolvedAddress& o) { return o.text == r.text; });
    if (!seen) out.addresses.push_back(std::move(r));
  }
  if (out.addresses.empty()) out.error = "no address";
  return out;
}

}  // namespace vireon::platform
