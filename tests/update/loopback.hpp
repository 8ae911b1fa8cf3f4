#pragma once
// The update tests' network: an HTTPS server on 127.0.0.1 with a certificate made at run time, and
// the update component's configuration pointed at it in-process (host list, address policy that
// lets loopback through, the certificate as the only trusted one).
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/self_signed.hpp"
#include "update/config.hpp"
#include "update/guard.hpp"

namespace vireon::testing {

// A self-signed certificate for localhost and 127.0.0.1, made once per test process, in-process.
struct TestCert {
  fs::path dir;
  fs::path cert;
  fs::path key;
  std::string pem;
};

inline const TestCert& test_cert() {
  // The folder is removed at the process's end, wherever the temporary folder points by then.
  static const fs::path DIR =
      fs::temp_directory_path() / ("vr-update-cert-" + std::to_string(vireon::platform::process_id()));
  static const TestCert CERT = [] {
    TestCert c;
    c.dir = DIR;
    fs::create_directories(c.dir);
    c.cert = c.dir / "cert.pem";
    c.key = c.dir / "key.pem";
    const SelfSigned made = make_self_signed("localhost", "DNS:localhost,IP:127.0.0.1");
    std::ofstream(c.cert, std::ios::binary) << made.cert_pem;
    std::ofstream(c.key, std::ios::binary) << made.key_pem;
    c.pem = made.cert_pem;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(DIR, ec);
    });
    return c;
  }();
  return CERT;
}

// The path of the request every server gets once at its start, before the test's own.
inline constexpr const char* WARM_UP_PATH = "/.warm-up";

// An HTTPS server on 127.0.0.1 (a free port), serving what the test registers on `srv`.
class TlsServer {
 public:
  TlsServer() : srv(path_utf8(test_cert().cert).c_str(), path_utf8(test_cert().key).c_str()) {}
  ~TlsServer() { stop(); }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  void start() {
    port_ = srv.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv.listen_after_bind(); });
    // One request first, alone: the library builds its parsers (function-local statics) on the
    // first use, and an uninstrumented build of it hides that from ThreadSanitizer, which would
    // then flag the first concurrent requests.
    httplib::SSLClient warm("127.0.0.1", port_);
    warm.enable_server_certificate_verification(false);
    (void)warm.Get(WARM_UP_PATH, {{"Range", "bytes=0-1"}});
  }
  void stop() {
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string base() const { return "https://localhost:" + std::to_string(port_); }

  httplib::SSLServer srv;

 private:
  int port_ = 0;
  std::thread thread_;
};

inline bool loopback_only(const platform::ResolvedAddress& a) {
  if (a.family == 4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

// The product's configuration turned towards the loopback server: localhost is the only allowed
// host, loopback addresses pass, the test certificate is the trust store, and the three sources
// are /m1/ and /m2/ on the server (the mirrors) and direct access.
inline update::Config loopback_config(const TlsServer& server) {
  update::Config c = update::product_config();
  c.api_base = server.base();
  c.repo = "owner/name";
  c.allowed_hosts = {"localhost"};
  c.address_allowed = loopback_only;
  c.trust_pem = test_cert().pem;
  c.sources = {
      {"GH Proxy", server.base() + "/m1/"}, {"mirror-two", server.base() + "/m2/"}, {"GitHub 直连", ""}};
  c.timings.probe_budget = 1.0;
  c.timings.probe_timeout = 1.0;
  return c;
}

}  // namespace vireon::testing
