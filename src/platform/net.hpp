#pragma once
// Options of a listening socket that the HTTP library opened. A socket travels as a plain integer
// handle (a descriptor here; a socket handle fits it as well).
#include <cstdint>

namespace vireon::platform {

using SocketHandle = std::intptr_t;

// Lets a new listener bind an address whose old connections are still closing (address reuse
// only: a port that another listener holds stays refused). False when the option was refused.
bool allow_address_reuse(SocketHandle socket);

// Sets the queue length of a socket that already listens; false when that failed.
bool set_listen_backlog(SocketHandle socket, int backlog);

}  // namespace vireon::platform
