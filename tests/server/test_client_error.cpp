/*
 * Checks how an error report posted by the web page is converted, limited and written to the log,
 * then how the service reads its worker setting and survives broken requests. The first tests call
 * the conversion functions directly; the route tests post to a running TestService and look for
 * the resulting line in a CapturedLog. In those tests the log is created before the service, so it
 * is also destroyed after it. Time for the rate limit comes from the service's now field, which
 * the test sets by hand instead of waiting.
 */
#include "server/client_error.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/log.hpp"
#include "service_fixture.hpp"

namespace vireon::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestService;

// Points the process log at a fresh file for the life of the object.
class CapturedLog {
 public:
  // The process id keeps parallel test processes apart, but objects within one process share the
  // path, so only one may live at a time. Removing the file first drops lines left by an earlier
  // run.
  CapturedLog() : path_(fs::temp_directory_path() / ("vr-log-" + std::to_string(::getpid()) + ".log")) {
    fs::remove(path_);
    core::log::to_file(path_);
  }
  // The log is switched back to stderr before the file goes, so nothing logs to a removed file.
  ~CapturedLog() {
    core::log::to_stderr();
    fs::remove(path_);
  }
  // Reads the file anew on each call, so it holds all lines so far; a file that cannot be read
  // gives an empty string.
  std::string text() const { return core::read_file(path_).value_or(""); }

 private:
  fs::path path_;
};

