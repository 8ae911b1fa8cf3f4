#pragma once
// A plain TCP client for the connection tests: it sends bytes exactly as given (a failed send is
// remembered, not fatal: a server may refuse before the client is done) and reads with a limit, so
// a test can tell "answered at once", "answered and closed" and "still open".
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>

namespace vireon::testing {

#ifdef _WIN32
using RawSocket = SOCKET;
inline constexpr RawSocket RAW_INVALID = INVALID_SOCKET;
inline constexpr int RAW_SEND_FLAGS = 0;
inline int raw_close(RawSocket s) {
  return ::closesocket(s);
}
inline int raw_poll(WSAPOLLFD* p, int timeout_ms) {
  return ::WSAPoll(p, 1, timeout_ms);
}
using RawPollFd = WSAPOLLFD;
// Winsock needs starting once per process; the service under test has usually done it already,
// and a second start only counts up.
inline void raw_startup() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using RawSocket = int;
inline constexpr RawSocket RAW_INVALID = -1;
inline constexpr int RAW_SEND_FLAGS = MSG_NOSIGNAL;
inline int raw_close(RawSocket s) {
  return ::close(s);
}
inline int raw_poll(pollfd* p, int timeout_ms) {
  return ::poll(p, 1, timeout_ms);
}
using RawPollFd = pollfd;
inline void raw_startup() {}
#endif

class RawClient {
 public:
  explicit RawClient(int port) {
    raw_startup();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ != RAW_INVALID) raw_close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends all of `data` unless the connection breaks; false then.
  bool send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const auto n = ::send(fd_, data.data() + sent, static_cast<int>(data.size() - sent), RAW_SEND_FLAGS);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until the server closes the connection, `stop` appears in what was read, or `limit`
  // passes; what arrived so far is in received().
  void read(std::chrono::milliseconds limit, const std::string& stop = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (!closed_) {
      if (!stop.empty() && received_.find(stop) != std::string::npos) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      RawPollFd p{fd_, POLLIN, 0};
      if (raw_poll(&p, static_cast<int>(left.count())) <= 0) return;
      const auto n = ::recv(fd_, buf, static_cast<int>(sizeof buf), 0);
      if (n <= 0) {
        closed_ = true;
        return;
      }
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }
  // The status of the first reply, 0 when none arrived.
  int status() const { return received_.size() >= 12 ? std::stoi(received_.substr(9, 3)) : 0; }

 private:
  RawSocket fd_ = RAW_INVALID;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

}  // namespace vireon::testing
