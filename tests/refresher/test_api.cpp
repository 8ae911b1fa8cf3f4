/*
 * Checks the HTTP side of the refresher: how the summary reply is put together and how the
 * summary, settings and reload routes answer. The splice tests join a payload's prepared head with
 * a per-reply tail and compare the result, plain and gunzipped, with a dump of the whole object.
 * The route tests run a real server on a loopback port through Service, whose build function
 * blocks until the test releases it. A test can therefore look at the replies before, during and
 * after a build without depending on timing.
 */
#include "refresher/api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/files.hpp"
#include "server/service.hpp"
#include "tests/refresher/fakes.hpp"
#include "tests/refresher/gunzip.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::refresher {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::gunzip;

// A payload with the given number of rows. The non-ASCII session ids make the splice and gzip
// comparisons cover multi-byte text.
Json big_payload(int rows) {
  Json p = Json::object();
  p["range"] = {{"min", "2025-01-01"}, {"max", "2025-01-02"}};
  p["matrix"] = Json::array();
  for (int i = 0; i < rows; ++i)
    p["matrix"].push_back({{"session", "会话-" + std::to_string(i)}, {"tokens", i}});
  p["agents"] = Json::array();
  return p;
}

// busy alone does not decide whether the tail adds building: a partial payload goes without it,
// and one that already has the member must not get it twice. The empty object checks the
// separator, since its first added member must not follow a comma.
TEST(SummarySplice, PlainAndGzipFormsEqualTheWholeReply) {
  struct Case {
    const char* name;
    Json payload;
    bool busy;
    bool want_building;
  };
  Json partial = big_payload(50);
  partial["partial"] = true;
  Json with_building = big_payload(50);
  with_building["building"] = true;
  const Case cases[] = {
      {"data, idle", big_payload(2000), false, false},
      {"data, rebuilding", big_payload(2000), true, true},
      {"partial", partial, true, false},
      {"already building", with_building, true, false},
      {"empty object", Json::object(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot snap{std::make_shared<const Json>(c.payload), "2025-01-31T14:05:09+08:00", "出错了", c.busy};
    // The status says busy in each case, even the idle one, where no building is expected. The
    // flag in the snapshot is what decides, not the one in the status.
    Json status = Json::parse(
        R"({"built_at":"b","busy":true,"queued":false,"error":null,"settings":{},"has_data":true})");
    const Json meta = summary_meta(snap, status);
    EXPECT_EQ(meta["updated"], "2025-01-31T14:05:09+08:00");
    EXPECT_EQ(meta["error"], "出错了");
    // With true as second argument a gzip head is made even for the empty object, which the last
    // case needs for its gzip comparison.
    const PreparedPayload prep = prepare_payload(snap.payload, true);
    const std::string tail = summary_tail(prep, snap, meta);
    const std::string plain = prep.head + tail;

    Json want = c.payload;
    // _meta goes in before building because the comparison is on text, so the order of the members
    // counts.
    want["_meta"] = meta;
    if (c.want_building) want["building"] = true;
    EXPECT_EQ(plain, dump_json(want));
    // The gzip trailer holds a checksum and length for head and tail together, so gunzip reaches a
    // clean end only if gzip_tail accounts for the bytes of both.
    EXPECT_EQ(gunzip(prep.gzip_head + gzip_tail(prep, tail)), plain);
  }
}

// A stored deflate block holds at most 65535 bytes, so 200000 need at least four: three full ones
// and 3395 bytes more. The tail need not be JSON, as the parts are joined as bytes.
TEST(SummarySplice, LongTailSpansSeveralStoredBlocks) {
  const PreparedPayload prep = prepare_payload(std::make_shared<const Json>(big_payload(10)), true);
  const std::string tail(200000, 'x');
  EXPECT_EQ(gunzip(prep.gzip_head + gzip_tail(prep, tail)), prep.head + tail);
}

// The cache goes by the pointer, not the content: a and b hold equal payloads, yet b gets a
// preparation of its own, while asking for a twice returns the same one.
TEST(SummaryCache, PreparesEachStoredPayloadOnce) {
  SummaryCache cache;
  auto a = std::make_shared<const Json>(big_payload(100));
  auto b = std::make_shared<const Json>(big_payload(100));
  const auto first = cache.get(a);
  EXPECT_EQ(cache.get(a), first);
  EXPECT_FALSE(first->gzip_head.empty());
  EXPECT_NE(cache.get(b), first);
  // A tiny payload such as this placeholder gets no gzip form.
  auto small = std::make_shared<const Json>(Json::parse(R"({"building":true})"));
  EXPECT_TRUE(cache.get(small)->gzip_head.empty());
  EXPECT_EQ(cache.get(b)->source, b);  // a small payload does not push the stored one out
}

// The service on loopback with the refresher's routes, over a build the test controls.
class Service {
 public:
  // The folders and index.html are created before the server loads, and the refresher before the
  // routes, since register_routes is given a reference to it.
  Service() {
    fs::create_directories(home_.root() / "static");
    home_.write(home_.root() / "static" / "index.html", "<html></html>");
    server::ServiceConfig cfg;
    cfg.root = home_.root();
    cfg.static_dir = home_.root() / "static";
    Refresher::Options o;
    o.dir = [d = dir()] { return d; };
    // Ignores the requested time and sleeps one millisecond, so waits inside the refresher do not
    // slow the tests.
    o.wait = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    o.reload_spacing = 0;  // reloads start at once here; their spacing is the refresher tests'
    fs::create_directories(dir());
    refresher_ = std::make_unique<Refresher>(
        [this](const Refresher::PublishFn&) {
          std::unique_lock lk(mu_);
          ++builds_;
          // Build n goes on once release has been called n times. Waiting gives up mu_, so
          // builds() and release() can still be called while a build is held here.
          cv_.wait(lk, [&] { return released_ >= builds_; });
          Json p = big_payload(3000);
          // The build number lets a test tell old data from new.
          p["build"] = builds_;
          return p;
        },
        nullptr, o);
    server::load_service(srv_, cfg, [this](httplib::Server& s, const server::ServiceConfig&) {
      register_routes(s, *refresher_);
    });
    // Binding comes before the thread starts, so the port is known to client() and the system
    // picks a free one.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The release lets a held build finish. The server thread is joined before the refresher goes,
  // so no route can still be using it. The explicit reset matters because members are destroyed in
  // reverse order: left to that, the refresher would outlive mu_ and cv_, which its build function
  // uses.
  ~Service() {
    release();
    srv_.stop();
    thread_.join();
    refresher_.reset();
  }
  fs::path dir() const { return home_.root() / "state"; }
  Refresher& refresher() { return *refresher_; }
  // Releases are counted, so one given before its build starts is not lost.
  void release() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }
  int builds() {
    std::lock_guard lk(mu_);
    return builds_;
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    // Keeps the body as sent, so that the tests can look at the gzip bytes themselves.
    c.set_decompress(false);
    return c;
  }

 private:
  // Declared first and so destroyed last, after the refresher and the server that use its folders.
  vireon::testing::FixtureHome home_;
  std::unique_ptr<Refresher> refresher_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int builds_ = 0;
  int released_ = 0;
};

// Before the first build the reply is a placeholder with exactly building, refresh_minutes and
// _meta.
TEST(SummaryRoute, PlaceholderThenDataThenRebuildingInPlainAndGzip) {
  Service svc;
  auto c = svc.client();
  auto res = c.Get("/api/summary");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  Json body = Json::parse(res->body);
  EXPECT_EQ(body["building"], true);
  EXPECT_EQ(body["refresh_minutes"], 5);
  EXPECT_EQ(body["_meta"]["has_data"], false);
  EXPECT_TRUE(body["_meta"]["updated"].is_null());
  EXPECT_EQ(body.size(), 3u);

  EXPECT_EQ(Json::parse(c.Get("/api/reload")->body)["started"], true);
  svc.release();
  ASSERT_TRUE(eventually([&] { return svc.refresher().status()["has_data"].get<bool>(); }));
  body = Json::parse(c.Get("/api/summary")->body);
  EXPECT_EQ(body["build"], 1);
  EXPECT_FALSE(body.contains("building"));
  EXPECT_EQ(body["_meta"]["has_data"], true);
  EXPECT_EQ(body["_meta"]["updated"], body["_meta"]["built_at"]);

  // A rebuild: the old data with building true, gzip when asked for.
  c.Get("/api/reload");
  // The second build has been counted and is now held, as just one release was given. The state
  // stays put, so the plain and gzip replies below can be compared byte for byte.
  ASSERT_TRUE(eventually([&] { return svc.builds() == 2; }));
  const std::string plain = c.Get("/api/summary")->body;
  body = Json::parse(plain);
  EXPECT_EQ(body["build"], 1);
  EXPECT_EQ(body["building"], true);
  auto gz = c.Get("/api/summary", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(gz->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(gunzip(gz->body), plain);
  // In HTTP a quality of 0 means the client does not accept that encoding, so naming gzip is not
  // enough to get it.
  auto refused = c.Get("/api/summary", {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_FALSE(refused->has_header("Content-Encoding"));
  EXPECT_EQ(refused->body, plain);
}

TEST(SettingsRoute, BadBodiesEmptyChangeAndClamping) {
  Service svc;
  auto c = svc.client();
  // 90,000 members in about 900 KB would cost seconds of CPU to build in order; a bound on the
  // members refuses it after one linear pass.
  std::string wide = R"({"refresh_minutes":7)";
  for (int i = 0; i < 90000; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
  wide += "}";
  // Valid JSON but nested 10000 arrays deep, so it is refused for its depth and not for its
  // syntax.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  constexpr const char* BOUNDS = R"({"ok":false,"error":"请求体层级过深或成员过多"})";
  struct Case {
    std::string body;
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {wide, 400, BOUNDS},
      {R"({"refresh_minutes":)" + deep + "}", 400, BOUNDS},
      {"{not json", 400, R"({"ok":false,"error":"请求体不是合法 JSON"})"},
      {"", 400, R"({"ok":false,"error":"请求体不是合法 JSON"})"},
      {"[1,2]", 400, R"({"ok":false,"error":"请求体必须是 JSON 对象"})"},
      {"\"text\"", 400, R"({"ok":false,"error":"请求体必须是 JSON 对象"})"},
      {"{}", 200, R"({"ok":true,"settings":{"refresh_minutes":5,"auto_update_check":true}})"},
      {R"({"refresh_minutes":721,"x":1})", 200,
       R"({"ok":true,"settings":{"refresh_minutes":720,"auto_update_check":true}})"},
      {R"({"refresh_minutes":"abc"})", 200,
       R"({"ok":true,"settings":{"refresh_minutes":5,"auto_update_check":true}})"},
  };
  // The cases share one service and run in order. 721 is clamped to 720, and the unreadable "abc"
  // after it gives the default 5, not the 720 saved before; the file below therefore ends with 5.
  // The unknown member x is not stored.
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.body.substr(0, 60));
    auto res = c.Post("/api/settings", cs.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, cs.status);
    EXPECT_EQ(res->body, cs.reply);
  }
  EXPECT_EQ(core::read_file(svc.dir() / "settings.json"),
            "{\n  \"refresh_minutes\": 5,\n  \"auto_update_check\": true\n}");
  const Json status = Json::parse(c.Get("/api/settings")->body);
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"built_at", "busy", "queued", "error", "settings", "has_data"}));
  // After these posts the status reports a queued build.
  EXPECT_EQ(status["queued"], true);
}

// Refused posts leave no trace in the later replies. EUR needs a rate, a negative one does not
// count, and XYZ is turned down even with a rate. An accepted code is stored in upper case, and a
// rate given as text is stored as a number.
TEST(SettingsRoute, DisplayCurrencyNeedsARateWhereNoneIsKnown) {
  Service svc;
  auto c = svc.client();
  const auto post = [&](const char* body) { return c.Post("/api/settings", body, "application/json"); };
  auto refused = post(R"({"currency":"EUR"})");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"ok":false,"error":"EUR 需要汇率：1 美元折合多少 EUR（大于 0 的数）"})");
  EXPECT_EQ(post(R"({"currency":"GBP","currency_rate":-1})")->status, 400);
  EXPECT_EQ(post(R"({"currency":"XYZ","currency_rate":2})")->status, 400);
  EXPECT_EQ(
      post(R"({"currency":"eur","currency_rate":"0.92"})")->body,
      R"({"ok":true,"settings":{"refresh_minutes":5,"auto_update_check":true,"currency":"EUR","currency_rate":0.92}})");
  EXPECT_EQ(core::read_file(svc.dir() / "settings.json"),
            "{\n  \"refresh_minutes\": 5,\n  \"auto_update_check\": true,\n  \"currency\": \"EUR\",\n  "
            "\"currency_rate\": 0.92\n}");
  EXPECT_EQ(Json::parse(c.Get("/api/settings")->body)["settings"]["currency"], "EUR");
  // CNY brings its own rate of 7.1, which replaces the 0.92 kept for EUR.
  EXPECT_EQ(
      post(R"({"currency":"CNY"})")->body,
      R"({"ok":true,"settings":{"refresh_minutes":5,"auto_update_check":true,"currency":"CNY","currency_rate":7.1}})");
  // USD removes both currency members, and the rate of 3 sent along is dropped.
  EXPECT_EQ(post(R"({"currency":"USD","currency_rate":3})")->body,
            R"({"ok":true,"settings":{"refresh_minutes":5,"auto_update_check":true}})");
}

