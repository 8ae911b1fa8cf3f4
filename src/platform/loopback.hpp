#pragma once
// The loopback checks of the shell: whether a port is free there and whether a host name resolves
// to loopback addresses only.
#include <optional>
#include <string>

namespace vireon::platform {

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
