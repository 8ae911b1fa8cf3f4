// Winsock: socket options, non-blocking connections, the readiness poller (WSAPoll with a loopback
// socket pair for wake-ups), the port probe and the loopback resolution check. The port probe and
// the service's listener use exclusive address use, so no other program can bind the same port
// beside them (plain address reuse on Windows would let it).
#include "platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: the local-socket address needs its types.
#include <afunix.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/files.hpp"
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

// A socket that child processes do not inherit.
SOCKET new_socket(int family, int type, int protocol) {
  start_winsock();
  return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

SOCKET to_socket(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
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

SocketHandle open_unreachable_listener() {
  // A local (AF_UNIX) socket bound to a name in the temporary folder that is removed at once:
  // once the name is gone no one can connect, and the socket still listens. A TCP placeholder
  // would not do: any program of this machine could reach it.
  Socket sock{new_socket(AF_UNIX, SOCK_STREAM, 0)};
  if (sock.s == INVALID_SOCKET) return NO_SOCKET;
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"vr-idle-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(counter++);
  // A socket name is bytes; a folder spelt in ASCII reads the same whichever code page the system
  // takes them in. A temporary folder under a non-ASCII account name is tried by its short name;
  // one that has none gets no placeholder (the caller keeps the library's own connection handling).
  std::wstring dir = temp_dir().wstring();
  auto ascii = [](const std::wstring& w) {
    for (const wchar_t c : w) {
      if (c == 0 || c >= 0x80) return false;
    }
    return true;
  };
  if (!ascii(dir)) {
    std::wstring short_dir(MAX_PATH, L'\0');
    const DWORD n = ::GetShortPathNameW(dir.c_str(), short_dir.data(), static_cast<DWORD>(short_dir.size()));
    if (n == 0 || n >= short_dir.size()) return NO_SOCKET;
    short_dir.resize(n);
    dir = short_dir;
  }
  const std::wstring wide = (std::filesystem::path(dir) / name).wstring();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!ascii(wide) || wide.size() >= sizeof addr.sun_path) return NO_SOCKET;
  for (std::size_t i = 0; i < wide.size(); ++i) addr.sun_path[i] = static_cast<char>(wide[i]);
  const bool bound = ::bind(sock.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::DeleteFileW(wide.c_str());
  if (!bound || ::listen(sock.s, 1) != 0) return NO_SOCKET;
  const SOCKET s = sock.s;
  sock.s = INVALID_SOCKET;
  return static_cast<SocketHandle>(s);
}

bool set_nonblocking(SocketHandle socket) {
  u_long on = 1;
  return ::ioctlsocket(to_socket(socket), FIONBIO, &on) == 0;
}

Accepted accept_connection(SocketHandle listener) {
  Accepted out;
  sockaddr_storage peer{};
  int len = sizeof peer;
  const SOCKET s = ::accept(to_socket(listener), reinterpret_cast<sockaddr*>(&peer), &len);
  if (s == INVALID_SOCKET) {
    switch (::WSAGetLastError()) {
      case WSAEWOULDBLOCK:
      case WSAEINTR:
      case WSAECONNRESET:  // the client gave up before it was taken
        out.kind = Accepted::Kind::none;
        break;
      case WSAEMFILE:
      case WSAENOBUFS:
        out.kind = Accepted::Kind::exhausted;
        break;
      default:
        out.kind = Accepted::Kind::failed;
    }
    return out;
  }
  // A taken socket shares the listener's properties; inheritance and blocking are set anyway, so
  // the contract does not hang on how the listener was made.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    ::closesocket(s);
    out.kind = Accepted::Kind::none;
    return out;
  }
  out.kind = Accepted::Kind::connection;
  out.socket = static_cast<SocketHandle>(s);
  const auto* sa = reinterpret_cast<const sockaddr*>(&peer);
  out.peer_ip = address_text(sa);
  if (sa->sa_family == AF_INET) out.peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) out.peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  const BOOL yes = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  return out;
}

namespace {

long io_result(int n) {
  if (n > 0) return static_cast<long>(n);
  if (n == 0) return IO_END;
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINTR) return IO_WOULD_BLOCK;
  return IO_FAILED;
}

// Winsock counts in int: one call moves at most this much.
int io_size(std::size_t size) {
  constexpr std::size_t MAX_IO = 1U << 30;
  return static_cast<int>(size < MAX_IO ? size : MAX_IO);
}

}  // namespace

long receive_some(SocketHandle socket, char* buffer, std::size_t size) {
  return io_result(::recv(to_socket(socket), buffer, io_size(size), 0));
}

long send_some(SocketHandle socket, const char* data, std::size_t size) {
  if (size == 0) return 0;
  const int n = ::send(to_socket(socket), data, io_size(size), 0);
  if (n == 0) return IO_WOULD_BLOCK;
  return io_result(n);
}

void shutdown_sending(SocketHandle socket) {
  ::shutdown(to_socket(socket), SD_SEND);
}

void close_socket(SocketHandle socket) {
  if (socket != NO_SOCKET) ::closesocket(to_socket(socket));
}

