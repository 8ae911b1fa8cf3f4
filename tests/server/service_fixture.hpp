/*
 * Runs the service under test on its own thread and talks to it through plain sockets, so that
 * tests see the exact status, headers and body bytes. A test creates a TestService, whose
 * constructor returns once the server is running; get() and post() then build the request text,
 * and raw_exchange() sends it over a new connection and splits the reply into a RawResponse.
 * Requests should ask for "Connection: close", because the end of a reply is recognised only by
 * the server closing. The test and the server's threads share `now`, the clock that the rate limit
 * depends on.
 */
#pragma once
// A service started in-process on a free loopback port, with its own page folder and a clock the
// test moves; plus a raw HTTP/1.1 exchange, so requests go out byte for byte as written.
#include <httplib.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "server/service.hpp"

namespace vireon::testing {

// A reply as it came over the wire. Status 0 means that no complete header block arrived or the
// status line was too short. The body is everything after the blank line, still compressed if the
// server compressed it. A multimap keeps repeated headers, so a test can count them.
struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // Returns "" both for a missing header and for an empty one; has() tells them apart. The name
  // must be given in lower case, as the keys are stored that way.
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

// Sends `request` as it stands and reads until the server closes the connection.
inline RawResponse raw_exchange(int port, const std::string& request) {
  RawResponse out;
  const socket_t fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    httplib::detail::close_socket(fd);
    return out;
  }
#ifdef _WIN32
  const DWORD tv = 5000;
  constexpr int SEND_FLAGS = 0;
#else
  // A receive timeout of five seconds, so that a server which keeps the connection open can't hang
  // the test. Windows takes the same limit as a number of milliseconds.
  const timeval tv{5, 0};
  // Without this flag, sending to a connection the server has already closed would raise SIGPIPE
  // and end the whole test process.
  constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#endif
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const auto n = ::send(fd, request.data() + sent, static_cast<int>(request.size() - sent), SEND_FLAGS);
    // A broken send is no reason to give up: a server may refuse a request before reading all of
    // it, and its reply may still be there to read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // A close, an error and the timeout all end the reading, and what arrived before is still
    // parsed.
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  httplib::detail::close_socket(fd);
  const auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  const std::string head = data.substr(0, head_end);
  out.body = data.substr(head_end + 4);
  std::size_t pos = head.find("\r\n");
  const std::string status_line = head.substr(0, pos);
  // In "HTTP/1.1 200" the code fills positions 9 to 11, so a line needs at least 12 characters to
  // hold one.
  if (status_line.size() >= 12) out.status = std::stoi(status_line.substr(9, 3));
  // `pos` stands on the \r\n before the next header line. The final \r\n was cut off with the
  // blank line, so the last header runs to the end of `head`, and npos then ends the loop.
  while (pos != std::string::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      out.headers.emplace(core::lower_ascii(line.substr(0, colon)),
                          std::string(core::trim(line.substr(colon + 1))));
    }
    pos = next;
  }
  return out;
}

// A GET with the given extra header lines (each ending in \r\n) and "Connection: close".
inline std::string get_request(const std::string& target, const std::string& extra = "",
                               const std::string& host = "127.0.0.1") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// Content-Length counts bytes, as size() does, so UTF-8 text in the body is announced correctly.
inline std::string post_request(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class TestService {
 public:
  // `extensions` may add routes (as the refresher does); the page folder gets an index.html.
  explicit TestService(const server::Extensions& extensions = {}) {
    // The pid keeps parallel test processes apart and the counter keeps services within one
    // process apart. A folder left behind under the same name is removed first.
    static std::atomic<int> seq{0};
    root_ = std::filesystem::temp_directory_path() /
            ("vr-service-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(static_dir());
    write("index.html", "<!doctype html><title>Vireon</title>");
    cfg_ = server::load_config(root_ / "res", std::nullopt);
    // The clock callback holds `this`, so the object must stay where it is; that is one reason why
    // copying is deleted.
    server::load_service(srv_, cfg_, extensions, [this] { return now.load(); });
    // Port 0 lets the system choose a free port. Binding comes before the thread starts, so port_
    // is known and no longer changes once the server runs.
    port_ = server::bind_loopback(srv_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestService() {
    // stop() makes the listening call return, and only then can join() finish. The folder goes
    // last, when no request can read from it any more.
    srv_.stop();
    thread_.join();
    std::error_code ec;
    // The overload with an error code does not throw for a file it can't delete, which inside a
    // destructor would end the process.
    std::filesystem::remove_all(root_, ec);
  }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  int port() const { return port_; }
  std::filesystem::path root() const { return root_; }
  // Must match the folder load_config() derives from root_/res, or the service would not find the
  // pages written here.
  std::filesystem::path static_dir() const { return root_ / "res" / "webapp" / "static"; }
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& content) const {
    const auto p = static_dir() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  RawResponse get(const std::string& target, const std::string& extra = "") const {
    return raw_exchange(port_, get_request(target, extra));
  }
  RawResponse post(const std::string& target, const std::string& body) const {
    return raw_exchange(port_, post_request(target, body));
  }

  std::atomic<double> now{1000.0};  // the service's wall clock, in seconds

 private:
  std::filesystem::path root_;
  server::ServiceConfig cfg_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vireon::testing
