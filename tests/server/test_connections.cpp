// The connection layer: what reaches a handler is a whole request read within the caps and
// deadlines, whatever the framing; refusals come at once and close the connection; requests on one
// connection are answered in order.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/net.hpp"
#include "raw_client.hpp"
#include "server/http.hpp"
#include "server/request_head.hpp"
#include "service_fixture.hpp"

namespace vireon::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using State = RequestHead::State;

// The service reads connections itself only where the system can make the placeholder listener it
// parks the library on (a local socket, which wine lacks); elsewhere the library's own threads
// serve, and the rules below are not theirs.
bool connection_loop_available() {
  // Opens the same kind of listener the service needs and closes it again, so asking leaves no
  // socket behind. NO_SOCKET is answered before the close, because there is nothing to close then.
  const platform::SocketHandle probe = platform::open_unreachable_listener();
  if (probe == platform::NO_SOCKET) return false;
  platform::close_socket(probe);
  return true;
}

// This has to be a macro. GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave only the helper and the test would run on. The do/while makes it one
// statement that takes a semicolon. It stands first in a test, before a service is started.
#define SKIP_WITHOUT_CONNECTION_LOOP()                                                            \
  do {                                                                                            \
    if (!connection_loop_available())                                                             \
      GTEST_SKIP() << "no placeholder listener here, so the service keeps the library's threads"; \
  } while (false)

// Cuts the body into chunks of piece bytes, the last one shorter when it does not divide evenly,
// and ends with the zero chunk and an empty trailer. chunked("abc", 2) gives
// "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", and an empty body gives only the zero chunk. The piece must be
// above zero, or pos never advances and the loop does not end.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t pos = 0; pos < body.size(); pos += piece) {
    const std::string part = body.substr(pos, piece);
    // Chunk sizes are hexadecimal on the wire: a piece of 1000 bytes is announced as "3e8". A
    // 64-bit size needs at most 16 digits, so with CRLF and the final NUL it fits in the 32 bytes.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The echo route and the tests both build their text through this function, so a body that lost,