namespace {

// A connected pair of loopback TCP sockets: one end wakes the poller, which watches the other.
// The accepted end is checked to be this process's own connection, not another program's.
bool socket_pair(SOCKET& reader, SOCKET& writer) {
  Socket listener{new_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (listener.s == INVALID_SOCKET) return false;
  exclusive(listener.s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(listener.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener.s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listener.s, 4) != 0)
    return false;
  Socket out{new_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (out.s == INVALID_SOCKET || ::connect(out.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return false;
  sockaddr_in mine{};
  int mine_len = sizeof mine;
  if (::getsockname(out.s, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) return false;
  for (int tries = 0; tries < 4; ++tries) {
    sockaddr_in peer{};
    int peer_len = sizeof peer;
    Socket in{::accept(listener.s, reinterpret_cast<sockaddr*>(&peer), &peer_len)};
    if (in.s == INVALID_SOCKET) return false;
    if (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr) continue;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(in.s), HANDLE_FLAG_INHERIT, 0);
    u_long on = 1;
    if (::ioctlsocket(in.s, FIONBIO, &on) != 0 || ::ioctlsocket(out.s, FIONBIO, &on) != 0) return false;
    reader = in.s;
    writer = out.s;
    in.s = INVALID_SOCKET;
    out.s = INVALID_SOCKET;
    return true;
  }
  return false;
}

}  // namespace

struct Poller::State {
  struct Entry {
    SOCKET socket = INVALID_SOCKET;
    std::uint64_t key = 0;
    bool read = false;
    bool write = false;
  };
  std::mutex mu;  // guards `entries`
  std::vector<Entry> entries;
  SOCKET wake_reader = INVALID_SOCKET;
  SOCKET wake_writer = INVALID_SOCKET;
  std::atomic<bool> wake_pending{false};
  std::vector<WSAPOLLFD> fds;
  std::vector<Entry> polled;

  ~State() {
    if (wake_reader != INVALID_SOCKET) ::closesocket(wake_reader);
    if (wake_writer != INVALID_SOCKET) ::closesocket(wake_writer);
  }
};

Poller::Poller() : state_(std::make_unique<State>()) {
  if (!socket_pair(state_->wake_reader, state_->wake_writer))
    throw std::runtime_error("poller: " + win32_impl::error_text(static_cast<DWORD>(::WSAGetLastError())));
}

Poller::~Poller() = default;

bool Poller::watch(SocketHandle socket, std::uint64_t key, bool read, bool write) {
  std::lock_guard lock(state_->mu);
  for (const auto& e : state_->entries) {
    if (e.socket == to_socket(socket)) return false;
  }
  state_->entries.push_back({to_socket(socket), key, read, write});
  return true;
}

bool Poller::change(SocketHandle socket, std::uint64_t key, bool read, bool write) {
  std::lock_guard lock(state_->mu);
  for (auto& e : state_->entries) {
    if (e.socket == to_socket(socket)) {
      e = {to_socket(socket), key, read, write};
      return true;
    }
  }
  return false;
}

void Poller::forget(SocketHandle socket) {
  std::lock_guard lock(state_->mu);
  auto& v = state_->entries;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].socket == to_socket(socket)) {
      v[i] = v.back();
      v.pop_back();
      return;
    }
  }
}

void Poller::wait(int timeout_ms, std::vector<Event>& events) {
  events.clear();
  State& st = *state_;
  st.fds.clear();
  st.polled.clear();
  st.fds.push_back({st.wake_reader, POLLRDNORM, 0});
  {
    std::lock_guard lock(st.mu);
    for (const auto& e : st.entries) {
      // A socket watched for nothing stays out: WSAPoll would still report its hang-up on every
      // call, and the caller has asked not to hear of it.
      if (!e.read && !e.write) continue;
      SHORT wanted = 0;
      if (e.read) wanted |= POLLRDNORM;
      if (e.write) wanted |= POLLWRNORM;
      st.fds.push_back({e.socket, wanted, 0});
      st.polled.push_back(e);
    }
  }
  const int n = ::WSAPoll(st.fds.data(), static_cast<ULONG>(st.fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (n <= 0) return;
  if (st.fds[0].revents != 0) {
    st.wake_pending.store(false);
    char drain[64];
    while (::recv(st.wake_reader, drain, sizeof drain, 0) > 0) {
    }
  }
  for (std::size_t i = 1; i < st.fds.size(); ++i) {
    const SHORT got = st.fds[i].revents;
    if (got == 0) continue;
    const State::Entry& e = st.polled[i - 1];
    Event out;
    out.key = e.key;
    // WSAPoll reports the peer's half-close as a hang-up. Like a readable end of stream it matters
    // only while reading: a connection that is only sending its reply can still send.
    const bool hung_up = (got & POLLHUP) != 0;
    out.readable = e.read && ((got & POLLRDNORM) != 0 || hung_up);
    out.writable = e.write && (got & POLLWRNORM) != 0;
    out.broken = (got & (POLLERR | POLLNVAL)) != 0;
    if (out.readable || out.writable || out.broken) events.push_back(out);
  }
}

void Poller::wake() {
  // One byte in flight is enough; a full pipe must never block the caller.
  if (state_->wake_pending.exchange(true)) return;
  const char one = 1;
  ::send(state_->wake_writer, &one, 1, 0);
}

namespace {

// Binds `sock`, a new TCP socket, to 127.0.0.1:port for exclusive use; false when that failed.
bool bind_exclusive_loopback(Socket& sock, int port) {
  sock.s = new_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock.s == INVALID_SOCKET) return false;
  exclusive(sock.s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(sock.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

bool port_binds(int port) {
  Socket sock;
  return bind_exclusive_loopback(sock, port);
}

SocketHandle hold_port(int port) {
  Socket sock;
  if (!bind_exclusive_loopback(sock, port) || ::listen(sock.s, 1) != 0) return NO_SOCKET;
  return static_cast<SocketHandle>(std::exchange(sock.s, INVALID_SOCKET));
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
