/*
 * Checks which requests the local-only guard lets through, first as a plain function and then over
 * the wire. The table calls LocalOnlyGuard::check directly with a host, an origin and a path, and
 * compares the refusal text or its absence. The tests with a running TestService send raw
 * requests, because repeated headers and a NUL inside a value must arrive exactly as written, and
 * show a refusal as a 403 with a small JSON body. The last test covers the function that takes the
 * host name out of a URL.
 */
#include "server/guard.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service_fixture.hpp"

namespace vireon::server {
namespace {

using testing::get_request;
using testing::raw_exchange;
using testing::TestService;

TEST(LocalOnlyGuard, HostAndOriginTable) {
  using namespace std::string_view_literals;
  // The host is a string_view so that the rows with the sv suffix keep their NUL and what follows
  // it; a plain C string would end there and test just "localhost". An empty origin passes even on
  // /api/ paths, while an empty host is refused.
  struct Case {
    std::string_view host;
    const char* origin;
    const char* path;
    const char* refusal;  // nullptr: passes
  };
  // The host must match exactly once outer spaces and tabs and a port are gone, so "LOCALHOST" is
  // refused, though the same name passes in an Origin. An IPv6 address needs its brackets:
  // "[::1]:8420" passes and "::1" does not. The path check needs the slash after "/api", so
  // "/apix" is not covered by it.
  const Case cases[] = {
      {"127.0.0.1", "", "/", nullptr},
      {"127.0.0.1:8420", "", "/", nullptr},
      {"localhost", "", "/api/summary", nullptr},
      {"localhost:8421", "", "/api/summary", nullptr},
      {"[::1]", "", "/", nullptr},
      {"[::1]:8420", "", "/", nullptr},
      {"  localhost \t", "", "/", nullptr},
      {"LOCALHOST", "", "/", "forbidden host"},
      {"Localhost:8420", "", "/", "forbidden host"},
      {"rebind.example", "", "/", "forbidden host"},
      {"127.0.0.1.nip.io:8420", "", "/", "forbidden host"},
      {"[::1", "", "/", "forbidden host"},
      {"[::1]x", "", "/", nullptr},  // everything after the first "]" is dropped
      {"::1", "", "/", "forbidden host"},
      {"", "", "/", "forbidden host"},
      // Control characters inside the name: a reader that stops at them would see "localhost".
      {"localhost\0.attacker.example"sv, "", "/", "forbidden host"},
      {"localhost\0"sv, "", "/", "forbidden host"},
      {"localhost\x01:8420", "", "/", "forbidden host"},
      {"local\thost", "", "/", "forbidden host"},
      {"localhost\x7f", "", "/", "forbidden host"},
      {"local\rhost", "", "/", "forbidden host"},
      // Origin: only /api/ paths are checked, any port, host name without case.
      {"localhost", "http://localhost:5173", "/api/summary", nullptr},
      {"localhost", "http://LOCALHOST:9", "/api/settings", nullptr},
      {"localhost", "http://127.0.0.1", "/api/reload", nullptr},
      {"localhost", "http://[::1]:8420", "/api/reload", nullptr},
      {"localhost", "http://user@127.0.0.1:1/x", "/api/reload", nullptr},
      {"localhost", "null", "/api/summary", "cross-origin blocked"},
      {"localhost", "null", "/", nullptr},
      {"localhost", "null", "/static/app.js", nullptr},
      {"localhost", "https://evil.example", "/api/summary", "cross-origin blocked"},
      {"localhost", "http://127.0.0.1.evil.example", "/api/summary", "cross-origin blocked"},
      {"localhost", "http://evil.example", "/api/summary?x=1", "cross-origin blocked"},
      {"localhost", "http://evil.example", "/apix", nullptr},
      {"localhost", "", "/api/summary", nullptr},
      // A foreign host is refused before the origin is looked at.
      {"evil.example", "null", "/api/summary", "forbidden host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " | " + c.origin + " | " + c.path);
    const auto got = LocalOnlyGuard::check(c.host, c.origin, c.path);
    if (c.refusal == nullptr) {
      // The text after << is evaluated only when the check fails, which is when got holds a value,
      // so reading it there is valid.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.refusal);
    }
  }
}

TEST(LocalOnlyGuard, RefusalHasOnlyItsTwoHeadersAndIsNeverCompressed) {
  TestService svc;
  // A refused request that accepts gzip and would otherwise get a large reply.
  const auto res = raw_exchange(
      svc.port(), get_request("/api/summary", "Accept-Encoding: gzip, br\r\n", "rebind.example:8420"));
  EXPECT_EQ(res.status, 403);
  // Connection and keep-alive belong to the transport and may be there. Any other name, such as
  // content-encoding, fails the test.
  for (const auto& [name, value] : res.headers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name == "content-type" || name == "content-length" || name == "connection" ||
                name == "keep-alive");
  }
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  // The length must equal the bytes that arrived, and the same bytes must parse as JSON below,
  // which a compressed body would not.
  EXPECT_EQ(res.header("content-length"), std::to_string(res.body.size()));
  EXPECT_EQ(res.headers.count("content-type"), 1u);
  EXPECT_EQ(res.headers.count("content-length"), 1u);
  const auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body, nlohmann::json({{"ok", false}, {"error", "forbidden host"}}));

  const auto cross = raw_exchange(svc.port(), get_request("/api/client-error", "Origin: null\r\n"));
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(nlohmann::json::parse(cross.body)["error"], "cross-origin blocked");
  // The same Origin on the page itself is not checked.
  EXPECT_EQ(raw_exchange(svc.port(), get_request("/", "Origin: null\r\n")).status, 200);
}

TEST(LocalOnlyGuard, LastOccurrenceOfARepeatedHeaderCounts) {
  TestService svc;
  // The two Host orders mirror each other: a reader that took the first value would get both
  // results the wrong way round. The second request also writes the repeated name in lower case,
  // so both spellings must count as one header.
  const std::string foreign_last =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebind.example\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(raw_exchange(svc.port(), foreign_last).status, 403);
  const std::string local_last =
      "GET / HTTP/1.1\r\nHost: rebind.example\r\nhost: localhost\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(raw_exchange(svc.port(), local_last).status, 200);
  const std::string origin_last =
      "GET /api/x HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nOrigin: null\r\n"
      "Connection: close\r\n\r\n";
  EXPECT_EQ(raw_exchange(svc.port(), origin_last).status, 403);
  // A NUL inside the Host header, sent as it is.
  const std::string nul_host = std::string("GET / HTTP/1.1\r\nHost: localhost") + '\0' +
                               ".attacker.example\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(raw_exchange(svc.port(), nul_host).status, 403);
  // Without a Host header at all.
  EXPECT_EQ(raw_exchange(svc.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n").status, 403);
}

TEST(UrlHostName, TakesTheHostOfAUrl) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {{"http://LocalHost:80/x", "localhost"},
                        {"http://[::1]:8420", "::1"},
                        {"null", ""},
                        {"localhost:8420", ""},
                        {"http://a@b@127.0.0.1", "127.0.0.1"},
                        {"file:///etc/passwd", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(core::url_host_name(c.url), c.want);
  }
}

}  // namespace
}  // namespace vireon::server
