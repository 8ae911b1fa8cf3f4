#pragma once
// Loopback ports for tests that start the program, which tries the twenty ports from its test hook
// VIREON_PORT_BASE on. Every test process on the machine, whatever its build tree, takes its ports
// from one grid, so processes side by side never share one:
//   - VIREON_TEST_PORT_BASE names the first port of a block of PORT_BLOCK ports (default
//     DEFAULT_PORT_BLOCK_BASE); the CI script gives each of its stages a block of its own.
//   - A block is cut into slots of PORT_SLOT ports. A test process claims a slot by listening on
//     its first port (no address reuse, so at most one socket of the machine holds it) and owns the
//     slot's other ports while it holds that socket. The first slot tried is derived from the
//     process id; taken ones are skipped.
// webapp/tests/support/ports.js and tests/support/port_slot.py claim slots the same way for the
// page tests and the shell-driven tests.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"

namespace vireon::testing {

inline constexpr int PORT_BLOCK = 1000;
inline constexpr int DEFAULT_PORT_BLOCK_BASE = 10000;  // below the system's ephemeral ports
inline constexpr int PORT_SLOT = 24;                   // the claim port, twenty for the program, spares
inline constexpr int PROGRAM_PORTS = 20;               // how many ports the program tries

// The first port of this process's block: VIREON_TEST_PORT_BASE when it is a usable port number.
inline int port_block_base() {
  if (const auto v = platform::env_var("VIREON_TEST_PORT_BASE")) {
    char* end = nullptr;
    const long n = std::strtol(v->c_str(), &end, 10);
    if (end != v->c_str() && *end == '\0' && n >= 1024 && n + PORT_BLOCK <= 65536) return static_cast<int>(n);
  }
  return DEFAULT_PORT_BLOCK_BASE;
}

// A slot of the block held by this process while the object lives.
class PortSlot {
 public:
  PortSlot() {
    const int slots = PORT_BLOCK / PORT_SLOT;
    const int base = port_block_base();
    const int start = static_cast<int>(platform::process_id() % slots);
    for (int i = 0; i < slots; ++i) {
      const int claim = base + ((start + i) % slots) * PORT_SLOT;
      claim_socket_ = platform::hold_port(claim);
      if (claim_socket_ != platform::NO_SOCKET) {
        first_ = claim + 1;
        return;
      }
    }
    throw std::runtime_error("no free test port slot in " + std::to_string(base) + "-" +
                             std::to_string(base + PORT_BLOCK - 1));
  }
  ~PortSlot() { platform::close_socket(claim_socket_); }
  PortSlot(const PortSlot&) = delete;
  PortSlot& operator=(const PortSlot&) = delete;

  // The first of the slot's ports past the claim: a VIREON_PORT_BASE of its own, whose twenty
  // ports no other test process uses.
  int first() const { return first_; }
  // A port of the slot past the program's twenty, for another server the test starts (n < 3).
  int spare(int n = 0) const { return first_ + PROGRAM_PORTS + n; }

 private:
  platform::SocketHandle claim_socket_ = platform::NO_SOCKET;
  int first_ = 0;
};

}  // namespace vireon::testing