// The result stays within 0 to 10000000, and whatever is no number becomes 0. A JSON number loses
// its fraction (12.7 gives 12), but a string must be a whole number, so "12.7" gives 0. true does
// not count as 1.
TEST(ClientErrorLine, ConversionTable) {
  struct Case {
    const char* body;
    long long want;
  };
  const Case cases[] = {
      {R"({"line":"42"})", 42},
      {R"({"line":" 42 "})", 42},
      {R"({"line":-5})", 0},
      {R"({"line":"-5"})", 0},
      {R"({"line":10000001})", 10000000},
      {R"({"line":1e30})", 10000000},
      {R"({"line":"99999999999999999999"})", 10000000},
      {R"({"line":"abc"})", 0},
      {R"({"line":12.7})", 12},
      {R"({"line":"12.7"})", 0},
      {R"({})", 0},
      {R"({"line":""})", 0},
      {R"({"line":null})", 0},
      {R"({"line":[3]})", 0},
      {R"({"line":true})", 0},
      {R"({"line":7})", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(client_line(json::parse(c.body)), c.want);
  }
}

// Absent, null, false, zero and empty values all give empty text, while other scalars are written
// out, true with a capital letter.
TEST(ClientErrorText, FalsyValuesAreEmpty) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {{R"({})", ""},
                        {R"({"msg":null})", ""},
                        {R"({"msg":false})", ""},
                        {R"({"msg":0})", ""},
                        {R"({"msg":""})", ""},
                        {R"({"msg":[]})", ""},
                        {R"({"msg":"boom"})", "boom"},
                        {R"({"msg":5})", "5"},
                        {R"({"msg":true})", "True"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(client_text(json::parse(c.body), "msg", CLIENT_MSG_CHARS), c.want);
  }
}

TEST(ClientErrorRoute, RepliesAndLogLine) {
  CapturedLog log;
  TestService svc;
  struct Case {
    std::string body;
    int status;
    json reply;
  };
  // Text that does not parse and valid JSON that is no object get different errors. An empty
  // object is accepted: every field is optional.
  const Case cases[] = {
      {"{not json", 400, {{"ok", false}, {"error", "请求体不是合法 JSON"}}},
      {"", 400, {{"ok", false}, {"error", "请求体不是合法 JSON"}}},
      {"[1,2]", 400, {{"ok", false}, {"error", "请求体必须是 JSON 对象"}}},
      {"\"text\"", 400, {{"ok", false}, {"error", "请求体必须是 JSON 对象"}}},
      {R"({"msg":"x is undefined","src":"app.js","line":"42","extra":1})", 200, {{"ok", true}}},
      {"{}", 200, {{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = svc.post("/api/client-error", c.body);
    EXPECT_EQ(res.status, c.status);
    // Comparing parsed values keeps the order of the keys out of the test.
    EXPECT_EQ(json::parse(res.body), c.reply);
  }
  const std::string text = log.text();
  EXPECT_NE(text.find(" WARNING 前端异常: x is undefined @ app.js:42\n"), std::string::npos) << text;
  // The line logged for the empty object, with placeholders for message and source and 0 for the
  // line.
  EXPECT_NE(text.find(" WARNING 前端异常: (空) @ ?:0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

// Each 错 takes three bytes in UTF-8, so 500 characters are 1500 bytes; a cut at 500 bytes would
// fail here and split a character.
TEST(ClientErrorRoute, MessageAndSourceAreCutByCharacters) {
  CapturedLog log;
  TestService svc;
  std::string msg;
  for (int i = 0; i < 600; ++i) msg += "错";
  const json body = {{"msg", msg}, {"src", std::string(300, 's')}, {"line", 1}};
  ASSERT_EQ(svc.post("/api/client-error", body.dump()).status, 200);
  std::string want_msg;
  for (int i = 0; i < 500; ++i) want_msg += "错";
  EXPECT_NE(log.text().find("前端异常: " + want_msg + " @ " + std::string(200, 's') + ":1\n"),
            std::string::npos);
}

TEST(ClientErrorRoute, NestedHugeAndWideBodiesAreBoundedBeforeAnyDump) {
  CapturedLog log;
  TestService svc;
  // Wraps inner in depth pairs of brackets: a depth of 2 around 1 gives [[1]].
  const auto nested = [](int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  std::string wide = "{";
  // The comma goes before every member but the first, giving keys k0 to k299.
  for (int i = 0; i < 300; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  wide += "}";
  std::string long_list = "[";
  for (int i = 0; i < 100000; ++i) long_list += (i ? ",1" : "1");
  long_list += "]";
  struct Case {
    std::string name, body;
    int status;
    std::string logged;  // the logged message, "" when nothing is logged
  };
  // The member cap does not apply to list elements: 300 members are refused, yet a list of 100,000
  // numbers passes and is cut to 500 characters. Twenty levels are accepted too, but the log shows
  // 16 brackets and then […] for the rest.
  const Case cases[] = {
      {"80,000 levels", R"({"msg":)" + nested(80000, "1") + "}", 400, ""},
      {"80,000 levels in src", R"({"msg":"m","src":)" + nested(80000, "") + "}", 400, ""},
      {"300 members", wide, 400, ""},
      {"20 levels", R"({"msg":)" + nested(20, "1") + "}", 200, nested(16, "[…]")},
      {"a list of 100,000 numbers", R"({"msg":)" + long_list + "}", 200, long_list.substr(0, 500)},
      {"an object", R"({"msg":{"a":[1,"x"],"b":null}})", 200, R"({"a":[1,"x"],"b":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = svc.post("/api/client-error", c.body);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(res.body, R"({"ok":false,"error":"请求体层级过深或成员过多"})");
    }
    if (!c.logged.empty()) {
      // The log grows over all cases, so this searches the whole text; the failure output is cut
      // to stay readable.
      EXPECT_NE(log.text().find("前端异常: " + c.logged + " @ ?:0\n"), std::string::npos)
          << log.text().substr(0, 300);
    }
  }
  // The service must still be answering after the deepest bodies.
  EXPECT_EQ(svc.get("/").status, 200);
}

TEST(ClientErrorRoute, TwelvePerSixtySeconds) {
  TestService svc;
  const std::string ok = R"({"msg":"m"})";
  for (int i = 0; i < 12; ++i) {
    svc.now = 1000.0 + i;  // accepted at 1000 .. 1011
    ASSERT_EQ(svc.post("/api/client-error", ok).status, 200) << i;
  }
  // All twelve accepted reports are less than 60 seconds old here, so a thirteenth is refused.
  svc.now = 1011.5;
  auto res = svc.post("/api/client-error", ok);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(json::parse(res.body), json({{"ok", false}, {"error", "rate-limited"}}));
  // Refused bodies are answered as such and do not count.
  EXPECT_EQ(svc.post("/api/client-error", "nope").status, 400);
  // The oldest report is 59.9 seconds old and still counts.
  svc.now = 1059.9;
  EXPECT_EQ(svc.post("/api/client-error", ok).status, 429);
  svc.now = 1060.0;  // the first report is now 60 seconds old
  EXPECT_EQ(svc.post("/api/client-error", ok).status, 200);
  EXPECT_EQ(svc.post("/api/client-error", ok).status, 429);  // the second is only 59 s old
  // The report of 1001 has now reached 60 seconds and frees one place. The 429 replies took none,
  // or this would be refused.
  svc.now = 1061.0;
  EXPECT_EQ(svc.post("/api/client-error", ok).status, 200);
}

TEST(ServiceConfig, WorkersMustBeAWholeNumber) {
  // An unset value means the default of 8, whereas an empty string, among the bad values below,
  // throws.
  EXPECT_EQ(load_config("/r", std::nullopt).scan_workers, 8);
  EXPECT_EQ(load_config("/r", "4").scan_workers, 4);
  EXPECT_EQ(load_config("/r", " 3 ").scan_workers, 3);
  EXPECT_EQ(load_config("/r", std::nullopt).static_dir, fs::path("/r/webapp/static"));
  EXPECT_DOUBLE_EQ(load_config("/r", std::nullopt).cny_rate, 7.1);
  // A whole number beyond the range of int is still a whole number: the pool is capped later.
  EXPECT_EQ(load_config("/r", "99999999999").scan_workers, std::numeric_limits<int>::max());
  for (const char* bad : {"", "abc", "2.5", "4x", "+", " "}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(load_config("/r", std::string(bad)), std::runtime_error);
  }
}

TEST(BadInput, ServiceAnswersAndKeepsServing) {
  TestService svc;
  using testing::raw_exchange;
  struct Case {
    std::string request;
    int low, high;  // accepted status range
  };
  // The declared length of 50000000 comes with a single body byte, so the 413 has to follow from
  // the header alone. Ranges are given where more than one refusal is acceptable.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400, 400},
      {"GET / HTTP/1.1\r\nHost 127.0.0.1\r\nConnection: close\r\n\r\n", 400, 403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'h') +
           "\r\nConnection: close\r\n\r\n",
       400, 431},
      {"POST /api/client-error HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50000000\r\nConnection: "
       "close\r\n\r\n{",
       413, 413},
      {"GET /" + std::string(10000, 'u') + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400,
       414},
  };
  for (const auto& c : cases) {
    // Shortened because some requests hold thousands of filler characters.
    SCOPED_TRACE(c.request.substr(0, 60));
    const auto res = raw_exchange(svc.port(), c.request);
    if (res.status != 0) {  // the server may also just close the connection
      EXPECT_GE(res.status, c.low);
      EXPECT_LE(res.status, c.high);
    }
    // Asked after each case, so a failure points to the request that stopped the service.
    EXPECT_EQ(svc.get("/").status, 200);
  }
}

}  // namespace
}  // namespace vireon::server