// gained or swapped bytes on the way shows up as a different number without the whole body being
// sent back.
std::string crc_of(const std::string& s) {
  return std::to_string(crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// A POST route that answers with the size and CRC of the body it was given, and a GET route that
// answers with the whole value of a header, NUL bytes included.
void add_probe_routes(httplib::Server& srv, const ServiceConfig&) {
  srv.Post("/api/echo", [](const httplib::Request& req, httplib::Response& res) {
    set_json(res, STATUS_OK, std::to_string(req.body.size()) + " " + crc_of(req.body));
  });
  srv.Get("/api/header", [](const httplib::Request& req, httplib::Response& res) {
    set_json(res, STATUS_OK, std::to_string(last_header(req, "X-Probe").size()));
  });
  // A reply far larger than the socket buffers, for clients that never read.
  srv.Get("/api/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(std::size_t{8} << 20, 'x'), "text/plain");
  });
}

TEST(RequestHead, ReadsOrRefusesAtOnce) {
  // Ends after the Host line without the empty line that closes a head. Each case adds its own
  // ending, which is why this text alone is still incomplete.
  const std::string line = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string head;
    State state;
    int status;
  };
  // Host is the first header line and the loop adds 99 more, which makes exactly 100. That head is
  // still accepted; the case that adds X-Last has 101 and gets 431.
  std::string many_lines = line;
  for (int i = 1; i < 100; ++i) many_lines += "X-" + std::to_string(i) + ": v\r\n";
  // A status of 0 goes with each head that is not refused. Repeated Content-Length lines pass only
  // when they agree, and a length next to Transfer-Encoding is refused, since the two could put
  // the end of the body in different places. A length too long for 64 bits is still a number, so
  // it is too large (413), not malformed (400). The X-Big head has no closing empty line: the size
  // cap must refuse it without waiting for one.
  const Case cases[] = {
      {line + "\r\n", State::complete, 0},
      {line, State::incomplete, 0},
      {line + "X-A: b\r\n", State::incomplete, 0},
      {"\r\n\r\n" + line + "\r\n", State::complete, 0},  // empty lines before the request line
      {line + "Broken line\r\n\r\n", State::refused, 400},
      {line + "Content-Length: -1\r\n\r\n", State::refused, 400},
      {line + "Content-Length: 12a\r\n\r\n", State::refused, 400},
      {line + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", State::refused, 400},
      {line + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", State::complete, 0},
      {line + "Content-Length: 1048577\r\n\r\n", State::refused, 413},
      {line + "Content-Length: 99999999999999999999999\r\n\r\n", State::refused, 413},
      {line + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", State::refused, 400},
      {line + "Transfer-Encoding: gzip\r\n\r\n", State::refused, 501},
      {line + "X-A: b\r\n folded\r\n\r\n", State::refused, 400},
      {line + "X A: b\r\n\r\n", State::refused, 400},
      {line + ": b\r\n\r\n", State::refused, 400},
      {"GET / HTTP/1.1\nHost: x\n\n", State::refused, 400},  // bare line feeds
      {line + "X-A: b\rc\r\n\r\n", State::refused, 400},
      {many_lines + "\r\n", State::complete, 0},
      {many_lines + "X-Last: v\r\n\r\n", State::refused, 431},
      {line + "X-Big: " + std::string(HEAD_MAX_BYTES, 'h'), State::refused, 431},
      {"\r\n\r\n", State::incomplete, 0},
  };
  for (const auto& c : cases) {
    // One of the heads is longer than HEAD_MAX_BYTES, so only its start goes into the trace.
    SCOPED_TRACE(c.head.substr(0, 120));
    const RequestHead h = read_head(c.head);
    EXPECT_EQ(h.state, c.state);
    EXPECT_EQ(h.status, c.status);
  }
}

TEST(RequestHead, ForwardsTheHeadWithoutFramingAndExpect) {
  // The header names are in mixed case on purpose, as they must be matched without regard to case.
  // "body..." is 7 bytes, so the head has to end exactly 7 bytes before the end of the text.
  const std::string text =
      "POST /api/echo HTTP/1.1\r\nHost: localhost\r\ncontent-length: 7\r\nEXPECT: 100-Continue\r\n"
      "X-Keep:  spaced value \r\n\r\nbody...";
  const RequestHead h = read_head(text);
  ASSERT_EQ(h.state, State::complete);
  EXPECT_EQ(h.framing, Framing::length);
  EXPECT_EQ(h.content_length, 7u);
  EXPECT_TRUE(h.expects_continue);
  EXPECT_EQ(h.head_bytes, text.size() - 7);
  // The forwarded head loses the framing and Expect lines and also the closing empty line, while
  // the spaces around a kept value stay as they were sent.
  EXPECT_EQ(h.forwarded, "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nX-Keep:  spaced value \r\n");

  const RequestHead c = read_head("POST / HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n");
  EXPECT_EQ(c.framing, Framing::chunked);
  // Only the 100-continue expectation is taken out of the head. One with another value is passed
  // on.
  EXPECT_EQ(read_head("GET / HTTP/1.1\r\nExpect: other\r\n\r\n").forwarded,
            "GET / HTTP/1.1\r\nExpect: other\r\n");
}

TEST(RequestHead, AnHttp10RequestClosesUnlessItAsksToKeepTheConnection) {
  // The Connection value is read as a comma-separated list, without regard to case or to spaces
  // around an item. An item must match whole: "x-other ,keep-alive" keeps the connection, while
  // "keep-alive-not" does not, though it starts with the right word.
  const struct {
    const char* head;
    bool closes;
  } cases[] = {
      {"GET / HTTP/1.0\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: x-other ,keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive-not\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const RequestHead h = read_head(c.head);
    ASSERT_EQ(h.state, State::complete);
    EXPECT_EQ(h.closes, c.closes);
  }
}

TEST(RequestHead, TheBlankLineIsFoundWhereverTheBytesWereSplit) {
  for (const std::string& head :
       {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("GET / HTTP/1.1\n\n"),
        std::string("GET / HTTP/1.1\r\nA: b\n\r\nrest")}) {
    const std::size_t end = find_head_end(head, 0);
    ASSERT_NE(end, std::string::npos);
    // A reader that searched the first `k` bytes as they came, and then searches on from there.
    for (std::size_t k = 0; k <= end; ++k) {
      SCOPED_TRACE(k);
      if (find_head_end(head.substr(0, k), 0) != std::string::npos) continue;
      EXPECT_EQ(find_head_end(head, k), end);
    }
  }
}

TEST(ChunkedDecoder, DecodesWhateverTheSplit) {
  const std::string body = "hello, chunked world";
  // The wire text covers an extension after a size, a size with a leading zero (0F is 15, the
  // length of ", chunked world"), a trailer line, and the start of another request behind the
  // body.
  const std::string wire = "5;ext=1\r\nhello\r\n0F\r\n, chunked world\r\n0\r\nX-Trailer: t\r\n\r\nGET /next";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, wire.size()}) {
    SCOPED_TRACE(piece);
    ChunkedDecoder d;
    std::string out;
    std::size_t pos = 0;
    ChunkedDecoder::Step step = ChunkedDecoder::Step::more;
    // One-byte pieces split every size line, CRLF and trailer, so the decoder must carry its state
    // from call to call. The position moves by what was used and not by the piece length: with the
    // whole wire in one piece, a single call has to stop before "GET /next".
    while (step == ChunkedDecoder::Step::more && pos < wire.size()) {
      std::size_t used = 0;
      step = d.feed(std::string_view(wire).substr(pos, piece), used, out);
      pos += used;
    }
    EXPECT_EQ(step, ChunkedDecoder::Step::done);
    EXPECT_EQ(out, body);
    EXPECT_EQ(wire.substr(pos), "GET /next");  // what follows the body is left alone
  }
}

TEST(ChunkedDecoder, RefusesMalformedAndOversizedBodies) {
  struct Case {
    std::string wire;
    int status;
  };
  // Each chunk spends six wire bytes on one decoded byte, so the decoded size is only about a
  // sixth of the wire size. A limit on decoded bytes alone would let this body through.
  std::string tiny;  // one-byte chunks: over the limit on the wire long before the decoded one
  while (tiny.size() < BODY_MAX_BYTES + HEAD_MAX_BYTES + 10) tiny += "1\r\nx\r\n";
  // The size with twenty F digits needs 80 bits. It must come out as too large and not wrap round
  // to a small number. The line of 5000 zeros stands for the size 1, so only its length can be the
  // reason for the 400.
  const Case cases[] = {
      {"zz\r\n", 400},
      {"\r\n", 400},
      {"5\r\nhelloXX", 400},         // no CRLF after the data
      {"5 junk\r\nhello\r\n", 400},  // text after the size that is no extension
      {"5\nhello\r\n", 400},         // bare line feed
      {"100001\r\n", 413},           // one chunk past the limit
      {"FFFFFFFFFFFFFFFFFFFF\r\n", 413},
      {"80000\r\n" + std::string(0x80000, 'a') + "\r\n80001\r\n", 413},  // the sum past the limit
      {std::string(5000, '0') + "1\r\n", 400},                           // a size line past its cap
      {tiny, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 40));
    ChunkedDecoder d;
    std::string out;
    std::size_t used = 0;
    // One call must be enough to refuse. For "100001" that means on the size line alone, before a
    // byte of the chunk has come.
    EXPECT_EQ(d.feed(c.wire, used, out), ChunkedDecoder::Step::refused);
    EXPECT_EQ(d.status(), c.status);
    EXPECT_LE(out.size(), BODY_MAX_BYTES);
  }
}

// A service with short deadlines, for the deadline cases.
class QuickService {
 public:
  explicit QuickService(std::size_t max_connections = 256, std::size_t requests_per_connection = 1000) {
    // The folder name holds only the process id, so test processes running side by side do not
    // share it. Two of these services alive at once in one process would, and the first to be
    // destroyed would remove the folder of the other.
    root_ = std::filesystem::temp_directory_path() /
            ("vr-quick-" + std::to_string(vireon::platform::process_id()));
    std::filesystem::create_directories(root_ / "webapp" / "static");
    std::ofstream(root_ / "webapp" / "static" / "index.html") << "<!doctype html>";
    ServiceConfig cfg = load_config(root_, std::nullopt);
    cfg.limits.head_seconds = 1;
    cfg.limits.body_seconds = 1;
    cfg.limits.max_connections = max_connections;
    cfg.limits.requests_per_connection = requests_per_connection;
    load_service(srv_, cfg, add_probe_routes);
    // Port 0 lets the system choose a free port. It is bound before the thread starts, so port_ is
    // already set when the constructor returns. The wait for is_running() makes sure that the
    // destructor's stop() meets a server that is running.
    port_ = bind_loopback(srv_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~QuickService() {
    // The order matters: stop() ends the listening call, join() waits for the thread that uses
    // srv_, and only then does the folder it serves from go away. Destroying the thread member
    // without the join would end the process.
    srv_.stop();
    thread_.join();
    std::filesystem::remove_all(root_);
  }
  int port() const { return port_; }

 private:
  std::filesystem::path root_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// The framing argument is any number of whole header lines, each with its own CRLF. The CRLF added
// at the end is the empty line that closes the head, so a body can be appended directly.
std::string post_head(const std::string& path, const std::string& framing) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + framing +
         "\r\n";
}

TEST(Connections, OneBodyLimitWhateverTheFramingOnEveryPath) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  testing::TestService svc(add_probe_routes);
  const std::string big(2 << 20, 'x');
  // The last path has no route, yet the reply must be 413 and not 404: the size is judged before
  // the path is.
  for (const char* path : {"/api/client-error", "/api/echo", "/no/such/path"}) {
    SCOPED_TRACE(path);
    RawClient c(svc.port());
    c.send(post_head(path, "Transfer-Encoding: chunked\r\n") + chunked(big, 64 * 1024));
    c.read(10s);
    EXPECT_EQ(c.status(), 413);
    EXPECT_NE(c.received().find(R"({"ok":false,"error":"request body too large"})"), std::string::npos);
    EXPECT_TRUE(c.closed());
  }
  // Within the limit the decoded body arrives whole, by either framing.
  const std::string fits(BODY_MAX_BYTES, 'y');
  const std::string expected = std::to_string(fits.size()) + " " + crc_of(fits);
  for (const bool use_chunks : {true, false}) {
    RawClient c(svc.port());
    c.send(use_chunks ? post_head("/api/echo", "Transfer-Encoding: chunked\r\nConnection: close\r\n") +
                            chunked(fits, 1000)
                      : post_head("/api/echo", "Content-Length: " + std::to_string(fits.size()) +
                                                   "\r\nConnection: close\r\n") +
                            fits);
    c.read(10s);
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(c.received().substr(c.received().find("\r\n\r\n") + 4), expected);
  }
}

TEST(Connections, ExpectContinueOnlyForABodyThatFits) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  testing::TestService svc(add_probe_routes);
  {
    RawClient c(svc.port());
    // Only the head is sent. The refusal has to come from the declared length, without a 100
    // Continue that would invite the client to send the body.
    c.send(post_head("/api/echo", "Content-Length: 50000000\r\nExpect: 100-continue\r\n"));
    c.read(5s);
    EXPECT_EQ(c.status(), 413);
    EXPECT_EQ(c.received().find("100 Continue"), std::string::npos);
    EXPECT_TRUE(c.closed());
  }
  RawClient c(svc.port());
  c.send(post_head("/api/echo", "Content-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n"));
  // The body is held back until the interim reply has been read. The comparison is for equality,
  // so a final status sent too early would fail here.
  c.read(5s, "\r\n\r\n");
  EXPECT_EQ(c.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("{}");
  c.read(5s);
  EXPECT_NE(c.received().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(c.received().find("\r\n\r\n2 " + crc_of("{}")), std::string::npos);
}

TEST(Connections, HeadCapsAnswer431AndClose) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  testing::TestService svc;
  {
    RawClient c(svc.port());
    // The head is never closed with an empty line, so the 431 must come from the caps while the
    // head is still arriving.
    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    std::string lines;
    for (int i = 0; i < 20000; ++i)
      lines += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
    c.send(lines);  // about 1 MiB; the server may stop reading long before the end
    c.read(10s);
    EXPECT_EQ(c.status(), 431);
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(svc.get("/").status, 200);
}

TEST(Connections, MalformedHeadsGet400AtOnce) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  testing::TestService svc;
  for (const char* bad : {"X-No-Colon-Here\r\n", "Content-Length: -1\r\n"}) {
    SCOPED_TRACE(bad);
    RawClient c(svc.port());
    // The connection is left open by the client: the answer must not wait for any deadline.
    c.send(std::string("POST /api/client-error HTTP/1.1\r\nHost: 127.0.0.1\r\n") + bad + "\r\n");
    // The bound of 5 s is shorter than the 8 s the read may take, so a reply that arrives late
    // fails the test instead of just being accepted.
    const auto start = std::chrono::steady_clock::now();
    c.read(8s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(c.status(), 400);
    EXPECT_TRUE(c.closed());
  }
}

// A kept connection waits 2 s for its next request: one that ends within a second was closed on
// purpose.
constexpr auto CLOSED_AT_ONCE = 1s;

TEST(Connections, ARequestTheLibraryCannotReadGetsItsRefusalAndCloses) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  testing::TestService svc;
  // The header lines of these requests are in order and only the request line is at fault: no
  // version, an unknown method, a version that is not served, or a target that is too long, which
  // gets 414 and not 400.
  const struct {
    std::string line;
    int status;
  } cases[] = {
      {"GARBAGE", 400},
      {"GET /", 400},
      {"BREW / HTTP/1.1", 400},
      {"GET / HTTP/2.0", 400},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1", 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    RawClient client(svc.port());
    // A request behind it on the same connection is never answered.
    client.send(c.line + "\r\nHost: 127.0.0.1\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    client.read(CLOSED_AT_ONCE);
    EXPECT_EQ(client.status(), c.status);
    EXPECT_TRUE(client.closed());
    EXPECT_NE(client.received().find("Connection: close\r\n"), std::string::npos) << client.received();
    EXPECT_EQ(client.received().find("Keep-Alive"), std::string::npos);
    // The search starts at 1 to step over the status line of the first reply, so any hit is a
    // second one.
    EXPECT_EQ(client.received().find("HTTP/1.1", 1), std::string::npos) << "a second reply";
  }
  RawClient after(svc.port());
  after.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  after.read(5s);
  EXPECT_EQ(after.status(), 200);
}

TEST(Connections, AnHttp10RequestGetsAClosingReply) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  testing::TestService svc(add_probe_routes);
  RawClient c(svc.port());
  c.send("GET /api/header HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Probe: abc\r\n\r\n");
  c.read(CLOSED_AT_ONCE);
  EXPECT_EQ(c.status(), 200);
  EXPECT_TRUE(c.closed());
  const std::string& reply = c.received();
  EXPECT_EQ(reply.find("Keep-Alive"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 1), "3");

  // An HTTP/1.1 request keeps its connection, as before.
  RawClient kept(svc.port());
  kept.send("GET /api/header HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: abc\r\n\r\n");
  // The read gives up after 1 s, before the 2 s wait for a next request runs out, so a connection
  // that is kept still counts as open here.
  kept.read(CLOSED_AT_ONCE);
  EXPECT_EQ(kept.status(), 200);
  EXPECT_FALSE(kept.closed());
  EXPECT_NE(kept.received().find("Keep-Alive"), std::string::npos);
}

TEST(Connections, PipelinedRequestsAreAnsweredInOrder) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  testing::TestService svc(add_probe_routes);
  svc.write("a.txt", "first file");
  svc.write("b.txt", "second file");
  RawClient c(svc.port());
  // All three requests go out in one write. The server must find the exact end of the chunked body
  // to see where the last GET starts, and that one asks for the close that ends the read.
  c.send(
      "GET /static/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked("abc", 2) + "GET /static/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  c.read(10s);
  EXPECT_TRUE(c.closed());
  const std::string& all = c.received();
  const auto first = all.find("first file");
  const auto echo = all.find("3 " + crc_of("abc"));
  const auto second = all.find("second file");
  // These must be assertions. A missing reply gives npos, the largest value, and "echo < second"
  // would then hold by accident.
  ASSERT_NE(first, std::string::npos) << all;
  ASSERT_NE(echo, std::string::npos) << all;
  ASSERT_NE(second, std::string::npos) << all;
  EXPECT_LT(first, echo);
  EXPECT_LT(echo, second);
}

TEST(Connections, HeaderValuesKeepBytesAfterANul) {
  testing::TestService svc(add_probe_routes);
  RawClient c(svc.port());
  // The NUL is added as a char because a string literal would be cut there. "ab", the NUL and "cd"
  // make 5 bytes; a value cut at the NUL would answer 2.
  c.send(std::string("GET /api/header HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: ab") + '\0' +
         "cd\r\nConnection: close\r\n\r\n");
  c.read(5s);
  EXPECT_EQ(c.received().substr(c.received().find("\r\n\r\n") + 4), "5");
}

TEST(Connections, HeadAndBodyDeadlinesCloseSlowClients) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  QuickService svc;
  // A head that never ends and a body that never ends, one byte every 100 ms.
  for (const std::string& start : {std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
                                   post_head("/api/echo", "Content-Length: 1000\r\n")}) {
    SCOPED_TRACE(start);
    RawClient c(svc.port());
    c.send(start);
    const auto begin = std::chrono::steady_clock::now();
    // Each byte arrives well within a second, so a timeout that restarted with every byte would
    // not fire. The 1 s deadline must cover the head or body as a whole: at this pace the
    // 1000-byte body would take about 100 s. The 10 s bound only keeps a failing test from
    // hanging.
    while (!c.closed() && std::chrono::steady_clock::now() - begin < 10s) {
      c.send("x");
      c.read(100ms);
    }
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(c.status(), 408);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  }
}

TEST(Connections, AFullTableClosesTheOldestUnfinishedConnection) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  // The table holds eight connections and the loop below fills it, so the ninth gets in only if
  // another one is closed for it.
  QuickService svc(8);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(svc.port()));
    slow.back()->send("GET / HTTP/1.1\r\n");  // a head that is never finished
    std::this_thread::sleep_for(5ms);         // in this order
  }
  RawClient fresh(svc.port());
  fresh.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  fresh.read(5s);
  EXPECT_EQ(fresh.status(), 200);
  slow.front()->read(2s);
  EXPECT_TRUE(slow.front()->closed());  // the oldest made room
  // The look is short because the newest connection has a head deadline of 1 s too, and would be
  // closed by it after a longer wait.
  slow.back()->read(200ms);
  EXPECT_FALSE(slow.back()->closed());  // the newest is still waited for
}