TEST(SettingsRoute, DisplayZoneOfThisMachineOnlyAndNamedInTheError) {
  Service svc;
  auto c = svc.client();
  const auto post = [&](const char* body) { return c.Post("/api/settings", body, "application/json"); };
  // The last body pairs an offset zone with an unknown currency: one bad member refuses the whole
  // post, so the zone is not saved either.
  for (const char* bad : {R"({"display_zone":"Mars/Olympus"})", R"({"display_zone":"../../etc/passwd"})",
                          R"({"display_zone":""})", R"({"display_zone":"UTC+8","currency":"XYZ"})"}) {
    SCOPED_TRACE(bad);
    const auto res = post(bad);
    EXPECT_EQ(res->status, 400);
    EXPECT_FALSE(Json::parse(res->body)["ok"]);
  }
  EXPECT_NE(post(R"({"display_zone":"Mars/Olympus"})")->body.find("Mars/Olympus"), std::string::npos);
  EXPECT_FALSE(fs::exists(svc.dir() / "settings.json"));  // nothing was changed
  EXPECT_EQ(
      post(R"({"display_zone":"UTC-5"})")->body,
      R"({"ok":true,"settings":{"refresh_minutes":5,"auto_update_check":true,"display_zone":"UTC-5"}})");
  // The new zone shows in the refresher's own settings as well as in the route's reply.
  EXPECT_EQ(svc.refresher().settings().display_zone, "UTC-5");
  EXPECT_EQ(Json::parse(c.Get("/api/settings")->body)["settings"]["display_zone"], "UTC-5");
}

// built_at is null in both replies because the first build is still held. The second request
// starts nothing and is reported as queued.
TEST(ReloadRoute, SecondReloadIsMergedIntoTheRunningBuild) {
  Service svc;
  auto c = svc.client();
  EXPECT_EQ(c.Get("/api/reload")->body, R"({"ok":true,"started":true,"queued":false,"built_at":null})");
  EXPECT_EQ(c.Get("/api/reload")->body, R"({"ok":true,"started":false,"queued":true,"built_at":null})");
  svc.release();
  ASSERT_TRUE(eventually([&] { return !svc.refresher().status()["busy"].get<bool>(); }));
  // A single release was enough to end the busy state; a second build would have raised the count
  // to 2 and waited for a release of its own.
  EXPECT_EQ(svc.builds(), 1);
}

}  // namespace
}  // namespace vireon::refresher
