#pragma once
// Sockets: options of a listening socket that the HTTP library opened, the port probe and the
// loopback resolution check of the shell. A socket travels as a plain integer handle (a descriptor
// here; a socket handle fits it as well).
#include <cstdint>
#include <optional>
#include <string>

namespace vireon::platform {

using SocketHandle = std::intptr_t;

// Lets a new listener bind an address whose old connections are still closing (address reuse
// only: a port that another listener holds stays refused). False when the option was refused.
bool allow_address_reuse(SocketHandle socket);

// Sets the queue length of a socket that already listens; false when that failed.
bool set_listen_backlog(SocketHandle socket, int backlog);

// True when a TCP socket binds 127.0.0.1:port (without address reuse); the socket is closed again.
bool port_binds(int port);

// Resolves `host`. `error` says why the name could not be resolved, else it is empty and
// `non_loopback` names the first of its addresses outside loopback (nullopt when there is none).
struct LoopbackCheck {
  std::string error;
  std::optional<std::string> non_loopback;
};
LoopbackCheck check_resolves_to_loopback(const std::string& host);

}  // namespace vireon::platform