// A request whose reply holds "3" (the probe header's length), kept open.
const std::string PROBE_GET = "GET /api/header HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: abc\r\n\r\n";

// Sends PROBE_GET on a fresh connection and reads its answer; false when none came.
bool answered_once(RawClient& c) {
  c.send(PROBE_GET);
  c.read(5s, "\r\n\r\n3");
  return c.status() == 200;
}

TEST(Connections, StalledRepliesAndFreshConnectionsGiveWayBeforeAKeptClient) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  constexpr std::size_t SLOTS = 6;
  QuickService svc(SLOTS);
  // A client reusing its connection, answered once.
  RawClient kept(svc.port());
  ASSERT_TRUE(answered_once(kept));
  // Clients that pipeline requests for a large reply and never read it fill every other slot.
  std::vector<std::unique_ptr<RawClient>> hogs;
  const std::string big = "GET /api/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::size_t i = 1; i < SLOTS; ++i) {
    hogs.push_back(std::make_unique<RawClient>(svc.port()));
    hogs.back()->send(big + big + big);
  }
  // While their replies stall, the kept client goes on using its connection.
  std::size_t kept_answers = 1;
  const auto replies = [&] {
    std::size_t n = 0;
    for (auto at = kept.received().find("\r\n\r\n3"); at != std::string::npos;
         at = kept.received().find("\r\n\r\n3", at + 1))
      ++n;
    return n;
  };
  const auto ask_kept = [&] {
    const std::size_t want = replies() + 1;
    kept.send(PROBE_GET);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (replies() < want && !kept.closed() && std::chrono::steady_clock::now() < end) kept.read(50ms);
    kept_answers += replies() >= want ? 1 : 0;
  };
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(500ms);
    ask_kept();
  }
  // Fresh clients still get in (a stalled reply makes room), one after the other, and the kept
  // client is never the one that goes.
  int answered = 0;
  for (int i = 0; i < 4; ++i) {
    RawClient fresh(svc.port());
    fresh.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    fresh.read(5s);
    answered += fresh.status() == 200 ? 1 : 0;
    ask_kept();
  }
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(kept_answers, 10U);
  EXPECT_FALSE(kept.closed());
}

