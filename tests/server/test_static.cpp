/*
 * Exercises static file serving from the HTTP date helpers up to whole requests, then the start-up
 * failures of the service. The route tests put files into the page folder of a `TestService` and
 * ask for them over HTTP, so the status, headers and body checked are what a client receives. The
 * date and range helpers are also called directly, which tells a parsing error from a routing one.
 * The last tests build the server by hand, since they need a missing folder or a port already
 * taken.
 */
#include "server/static_files.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>

#include "server/request_head.hpp"
#include "service_fixture.hpp"
#include "tests/support/special_files.hpp"

namespace vireon::server {
namespace {

namespace fs = std::filesystem;
using testing::TestService;

// The fixed GMT form converts both ways. The older form with a full weekday and a two-digit year
// is refused like garbage: the result is an empty optional, not a guessed time.
TEST(HttpDate, FormatsAndParses) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_FALSE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT").has_value());
  EXPECT_FALSE(parse_http_date("garbage").has_value());
}

// Each case is converted in both directions. They cover a second before the epoch, 29 February in
// 2000 (a century year that is a leap year), the end of February 2100 (one that is not), and
// 2147483648, one more than a signed 32-bit time can hold.
TEST(HttpDate, CalendarEdgesBothWays) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"}, {1735689600, "Wed, 01 Jan 2025 00:00:00 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http_date(c.seconds), c.text);
    EXPECT_EQ(parse_http_date(c.text), c.seconds);
  }
  // Days past the month's end and a leap second roll over into what follows.
  EXPECT_EQ(parse_http_date("Sat, 31 Feb 2001 00:00:00 GMT"), 983577600);
  // 983577600 above is 3 March 2001, three days past 28 February; here second 60 gives 1483228800,
  // midnight on 1 January 2017.
  EXPECT_EQ(parse_http_date("Sat, 31 Dec 2016 23:59:60 GMT"), 1483228800);
}

TEST(StaticRoute, OneByteRangeIsServedAndAnythingElseGetsTheWholeFile) {
#ifdef _WIN32
  // The Range filter belongs to the connection loop; where the loop cannot take the listener (no
  // local sockets, as under wine), the HTTP library's own threads serve and read Range themselves.
  GTEST_SKIP() << "the connection loop's Range filter is checked on Linux";
#endif
  TestService svc;
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  svc.write("vendor.js", content);
  // The loop ends at 6002 characters holding 1999 ranges, each asking for all 1000 bytes: about 2
  // MB if they were all honoured.
  std::string many = "bytes=0-";
  while (many.size() < 6000) many += ",0-";
  std::string huge = "bytes=0-";
  while (huge.size() < 60000) huge += ",0-";
  struct Case {
    std::string range;
    int status;
    std::string body;
  };
  // Three outcomes: 206 with the slice for one readable range, 416 for a readable range that
  // starts past byte 999, and 200 with the whole file for whatever is ignored. The reversed `9-2`
  // is ignored, not answered with 416, and so is the 30-digit start, which overflows a 64-bit
  // integer.
  const Case cases[] = {
      {"bytes=0-9", 206, content.substr(0, 10)},
      {"bytes=990-", 206, content.substr(990)},
      {"bytes=-5", 206, content.substr(995)},
      {"BYTES = 10-11", 200, content},  // blanks inside: not a range it reads
      {"bytes=0-4,2-8", 200, content},  // overlapping
      {"bytes=0-1,5-6", 200, content},  // several
      {many, 200, content},             // thousands of copies of the file
      {huge, 200, content},             // a header the library's own reader cannot take
      {"bytes=9-2", 200, content},
      {"bytes=5000-", 416, ""},  // past the end
      {"items=0-1", 200, content},
      {"bytes=" + std::string(30, '9') + "-", 200, content},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, since a failure would otherwise print a header of some 60000.
    SCOPED_TRACE(c.range.substr(0, 40));
    const auto res = svc.get("/static/vendor.js", "Range: " + c.range + "\r\n");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // A range given twice is dropped too.
  const auto twice = svc.get("/static/vendor.js", "Range: bytes=0-1\r\nRange: bytes=0-1\r\n");
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(twice.body, content);
}

// The helper returns the range in a normal form, so " Bytes=5- " comes back as "bytes=5-", trimmed
// and with the unit in lower case. One end may be left out but not both, and a reversed range
// gives no value.
TEST(SingleByteRange, ReadsOneRangeOnly) {
  struct Case {
    const char* value;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"bytes=0-9", "bytes=0-9"},  {" Bytes=5- ", "bytes=5-"},      {"bytes=-3", "bytes=-3"},
      {"bytes=-", std::nullopt},   {"bytes=1-2,3-4", std::nullopt}, {"bytes=a-b", std::nullopt},
      {"bytes=3-1", std::nullopt}, {"bytes 0-1", std::nullopt},     {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(single_byte_range(c.value), c.want);
  }
}

TEST(StaticRoute, ServesFilesWithTypeAndValidators) {
  TestService svc;
  svc.write("app.js", "console.log(1);");
  const auto res = svc.get("/static/app.js");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "console.log(1);");
  EXPECT_EQ(res.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(res.has("cache-control"));
  const std::string etag = res.header("etag");
  const std::string modified = res.header("last-modified");
  // Both asserts guard the table below: an empty tag would make its headers meaningless, and
  // `*parse_http_date(modified)` must not dereference an empty optional.
  ASSERT_FALSE(etag.empty());
  ASSERT_TRUE(parse_http_date(modified).has_value());

  struct Case {
    std::string header;
    int want;
  };
  // The second case shows that a tag matches anywhere in the list. A date ten seconds before the
  // file's own means the client's copy is older, hence 200.
  const Case cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: \"other\", " + etag + "\r\n", 304},
      {"If-None-Match: *\r\n", 304},
      {"If-None-Match: \"other\"\r\n", 200},
      {"If-Modified-Since: " + modified + "\r\n", 304},
      {"If-Modified-Since: " + http_date(*parse_http_date(modified) - 10) + "\r\n", 200},
      // If-None-Match decides when both are present.
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto r = svc.get("/static/app.js", c.header);
    EXPECT_EQ(r.status, c.want);
    if (c.want == 304) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.header("etag"), etag);
    }
  }

  // A changed file gets a new tag.
  svc.write("app.js", "console.log(22);");
  // The rewrite can fall within the same clock tick as the first, so the time is moved 5 seconds
  // on to make the change certain; the size also grows, from 15 to 16 bytes.
  fs::last_write_time(svc.static_dir() / "app.js",
                      fs::last_write_time(svc.static_dir() / "app.js") + std::chrono::seconds(5));
  EXPECT_EQ(svc.get("/static/app.js", "If-None-Match: " + etag + "\r\n").status, 200);
}

