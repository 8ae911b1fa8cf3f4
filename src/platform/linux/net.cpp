#include "platform/net.hpp"

#include <sys/socket.h>

namespace vireon::platform {

bool allow_address_reuse(SocketHandle socket) {
  const int yes = 1;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0;
}

bool set_listen_backlog(SocketHandle socket, int backlog) {
  // Listening again on a listening socket only changes its queue length.
  return ::listen(static_cast<int>(socket), backlog) == 0;
}

}  // namespace vireon::platform
