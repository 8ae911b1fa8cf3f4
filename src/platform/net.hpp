#pragma once
// Sockets: options of a listening socket that the HTTP library opened, non-blocking connections and
// a readiness poller for the service's own connection handling, the port probe and the loopback
// resolution check of the shell. A socket travels as a plain integer handle (a descriptor here; a
// socket handle fits it as well).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vireon::platform {

using SocketHandle = std::intptr_t;

// Lets a new listener bind an address whose old connections are still closing (address reuse
// only: a port that another listener holds stays refused). False when the option was refused.
bool allow_address_reuse(SocketHandle socket);

// Sets the queue length of a socket that already listens; false when that failed.
bool set_listen_backlog(SocketHandle socket, int backlog);

inline constexpr SocketHandle NO_SOCKET = -1;

// A listening socket that no one can connect to: a placeholder for a listener whose connections
// are taken elsewhere, which a blocked accept() leaves when it is shut down and closed.
// NO_SOCKET when none could be made.
SocketHandle open_unreachable_listener();

// Switches a socket to non-blocking reads and writes; false when that failed.
bool set_nonblocking(SocketHandle socket);

// One connection taken from a non-blocking listener.
struct Accepted {
  enum class Kind { connection, none, exhausted, failed } kind = Kind::none;
  SocketHandle socket = NO_SOCKET;  // non-blocking, closed on exec
  std::string peer_ip;
  int peer_port = 0;
};
// `none`: no connection waits (or one was given up by its client); `exhausted`: the process is out
// of descriptors or memory for now; `failed`: the listener is unusable.
Accepted accept_connection(SocketHandle listener);

// The outcome of a non-blocking read or write: bytes moved (> 0), END (the peer closed its side;
// reads only), WOULD_BLOCK, or FAILED (the connection is broken).
inline constexpr long IO_END = 0;
inline constexpr long IO_WOULD_BLOCK = -1;
inline constexpr long IO_FAILED = -2;
long receive_some(SocketHandle socket, char* buffer, std::size_t size);
long send_some(SocketHandle socket, const char* data, std::size_t size);  // never raises SIGPIPE

// Ends the sending side (the peer reads the end of the stream) and keeps the socket open.
void shutdown_sending(SocketHandle socket);
void close_socket(SocketHandle socket);

// Readiness of many sockets at once, with a wake-up that another thread may trigger.
class Poller {
 public:
  struct Event {
    std::uint64_t key = 0;
    bool readable = false;
    bool writable = false;
    bool broken = false;  // an error or hang-up on the socket
  };

  Poller();  // throws std::runtime_error when the system refuses
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `socket` under `key` for reading and/or writing; `change` sets the interest anew.
  bool watch(SocketHandle socket, std::uint64_t key, bool read, bool write);
  bool change(SocketHandle socket, std::uint64_t key, bool read, bool write);
  void forget(SocketHandle socket);

  // Waits up to `timeout_ms` (at least one event, the wake-up or the time) and fills `events`; a
  // wake-up gives no event of its own.
  void wait(int timeout_ms, std::vector<Event>& events);
  // Ends a wait in another thread (or the next one); safe from any thread.
  void wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when a TCP socket binds 127.0.0.1:port (without address reuse); the socket is closed again.
bool port_binds(int port);

// A TCP socket listening on 127.0.0.1:port that no other socket may share (no address reuse; on
// Windows exclusive), closed on exec; NO_SOCKET when the port is taken. Close it with
// close_socket(). Tests hold ports with it so that test processes side by side keep apart.
SocketHandle hold_port(int port);

// Resolves `host`. `error` says why the name could not be resolved, else it is empty and
// `non_loopback` names the first of its addresses outside loopback (nullopt when there is none).
struct LoopbackCheck {
  std::string error;
  std::optional<std::string> non_loopback;
};
LoopbackCheck check_resolves_to_loopback(const std::string& host);

}  // namespace vireon::platform