// What counts is where a path ends up, not how it is spelled: `css/../inner.txt` and the link
// `in.txt` stay inside the folder and are served, while links and dots leading out give 404.
TEST(StaticRoute, NothingOutsideTheFolderNoFoldersNoMissingFiles) {
  VIREON_SKIP_WITHOUT_LINKS();
  TestService svc;
  svc.write("css/app.css", "body{}");
  svc.write("inner.txt", "inside");
  // A secret beside the page folder and links pointing out of it and within it.
  std::ofstream(svc.static_dir().parent_path() / "secret.txt") << "secret";
  // The unnamed stream closes at the end of the statement, so the text is on disk before any
  // request.
  std::ofstream(svc.root() / "top.txt") << "secret";
  fs::create_symlink(svc.static_dir().parent_path() / "secret.txt", svc.static_dir() / "out.txt");
  fs::create_directory_symlink(svc.root(), svc.static_dir() / "outdir");
  fs::create_symlink(svc.static_dir() / "inner.txt", svc.static_dir() / "in.txt");

  struct Case {
    const char* target;
    int want;
  };
  // `%252e` decodes once to the literal text `%2e`, which names no file. The double slash leaves
  // an absolute path after the prefix, and joining that to a folder with `std::filesystem` would
  // discard the folder.
  const Case cases[] = {
      {"/static/css/app.css", 200},
      {"/static/in.txt", 200},
      {"/static/css/../inner.txt", 200},
      {"/static/css", 404},
      {"/static/css/", 404},
      {"/static/", 404},
      {"/static/missing.js", 404},
      {"/static/out.txt", 404},
      {"/static/outdir/top.txt", 404},
      {"/static/../secret.txt", 404},
      {"/static/../../top.txt", 404},
      {"/static/%2e%2e/secret.txt", 404},
      {"/static/%2E%2E%2Fsecret.txt", 404},
      {"/static/..%2f..%2ftop.txt", 404},
      {"/static/%252e%252e/secret.txt", 404},
      {"/static/css%00.txt", 404},
      {"/static//etc/passwd", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = svc.get(c.target);
    EXPECT_EQ(res.status, c.want);
    // Checked whatever the status. Some targets contain the word themselves, so an error page
    // echoing the path would fail too.
    EXPECT_EQ(res.body.find("secret"), std::string::npos);
  }
}

TEST(RootRoute, ServesIndexNeverCachedAndFailsWithoutIt) {
  TestService svc;
  const auto res = svc.get("/");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("cache-control"), "no-store");
  EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.body, "<!doctype html><title>Vireon</title>");
  // Removed while the service runs: the same missing file is a server error for the root page but
  // an ordinary 404 under `/static/`.
  fs::remove(svc.static_dir() / "index.html");
  EXPECT_EQ(svc.get("/").status, 500);
  EXPECT_EQ(svc.get("/static/index.html").status, 404);
}

// The root is never created here, and its name carries the process id to keep parallel runs apart.
// `load_config` sits outside the expectation, so it must accept the missing folder and leave the
// throw to `load_service`.
TEST(LoadService, FailsWithoutThePageFolder) {
  const fs::path root = fs::temp_directory_path() / ("vr-nopage-" + std::to_string(::getpid()));
  httplib::Server srv;
  const ServiceConfig cfg = load_config(root, std::nullopt);
  EXPECT_THROW(load_service(srv, cfg), std::runtime_error);
}

// A port that another listener holds, even one that allows port sharing, is not bound a second
// time: connections would otherwise be shared between the two services.
TEST(LoadService, BindFailsOnAPortAnotherListenerHolds) {
  const socket_t other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(other, INVALID_SOCKET);
  const int yes = 1;
#ifdef _WIN32
  constexpr int SHARE_PORT = SO_REUSEADDR;  // the port-sharing option of Winsock
#else
  // Linux lets two sockets share a port only when both set this before binding. With it set here,
  // a service that set it too would get the port, and the check for -1 would catch that.
  constexpr int SHARE_PORT = SO_REUSEPORT;
#endif
  ::setsockopt(other, SOL_SOCKET, SHARE_PORT, reinterpret_cast<const char*>(&yes), sizeof yes);
  // The port stays zero, so the system picks a free one at `bind`; `getsockname` then writes it
  // back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  const fs::path root = fs::temp_directory_path() / ("vr-shared-port-" + std::to_string(::getpid()));
  // `load_service` throws without this folder, which would end the test before the bind. An empty
  // one is enough.
  fs::create_directories(root / "webapp" / "static");
  {
    httplib::Server srv;
    load_service(srv, load_config(root, std::nullopt));
    EXPECT_EQ(bind_loopback(srv, port), -1);
  }
  httplib::detail::close_socket(other);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vireon::server
