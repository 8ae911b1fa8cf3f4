/*
 * Performs HTTPS GETs hop by hop, with redirects handled here instead of in the library. For each
 * hop guarded_get has guard_target check the URL and supply addresses, tries those in turn, and
 * streams the body to the caller's callbacks. The callbacks given to the library can stop a
 * transfer just by returning false, so they record the reason in local flags, and these are
 * examined before the library's own error. guarded_get_text builds on this and collects the body
 * in a string. The certificate store is made anew for each connection because the client frees it.
 */
#include "update/client.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "platform/trust_store.hpp"
#include "update/config.hpp"
#include "update/guard.hpp"

namespace vireon::update {
namespace {

constexpr int HTTP_MULTIPLE_CHOICES = 300;
constexpr int HTTP_OK_FIRST = 200;
// The share of the time-out after which a failed handshake counts as timed out (the system's
// timers may end a wait a little early).
constexpr double SILENT_SHARE = 0.9;

// A new trust store holding the PEM certificates (the client takes ownership of it).
X509_STORE* store_from_pem(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) throw std::runtime_error("无法创建证书库");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  // PEM_read_bio_X509 returns null at the end of the text, which is the normal way out. A null bio
  // skips the loop and ends in the empty-store error below.
  while (bio != nullptr) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference after the add, so ours is released either way.
    X509_free(cert);
  }
  BIO_free(bio);
  // An empty store could verify no server, so this fails early; the store is still ours and must
  // be freed before the throw.
  if (added == 0) {
    X509_STORE_free(store);
    throw std::runtime_error("证书库为空");
  }
  return store;
}

// A new trust store holding the system's root certificates, or null where OpenSSL finds the
// system's store by itself (the client takes ownership of it). The system is asked once.
X509_STORE* system_store() {
  // The static is filled on the first call, so roots installed later are seen after a restart.
  static const std::vector<std::string> roots = platform::system_root_certificates();
  if (roots.empty()) return nullptr;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) throw std::runtime_error("无法创建证书库");
  for (const std::string& der : roots) {
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A root that OpenSSL cannot parse is skipped, and the others stay usable.
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  return store;
}

bool is_redirect(int status) {
  // Other 3xx codes, such as 300 and 304, are handled by guarded_get as error statuses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location header names, seen from `base`.
std::string resolve_location(const UrlParts& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  // An IPv6 host gets its brackets back, since the colons would otherwise run into the port; 443
  // is left out as the default for https.
  const std::string origin = base.scheme + "://" +
                             (base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host) +
                             (base.port == 443 ? "" : ":" + std::to_string(base.port));
  // This test must precede the single-slash one, which would also match "//host/x" and keep the
  // old host.
  if (location.rfind("//", 0) == 0) return base.scheme + ":" + location;
  if (!location.empty() && location.front() == '/') return origin + location;
  // From target /a/b/old.zip?x=1, the location new.zip gives /a/b/new.zip: the query is cut first,
  // because it may contain slashes of its own.
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + location;
}

// What a user is told for a failed connection.
const char* network_failure(httplib::Error err) {
  // A failed certificate check is not listed, because guarded_get reports it with its own text
  // before calling this.
  switch (err) {
    case httplib::Error::Connection:
      return "无法连接";
    case httplib::Error::ConnectionTimeout:
      return "连接超时";
    case httplib::Error::Read:
      return "读取超时或连接中断";
    case httplib::Error::Write:
      return "发送失败";
    case httplib::Error::SSLConnection:
      return "TLS 握手失败";
    case httplib::Error::SSLLoadingCerts:
      return "无法加载证书库";
    default:
      return "请求失败";
  }
}

void set_timeouts(httplib::SSLClient& cli, double connect_read) {
  // The floor of one millisecond keeps a nearly used-up deadline from being truncated to zero
  // microseconds.
  const auto us = std::chrono::microseconds(static_cast<long long>(std::max(0.001, connect_read) * 1e6));
  cli.set_connection_timeout(us);
  cli.set_read_timeout(us);
  cli.set_write_timeout(us);
}

}  // namespace