TEST(Connections, AFreshConnectionIsEvictedBeforeAKeptOne) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  QuickService svc(3);
  RawClient kept(svc.port());
  ASSERT_TRUE(answered_once(kept));
  // Newer connections that never finish a request: a further one pushes out the oldest of them,
  // not the kept connection that has waited longest.
  std::vector<std::unique_ptr<RawClient>> unfinished;
  for (int i = 0; i < 3; ++i) {
    unfinished.push_back(std::make_unique<RawClient>(svc.port()));
    unfinished.back()->send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(5ms);
  }
  unfinished.front()->read(1s);
  EXPECT_TRUE(unfinished.front()->closed());
  kept.send(PROBE_GET);
  kept.read(5s, "\r\n\r\n3HTTP/1.1 200");
  EXPECT_NE(kept.received().find("3HTTP/1.1 200"), std::string::npos);
}

TEST(Connections, AHeadWhoseLastLineFeedComesAloneIsAnsweredAtOnce) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  QuickService svc;
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (const std::size_t tail : {1, 2, 3}) {
    SCOPED_TRACE(tail);
    RawClient c(svc.port());
    c.send(head.substr(0, head.size() - tail));
    std::this_thread::sleep_for(50ms);  // the last bytes arrive in a read of their own
    c.send(head.substr(head.size() - tail));
    c.read(5s);  // well inside the head deadline of the service (1 s): a wait for it shows as 408
    EXPECT_EQ(c.status(), 200);
  }
}

