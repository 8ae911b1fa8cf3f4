// Winsock: socket options, the port probe and the loopback resolution check. The port probe and
// the service's listener use exclusive address use, so no other program can bind the same port
// beside them (plain address reuse on Windows would let it).
#include "platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/win32/wide.hpp"

namespace vireon::platform {
namespace {

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

struct Socket {
  SOCKET s = INVALID_SOCKET;
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0;
  }
  return false;
}

std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool exclusive(SOCKET s) {
  const BOOL yes = TRUE;
  return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes) ==
         0;
}

}  // namespace

bool allow_address_reuse(SocketHandle socket) {
  // Windows lets a listener bind a port whose old connections are still closing without any
  // option; what it needs is the guard against a second listener on the same port.
  return exclusive(static_cast<SOCKET>(socket));
}

bool set_listen_backlog(SocketHandle socket, int backlog) {
  // Winsock keeps the queue length of the first listen; a second call succeeds without change.
  return ::listen(static_cast<SOCKET>(socket), backlog) == 0;
}

bool port_binds(int port) {
  start_winsock();
  Socket sock{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (sock.s == INVALID_SOCKET) return false;
  exclusive(sock.s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(sock.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

LoopbackCheck check_resolves_to_loopback(const std::string& host) {
  start_winsock();
  LoopbackCheck check;
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  if (const int rc = ::GetAddrInfoW(win32_impl::widen(host).c_str(), nullptr, &hints, &found); rc != 0) {
    check.error = win32_impl::error_text(static_cast<DWORD>(rc));
    return check;
  }
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> hold(found, &::FreeAddrInfoW);
  for (const ADDRINFOW* a = found; a != nullptr; a = a->ai_next) {
    if (!is_loopback(a->ai_addr)) {
      check.non_loopback = address_text(a->ai_addr);
      break;
    }
  }
  return check;
}

}  // namespace vireon::platform