GetReply guarded_get(const GetRequest& request, const OnHead& on_head, const OnBody& on_body) {
  const Config cfg = config();
  // Taken once, outside the loop, so the deadline covers redirects and failed addresses together.
  const double started = core::mono_seconds();
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    // Runs again after each redirect, so a new host is checked before a connection to it is
    // opened.
    const GuardedUrl g = guard_target(url);
    double limit = request.timeout;
    if (request.deadline > 0) {
      const double left = request.deadline - (core::mono_seconds() - started);
      if (left <= 0) throw std::runtime_error("下载超时");
      // With a deadline of 30 s, a time-out of 20 s and 25 s gone, this hop gets 5 s.
      limit = std::min(limit, left);
    }
    // Fresh for each hop; a status left from a redirect would otherwise look like a reply from the
    // next server.
    GetReply reply;
    reply.url = url;
    std::string location;
    bool refused_head = false;
    bool stopped = false;
    bool past_deadline = false;
    // Returning false makes the library cancel the request and report an error, even for an
    // outcome that is normal here. A redirect without a Location falls through to the status
    // check.
    auto head = [&](const httplib::Response& res) {
      reply.status = res.status;
      if (is_redirect(res.status) && res.has_header("Location")) {
        location = res.get_header_value("Location");
        return false;
      }
      if (res.status < HTTP_OK_FIRST || res.status >= HTTP_MULTIPLE_CHOICES) return false;
      const std::string len = res.get_header_value("Content-Length");
      if (!len.empty()) {
        // An unreadable or negative length leaves content_length empty, meaning unknown.
        if (auto n = core::parse_whole(len); n && *n >= 0)
          reply.content_length = static_cast<std::uint64_t>(*n);
      }
      if (on_head && !on_head(reply)) {
        refused_head = true;
        return false;
      }
      return true;
    };
    auto body = [&](const char* data, std::size_t size) {
      // The read time-out starts again with each read, so a server that sends slowly but steadily
      // is stopped by this test.
      if (request.deadline > 0 && core::mono_seconds() - started > request.deadline) {
        past_deadline = true;
        return false;
      }
      if (on_body && !on_body(data, size)) {
        stopped = true;
        return false;
      }
      return true;
    };
    // Identity encoding: the bytes counted are the bytes of the file.
    httplib::Headers headers{{"User-Agent", std::string(UA)}, {"Accept-Encoding", "identity"}};
    for (const auto& [k, v] : request.headers) {
      // Headers is a multimap, so emplacing the caller's value would add a second Accept-Encoding
      // beside identity.
      if (k != "Accept-Encoding") headers.emplace(k, v);
    }
    // The checked addresses in turn, until one takes the connection.
    httplib::Result res{nullptr, httplib::Error::Connection};
    double attempt_took = 0;
    for (const std::string& address : g.addresses) {
      const double attempt_started = core::mono_seconds();
      httplib::SSLClient cli(g.parts.host, g.parts.port);
      // Pins the connection to the checked address. The client still gets the host name, which the
      // certificate must match; without the map it would resolve the name again and might reach
      // another address.
      cli.set_hostname_addr_map({{g.parts.host, address}});
      cli.enable_server_certificate_verification(true);
      if (!cfg.trust_pem.empty()) {
        cli.set_ca_cert_store(store_from_pem(cfg.trust_pem));
      } else if (X509_STORE* roots = system_store()) {
        cli.set_ca_cert_store(roots);
      }
      set_timeouts(cli, limit);
      cli.set_follow_location(false);
      cli.set_keep_alive(false);
      cli.set_decompress(false);
      res = cli.Get(g.parts.target, headers, head, body);
      attempt_took = core::mono_seconds() - attempt_started;
      // The next address is tried just when no connection was made. Once a server has answered, or
      // the TLS handshake has failed, the result stands.
      const bool unreachable =
          !res && reply.status == 0 &&
          (res.error() == httplib::Error::Connection || res.error() == httplib::Error::ConnectionTimeout);
      if (!unreachable) break;
    }
    // Examined before res, which holds a cancel error after a redirect. Hops count from 0, so five
    // redirects are followed and the sixth throws.
    if (!location.empty()) {
      if (hop + 1 > MAX_REDIRECTS) throw std::runtime_error("重定向次数过多");
      url = resolve_location(g.parts, location);
      continue;
    }
    if (past_deadline) throw std::runtime_error("下载超时");
    // The receiver had enough, so the cancel error in res is not a failure.
    if (stopped) return reply;
    if (refused_head) throw std::runtime_error(fmt::format("响应被拒绝（HTTP {}）", reply.status));
    // A status of 0 means no response head arrived; that case is left to the connection errors
    // below.
    if (reply.status != 0 && (reply.status < HTTP_OK_FIRST || reply.status >= HTTP_MULTIPLE_CHOICES)) {
      if (request.any_status) return reply;
      throw std::runtime_error(fmt::format("HTTP 错误 {}", reply.status));
    }
    // Also reached when the connection breaks in the middle of a 2xx body.
    if (!res) {
      const httplib::Error err = res.error();
      if (err == httplib::Error::SSLServerVerification) {
        throw std::runtime_error(fmt::format("证书校验失败: {}", g.parts.host));
      }
      // The library reports a handshake that ran out of time as a failed one; a server that took
      // the connection and then stayed silent for the whole time-out is a time-out.
      const bool silent = err == httplib::Error::SSLConnection && attempt_took >= SILENT_SHARE * limit;
      throw std::runtime_error(
          fmt::format("网络错误（{}）: {}", silent ? "连接超时" : network_failure(err), g.parts.host));
    }
    return reply;
  }
}

std::string guarded_get_text(const GetRequest& request, std::size_t max_bytes, int* status) {
  std::string text;
  bool too_long = false;
  const GetReply reply = guarded_get(request, nullptr, [&](const char* data, std::size_t size) {
    // Tested before the append, so text never exceeds max_bytes; a body of exactly that size
    // passes.
    if (text.size() + size > max_bytes) {
      too_long = true;
      return false;
    }
    text.append(data, size);
    return true;
  });
  // guarded_get treats a stop by the receiver as success, so the flag is what turns it into an
  // error. status is written after this point and stays untouched when something throws.
  if (too_long) throw std::runtime_error("响应过大");
  if (status != nullptr) *status = reply.status;
  return text;
}

}  // namespace vireon::update