TEST(Connections, TheConnectionCapLeavesHalfTheDescriptorsForTheScans) {
  struct Case {
    std::size_t limit, max, want;
  };
  const Case cases[] = {{0, 256, 256},   {1u << 20, 256, 256}, {1024, 256, 256},
                        {512, 256, 240}, {128, 256, 48},       {20, 256, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(connection_cap(c.limit, c.max), c.want);
  }
}

TEST(Connections, TheLastRequestOfAConnectionIsAnsweredWholeAndCloses) {
  SKIP_WITHOUT_CONNECTION_LOOP();
  // Two requests are allowed on a connection and three are sent at once, so the third is already
  // waiting when the second is answered.
  QuickService svc(256, 2);
  RawClient c(svc.port());
  const std::string get = "GET /api/header HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: abc\r\n\r\n";
  c.send(get + get + get);
  c.read(5s);
  EXPECT_TRUE(c.closed());
  const std::string& all = c.received();
  const auto second = all.find("HTTP/1.1 200", 1);
  ASSERT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
  ASSERT_NE(second, std::string::npos) << all;
  EXPECT_EQ(all.find("HTTP/1.1", second + 1), std::string::npos) << "a third reply";
  // Searching from the second reply on keeps a header of the first one from satisfying the check.
  EXPECT_NE(all.find("Connection: close", second), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 1), "3");  // the second body arrived whole
}

}  // namespace
}  // namespace vireon::server
