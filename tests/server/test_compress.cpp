/*
 * Checks gzip in three places: joining a member from separately made parts, reading
 * Accept-Encoding, and the layer that compresses replies of a running service. The service tests
 * register small extra routes through TestService, fetch them with raw requests and unpack the
 * body with gunzip(), so both the headers and the exact bytes are covered. A body is compressed
 * from 1024 bytes on, if the client accepts gzip and the handler has not encoded it already.
 */
#include "server/compress.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "server/service.hpp"
#include "service_fixture.hpp"

namespace vireon::server {
namespace {

using testing::TestService;

// Unpacks one gzip member in a single call. The output buffer is 1 MiB, enough for the bodies used
// with it (at most 300000 bytes); a longer text would not reach Z_STREAM_END and fail the check.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip format only, so a bare zlib
  // stream would fail.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(GzipInTwoSteps, AnyHeadAndTailInflateToTheirText) {
  // A large head is compressed in pieces; the member must still be one valid stream.
  std::string large;
  // Grows to about 3 MB of text that repeats in form but not in its numbers.
  for (int i = 0; large.size() < 3'000'000; ++i)
    large += "{\"model\":\"m" + std::to_string(i % 977) + "\",\"n\":" + std::to_string(i) + "},";
  for (const std::string& head : {std::string("{\"a\":1"), large}) {
    SCOPED_TRACE(head.size());
    const std::string tail = ",\"_meta\":{}}";
    // gzip_close() gets only the checksum and length of the head, not its text, so a compressed
    // head can be kept and finished with different tails. The trailer must still cover both parts.
    const std::string member = gzip_open(head) + gzip_close(gzip_crc(head), head.size(), tail);
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    // Sized from the expected text because the large head does not fit gunzip's buffer. The 16
    // spare bytes let a slightly too long result show up in the comparison.
    std::string out(head.size() + tail.size() + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    zs.avail_in = static_cast<uInt>(member.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);  // also checks the trailer's CRC and length
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, head + tail);
  }
}

// An entry naming gzip outranks the star, so "gzip;q=0, *" refuses. A zero weight refuses however
// it is written, a weight that is no number refuses too, and names match as whole words without
// regard to case: "gzipper" is not gzip, but the old alias x-gzip is.
TEST(AcceptEncoding, TokensWithQValues) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"gzip, deflate, br", true},
      {"br", false},
      {"", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"br;q=1, gzip;q=0.5", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"x-gzip", true},
      {"gzipper", false},
      {"gzip;q=abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(accept_encoding_allows_gzip(c.value), c.want);
  }
}

// Routes of the sizes around the threshold, one that pre-compresses, one with an unknown coding.
void add_test_routes(httplib::Server& srv, const ServiceConfig&) {
  srv.Get("/api/size/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1].str()), 'a'), "application/json");
  });
  srv.Get("/api/fill/(\\w)/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[2].str()), req.matches[1].str()[0]), "text/plain");
  });
  // Plays a handler that compresses its own reply and says so in Content-Encoding.
  srv.Get("/api/precompressed", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_TRUE(accepts_gzip(req));
    res.set_content(gzip_compress(std::string(5000, 'p')), "application/json");
    res.set_header("Content-Encoding", "gzip");
  });
}

TEST(CompressionLayer, GzipFromThresholdOnlyWhenAccepted) {
  TestService svc(add_test_routes);
  struct Case {
    std::size_t size;
    const char* accept;
    bool gzipped;
  };
  // 1023 and 1024 bytes lie on either side of the threshold. An empty `accept` sends no
  // Accept-Encoding header at all, which must leave the body plain.
  const Case cases[] = {
      {1023, "gzip", false}, {1024, "gzip", true},      {300000, "gzip, br", true},
      {5000, "br", false},   {5000, "gzip;q=0", false}, {5000, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.accept);
    const std::string extra = *c.accept ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : "";
    const auto res = svc.get("/api/size/" + std::to_string(c.size), extra);
    ASSERT_EQ(res.status, 200);
    // The length must be that of the bytes sent, so after compression it can't still be the size
    // of the original.
    EXPECT_EQ(res.header("content-length"), std::to_string(res.body.size()));
    if (c.gzipped) {
      EXPECT_EQ(res.header("content-encoding"), "gzip");
      EXPECT_EQ(gunzip(res.body), std::string(c.size, 'a'));
    } else {
      EXPECT_FALSE(res.has("content-encoding"));
      EXPECT_EQ(res.body.size(), c.size);
    }
  }
}

TEST(CompressionLayer, RepeatedLargeBodiesStayExact) {
  TestService svc(add_test_routes);
  // Same size, different content, and repeats: each reply must decode to its own body.
  for (const char* fill : {"x", "y", "x", "y", "z"}) {
    SCOPED_TRACE(fill);
    const auto res = svc.get(std::string("/api/fill/") + fill + "/200000", "Accept-Encoding: gzip\r\n");
    ASSERT_EQ(res.header("content-encoding"), "gzip");
    EXPECT_EQ(gunzip(res.body), std::string(200000, fill[0]));
  }
}

TEST(CompressionLayer, LeavesAHandlersOwnEncodingAlone) {
  TestService svc(add_test_routes);
  const auto res = svc.get("/api/precompressed", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(res.status, 200);
  // Counted, because a second Content-Encoding header would go unnoticed by header(), which
  // returns just one value.
  EXPECT_EQ(res.headers.count("content-encoding"), 1u);
  EXPECT_EQ(gunzip(res.body), std::string(5000, 'p'));  // compressed once, not twice
}

}  // namespace
}  // namespace vireon::server
