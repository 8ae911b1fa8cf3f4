// Socket options, non-blocking connections, the readiness poller (epoll with an eventfd for
// wake-ups), the port probe and the loopback resolution check with BSD sockets and getaddrinfo.
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/files.hpp"
#include "platform/linux/fd.hpp"

namespace vireon::platform {
namespace {

// For IPv4 the whole 127 block counts, for IPv6 only ::1; any other family is not loopback.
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

// The buffer is sized for the longer IPv6 form and starts zeroed, so a family other than these two
// gives an empty string.
std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

bool allow_address_reuse(SocketHandle socket) {
  const int yes = 1;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0;
}

bool set_listen_backlog(SocketHandle socket, int backlog) {
  // Listening again on a listening socket only changes its queue length.
  return ::listen(static_cast<int>(socket), backlog) == 0;
}

SocketHandle open_unreachable_listener() {
  FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return NO_SOCKET;
  // Bound to a name in a private folder that is removed at once: once the name is gone no one can
  // connect, and the socket still listens.
  std::string dir = (temp_dir() / "vr-idle-XXXXXX").string();
  bool bound = false;
  // mkdtemp writes the generated name over the X's in place, so `dir` names the real folder from
  // here on.
  if (::mkdtemp(dir.data()) != nullptr) {
    const std::string path = dir + "/s";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating zero that the copy includes.
    if (path.size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      bound = ::bind(linux_impl::fd_of(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      ::unlink(path.c_str());
    }
    ::rmdir(dir.c_str());
  }
  if (!bound) {
    // A folder name too long for a socket name: an automatic abstract name, which only a process
    // of this machine that looks it up could reach.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length covers the family field alone, which is what makes Linux choose the abstract name
    // itself.
    if (::bind(linux_impl::fd_of(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof(sa_family_t)) != 0)
      return NO_SOCKET;
  }
  if (::listen(linux_impl::fd_of(fd), 1) != 0) return NO_SOCKET;
  // Ownership passes to the caller, who ends it with close_socket().
  return fd.release();
}

bool set_nonblocking(SocketHandle socket) {
  const int fd = static_cast<int>(socket);
  const int flags = ::fcntl(fd, F_GETFL);
  // The flag is added to those already set; writing O_NONBLOCK alone would clear the others.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Sorts accept errors by what the caller can do next: wait for readiness again, back off until
// resources return, or give up on the listener.
Accepted accept_connection(SocketHandle listener) {
  Accepted out;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      // Where both names share one value, a second case label would not compile, hence the
      // preprocessor check.
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        out.kind = Accepted::Kind::none;
        break;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        out.kind = Accepted::Kind::exhausted;
        break;
      default:
        out.kind = Accepted::Kind::failed;
    }
    return out;
  }
  out.kind = Accepted::Kind::connection;
  out.socket = fd;
  const auto* sa = reinterpret_cast<const sockaddr*>(&peer);
  out.peer_ip = address_text(sa);
  if (sa->sa_family == AF_INET) out.peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) out.peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return out;
}

namespace {

// Reads errno, so it must run directly after the system call. An interrupted call counts as
// would-block, leaving the retry to the caller.
long io_result(ssize_t n) {
  if (n > 0) return static_cast<long>(n);
  if (n == 0) return IO_END;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IO_WOULD_BLOCK;
  return IO_FAILED;
}

}  // namespace

// The buffer needs room for at least one byte: a zero-size recv returns 0, which would read as
// IO_END.
long receive_some(SocketHandle socket, char* buffer, std::size_t size) {
  return io_result(::recv(static_cast<int>(socket), buffer, size, 0));
}

long send_some(SocketHandle socket, const char* data, std::size_t size) {
  if (size == 0) return 0;
  const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
  // A zero here must not reach io_result(), which would turn it into IO_END, an outcome kept for
  // reads.
  if (n == 0) return IO_WOULD_BLOCK;
  return io_result(n);
}

void shutdown_sending(SocketHandle socket) {
  ::shutdown(static_cast<int>(socket), SHUT_WR);
}

void close_socket(SocketHandle socket) {
  if (socket != NO_SOCKET) ::close(static_cast<int>(socket));
}

// `buffer` is reused by each wait(), so only one thread may wait at a time. It takes up to 256
// events per call; further ready sockets show up in later calls.
struct Poller::State {
  FileHandle epoll;
  FileHandle wakeup;
  std::vector<epoll_event> buffer = std::vector<epoll_event>(256);
};

namespace {

// Reserved for the eventfd: wait() swallows events with this key, so no socket may be watched
// under it.
constexpr std::uint64_t WAKE_KEY = ~std::uint64_t{0};

// With both flags false the mask is 0, yet epoll still reports errors and full hang-ups. Without
// EPOLLET, readiness is level-triggered and repeats until it is dealt with.
std::uint32_t interest(bool read, bool write) {
  // The peer's half-close is reported only while reading: a connection whose reply is being
  // prepared must not wake the poller over and over.
  std::uint32_t ev = 0;
  if (read) ev |= EPOLLIN | EPOLLRDHUP;
  if (write) ev |= EPOLLOUT;
  return ev;
}

}  // namespace

Poller::Poller() : state_(std::make_unique<State>()) {
  state_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  state_->wakeup.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state_->epoll || !state_->wakeup)
    throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = WAKE_KEY;
  if (::epoll_ctl(linux_impl::fd_of(state_->epoll), EPOLL_CTL_ADD, linux_impl::fd_of(state_->wakeup), &ev) !=
      0)
    throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
}

// Defaulted here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Poller::~Poller() = default;

// Fails for a socket that is already watched; change() is the call for that.
bool Poller::watch(SocketHandle socket, std::uint64_t key, bool read, bool write) {
  epoll_event ev{};
  ev.events = interest(read, write);
  ev.data.u64 = key;
  return ::epoll_ctl(linux_impl::fd_of(state_->epoll), EPOLL_CTL_ADD, static_cast<int>(socket), &ev) == 0;
}

// EPOLL_CTL_MOD overwrites the stored key along with the interest, so the key must be passed
// again. Fails when the socket is not watched.
bool Poller::change(SocketHandle socket, std::uint64_t key, bool read, bool write) {
  epoll_event ev{};
  ev.events = interest(read, write);
  ev.data.u64 = key;
  return ::epoll_ctl(linux_impl::fd_of(state_->epoll), EPOLL_CTL_MOD, static_cast<int>(socket), &ev) == 0;
}

void Poller::forget(SocketHandle socket) {
  ::epoll_ctl(linux_impl::fd_of(state_->epoll), EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

// A failed or interrupted epoll_wait returns -1, the loop is skipped and `events` stays empty,
// just as after a timeout. A negative timeout waits without limit.
void Poller::wait(int timeout_ms, std::vector<Event>& events) {
  events.clear();
  const int n = ::epoll_wait(linux_impl::fd_of(state_->epoll), state_->buffer.data(),
                             static_cast<int>(state_->buffer.size()), timeout_ms);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = state_->buffer[static_cast<std::size_t>(i)];
    if (e.data.u64 == WAKE_KEY) {
      std::uint64_t count = 0;
      // The counter must be drained, or the eventfd would stay readable and end every later wait
      // at once. The descriptor is non-blocking, so the read after the draining one fails and ends
      // the loop.
      while (::read(linux_impl::fd_of(state_->wakeup), &count, sizeof count) > 0) {
      }
      continue;
    }
    Event out;
    out.key = e.data.u64;
    // A half-close counts as readable so that the caller reads on and meets IO_END.
    out.readable = (e.events & (EPOLLIN | EPOLLRDHUP)) != 0;
    out.writable = (e.events & EPOLLOUT) != 0;
    out.broken = (e.events & (EPOLLERR | EPOLLHUP)) != 0;
    events.push_back(out);
  }
}

// The eventfd counter keeps the signal until wait() reads it, so a wake before the wait is not
// lost, and several wakes merge into one. The result can be ignored: a counter too full to add to
// is already readable.
void Poller::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(linux_impl::fd_of(state_->wakeup), &one, sizeof one);
}

namespace {

// A new TCP socket bound to 127.0.0.1:port without address reuse; an empty handle when the port
// is taken.
FileHandle bound_loopback(int port) {
  FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The cast keeps 16 bits, so `port` must lie within 0..65535; 65616 would become 80. Port 0 lets
  // the system pick a free one.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(linux_impl::fd_of(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

}  // namespace

// The temporary handle ends with this statement, so the answer is a snapshot: another process may
// take the port right afterwards. Use hold_port() to keep it.
bool port_binds(int port) {
  return static_cast<bool>(bound_loopback(port));
}

SocketHandle hold_port(int port) {
  FileHandle fd = bound_loopback(port);
  if (!fd || ::listen(linux_impl::fd_of(fd), 1) != 0) return NO_SOCKET;
  return fd.release();
}

LoopbackCheck check_resolves_to_loopback(const std::string& host) {
  LoopbackCheck check;
  addrinfo hints{};
  // The family stays unspecified, so IPv4 and IPv6 results are both checked. Naming one socket
  // type avoids repeats of an address for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    check.error = gai_strerror(rc);
    return check;
  }
  // Frees the whole list on return; the error path above leaves before there is a list to free.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, &freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (!is_loopback(a->ai_addr)) {
      check.non_loopback = address_text(a->ai_addr);
      break;
    }
  }
  return check;
}

}  // namespace vireon::platform
