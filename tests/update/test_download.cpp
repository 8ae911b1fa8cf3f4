// The guarded client, the release query, the source race and the downloads against an HTTPS
// server on loopback, and the digests.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <thread>

#include "core/paths.hpp"
#include "platform/trust_store.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"
#include "tests/update/loopback.hpp"
#include "update/client.hpp"
#include "update/download.hpp"
#include "update/release.hpp"

namespace vireon::update {
// Sources print as their labels in failure messages.
void PrintTo(const Source& s, std::ostream* os) {
  *os << s.label;
}
}  // namespace vireon::update

namespace fs = std::filesystem;
using namespace vireon::update;
using vireon::testing::TlsServer;

namespace {

// The letters repeat with a period of 26, so a part taken from the wrong place shows: offset 10
// starts with 'k', not 'a'.
std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Serves `size` bytes but closes the connection after `sent` of them.
void short_body(httplib::Response& res, std::size_t size, std::size_t sent) {
  // The size given here becomes the Content-Length, so the client expects more than it will get.
  res.set_content_provider(size, "application/octet-stream",
                           [sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             // Returning false makes the server drop the connection. With 2000000
                             // and 1200000, the first call sends 1200000 bytes and the second, at
                             // offset 1200000, ends it. `sent` is captured by value because the
                             // provider runs after the handler has returned.
                             if (offset >= sent) return false;
                             const std::string piece = bytes(sent - offset);
                             sink.write(piece.data(), piece.size());
                             return true;
                           });
}

// Gives each test its own temporary folder and HTTPS server. A test registers its handlers on
// server.srv, calls start(), and then uses the update code, which reads the overridden
// configuration. The server's logger records the requests, so tests can also show what was not
// asked for.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side apart. The path is built
    // before the temporary folder is redirected, so it lies in the real one.
    tmp_ = fs::temp_directory_path() / ("vr-dl-test-" + std::to_string(vireon::platform::process_id()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    vireon::testing::set_temp_folder(tmp_);
    // A ranking is kept per URL and outlives a test. A later server may get the same free port and
    // so the same URL, and would then meet the old order.
    vireon::update::testing::clear_source_cache();
  }
  void TearDown() override {
    // Must come first: the logger writes to mu_ and the lists, which are destroyed before `server`
    // because they are declared after it. Stopping joins the listening thread while they still
    // exist.
    server.stop();
    vireon::testing::set_temp_folder(std::nullopt);
    fs::remove_all(tmp_);
  }
  // Call it after the handlers are registered, since the server's threads read them from here on.
  void start() {
    server.srv.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      // The logger runs on the server's threads while the test reads the lists.
      std::lock_guard lock(mu_);
      // Without this, the first recorded agent would be the warm-up's and "no request at all"
      // could not be checked as a count of 0.
      if (req.path == vireon::testing::WARM_UP_PATH) return;
      paths_.push_back(req.path);
      agents_.push_back(req.get_header_value("User-Agent"));
      encodings_.push_back(req.get_header_value("Accept-Encoding"));
    });
    server.start();
    // Has to follow server.start(): the configuration holds URLs with the port, which is 0 until
    // then. A test that makes an Override of its own holds it as a local, so that one ends before
    // this.
    cfg_ = std::make_unique<vireon::update::testing::Override>(config_for());
  }
  virtual Config config_for() { return vireon::testing::loopback_config(server); }
  // The direct address. Requests through a mirror arrive under /m1/ or /m2/, so counting the
  // prefix "/asset.bin" counts direct requests alone.
  std::string asset_url() const { return server.base() + "/asset.bin"; }
  // Files the downloads left in the temporary folder, and in the staging folder they use there.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      const std::string name = vireon::core::path_text(e.path().filename());
      // rfind with position 0 is a starts-with test. A staging folder is not listed itself, just
      // what lies in it, so an empty one does not count as a leftover.
      if (name.rfind(vireon::update::STAGING_PREFIX, 0) != 0) {
        out.push_back(name);
        continue;
      }
      for (const auto& inner : fs::directory_iterator(e.path()))
        out.push_back(name + "/" + vireon::core::path_text(inner.path().filename()));
    }
    return out;
  }
  // Counts the recorded paths that start with `prefix`; "/" counts them all, without the warm-up.
  std::size_t requests(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        paths_.begin(), paths_.end(), [&](const std::string& p) { return p.rfind(prefix, 0) == 0; }));
  }
  // Returns the message of what `f` throws and an empty text when it throws nothing, so comparing
  // with an expected message also fails if no error came.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Declared first and so destroyed last; see TearDown for the order this calls for.
  TlsServer server;
  fs::path tmp_;
  // A pointer because the override can be made only once the server has its port.
  std::unique_ptr<vireon::update::testing::Override> cfg_;
  std::mutex mu_;
  std::vector<std::string> paths_, agents_, encodings_;
};

}  // namespace

TEST_F(Download, ReleaseQueryReadsTheLatestReleaseAndTellsNoReleaseFromFailures) {
  // Atomic because the test changes it while the handler reads it on a server thread.
  std::atomic<int> mode{0};
  server.srv.Get(
      "/repos/owner/name/releases/latest", [&](const httplib::Request& req, httplib::Response& res) {
        EXPECT_EQ(req.get_header_value("Accept"), "application/vnd.github+json");
        if (mode == 0) {
          res.set_content(R"({"tag_name":"v2.0.0","body":" n ","published_at":"2025-01-02T03:04:05Z",
                          "assets":[{"name":"a","size":5,"browser_download_url":"https://x/a"}]})",
                          "application/json");
        } else if (mode == 1) {
          res.status = 404;
        } else if (mode == 2) {
          res.status = 500;
        } else {
          // Status 200 with a page instead of JSON, so the parser has to catch it, not the status
          // check.
          res.set_content("<html>rate limited</html>", "text/html");
        }
      });
  start();
  const ReleaseInfo info = fetch_latest();
  // The tag "v2.0.0" loses its v, and the date below is the day part of "2025-01-02T03:04:05Z".
  EXPECT_EQ(info.version, "2.0.0");
  EXPECT_EQ(info.date, "2025-01-02");
  ASSERT_EQ(info.assets.size(), 1u);
  EXPECT_EQ(agents_.at(0), "Vireon-Updater");
  EXPECT_EQ(encodings_.at(0), "identity");
  mode = 1;
  // A 404 here means that the repository has no release; it is an answer and must not throw,
  // unlike the 500 below.
  const ReleaseInfo none = fetch_latest();
  EXPECT_EQ(none.version, "");
  EXPECT_FALSE(none.has_info);
  mode = 2;
  EXPECT_EQ(failure([] { fetch_latest(); }), "HTTP 错误 500");
  mode = 3;
  EXPECT_EQ(failure([] { fetch_latest(); }), "Release 信息不是合法 JSON");

  // The probe's map: no release gives an empty latest without an error; a failure gives error.
  mode = 1;
  vireon::core::Json m = version_probe();
  // An empty text stands for "no release", null for "could not find out"; callers tell the two
  // apart by this and by the error member.
  EXPECT_EQ(m["latest"], "");
  EXPECT_EQ(m["has_update"], false);
  EXPECT_FALSE(m.contains("error"));
  EXPECT_EQ(m["repo"], "owner/name");
  mode = 2;
  m = version_probe();
  EXPECT_TRUE(m["latest"].is_null());
  EXPECT_EQ(m["error"], "HTTP 错误 500");
}

TEST_F(Download, CertificatesAreCheckedAgainstTheTrustStore) {
  server.srv.Get("/asset.bin",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  start();
  GetRequest req;
  req.url = asset_url();
  // The same request succeeds with the test certificate as the store, so the refusal below can
  // come from the changed store alone.
  EXPECT_EQ(guarded_get_text(req, 100), "x");
  // Without the injected store, the system's trust store does not know the test certificate.
  Config system_store = vireon::testing::loopback_config(server);
  system_store.trust_pem.clear();
  // Replaces the fixture's override until the end of the test.
  vireon::update::testing::Override use(system_store);
  EXPECT_EQ(failure([&] { guarded_get_text(req, 100); }), "证书校验失败: localhost");
#ifdef _WIN32
  // There the client's store is made of the system's roots: real certificates that OpenSSL reads,
  // so the refusal above came from a populated store.
  int readable = 0;
  for (const std::string& der : vireon::platform::system_root_certificates()) {
    // d2i_X509 moves the pointer it is given, so it gets a copy and not the string's own.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // A null result means OpenSSL could not read the entry; it is not counted, and one readable
    // root is enough below.
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      ++readable;
      X509_free(cert);
    }
  }
  EXPECT_GT(readable, 0);
#endif
}

TEST_F(Download, StatusesRangesRefusedPortsAndSilentServers) {
  const std::string body = bytes(1000);
  // The handler gives the whole body; the server library cuts it to the range asked for and
  // answers 206.
  server.srv.Get("/asset.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  server.srv.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Five times the 0.5 second time-out set below, so the client has long given up when the
    // answer comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    res.set_content("late", "text/plain");
  });
  start();
  GetRequest req;
  // An error status: thrown, or returned without its body when asked for.
  req.url = server.base() + "/gone";
  EXPECT_EQ(failure([&] { guarded_get_text(req, 100); }), "HTTP 错误 404");
  // With any_status an error status is returned through the third argument, and the body is left
  // out.
  req.any_status = true;
  int status = 0;
  EXPECT_EQ(guarded_get_text(req, 100, &status), "");
  EXPECT_EQ(status, 404);
  req.any_status = false;

  // A range: 206 with the part's length, and only the part.
  req.url = asset_url();
  // Both ends are inclusive: 10 to 109 is 100 bytes.
  req.headers = {{"Range", "bytes=10-109"}};
  std::string part;
  std::optional<GetReply> head;
  const GetReply reply = guarded_get(
      req, [&](const GetReply& h) { return head = h, true; },
      [&](const char* d, std::size_t n) { return part.append(d, n), true; });
  EXPECT_EQ(reply.status, 206);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->content_length, std::optional<std::uint64_t>(100));
  EXPECT_EQ(part, body.substr(10, 100));
  // The request is reused, so the range must not leak into the next ones.
  req.headers.clear();

  // A server that answers after the read time-out, one that takes connections but never speaks
  // (its queue accepts them, nothing reads them), and a closed port.
  req.timeout = 0.5;
  req.url = server.base() + "/slow";
  EXPECT_EQ(failure([&] { guarded_get_text(req, 100); }), "网络错误（读取超时或连接中断）: localhost");
  httplib::Server silent;  // bound and listening, never served: its socket closes with the process
  const int silent_port = silent.bind_to_any_port("127.0.0.1");
  // The bind returns a negative number on failure, and the URL below would then be meaningless.
  ASSERT_GT(silent_port, 0);
  req.url = "https://localhost:" + std::to_string(silent_port) + "/asset.bin";
  const auto started = std::chrono::steady_clock::now();
  // The TCP connection succeeds, but the TLS handshake gets no reply. That counts as a connection
  // time-out, unlike /slow, where the handshake was done and the read ran out.
  const std::string why = failure([&] { guarded_get_text(req, 100); });
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(why, "网络错误（连接超时）: localhost");
  // Slightly under the 0.5 seconds set, to leave room for timer inaccuracy.
  EXPECT_GE(took, 0.45);  // it waited for the time-out rather than failing at once
  // Started and stopped so that its port is a real one on which nothing listens any more.
  vireon::testing::TlsServer closed;
  closed.start();
  req.url = closed.base() + "/asset.bin";
  closed.stop();
  EXPECT_EQ(failure([&] { guarded_get_text(req, 100); }), "网络错误（无法连接）: localhost");
}

TEST_F(Download, RedirectsAreFollowedThroughTheGuard) {
  server.srv.Get("/asset.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("body", "text/plain");
  });
  // A Location without a host: the client has to resolve it against the URL it asked.
  server.srv.Get("/moved",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/asset.bin"); });
  server.srv.Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://evil.example/asset.bin");
  });
  // The host is on the list but the scheme is http, so a redirect cannot lead from TLS to plain
  // text.
  server.srv.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost/asset.bin");
  });
  // Points at itself, so just a limit on the number of redirects ends it.
  server.srv.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  start();
  GetRequest req;
  req.url = server.base() + "/moved";
  EXPECT_EQ(guarded_get_text(req, 100), "body");
  req.url = server.base() + "/away";
  EXPECT_EQ(failure([&] { guarded_get_text(req, 100); }),
            "拒绝访问非白名单地址: https://evil.example/asset.bin");
  req.url = server.base() + "/plain";
  EXPECT_EQ(failure([&] { guarded_get_text(req, 100); }), "拒绝访问非白名单地址: http://localhost/asset.bin");
  req.url = server.base() + "/loop";
  EXPECT_EQ(failure([&] { guarded_get_text(req, 100); }), "重定向次数过多");
}

TEST_F(Download, RankingPutsTheFastestFirstAndFailedOrShortProbesLast) {
  // m1: a failure; m2: slow (a pause before each 64 KiB, done within the budget); direct: fast.
  server.srv.Get("/m1/(.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 502; });
  server.srv.Get("/m2/(.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(60));
                                       const std::string piece = bytes(65536);
                                       sink.write(piece.data(), piece.size());
                                       // `offset` is what was sent before this piece. It first
                                       // exceeds 393216 (six pieces) at 458752, so the eighth
                                       // piece is the last: 524288 bytes in about half a second,
                                       // more than the 393216 a probe asks for.
                                       if (offset > 393216) sink.done();
                                       return true;
                                     });
  });
  server.srv.Get("/asset.bin", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Range"), "bytes=0-393215");
    res.set_content(bytes(600000), "application/octet-stream");  // ignores the range
  });
  start();
  // A budget that leaves the slow mirror time to finish even on a loaded or instrumented build.
  Config c = vireon::testing::loopback_config(server);
  // The fixture's budget is 1 second.
  c.timings.probe_budget = 4.0;
  c.timings.probe_timeout = 3.0;
  vireon::update::testing::Override use(c);
  const std::vector<Source>& s = c.sources;
  // In list order s is m1, m2, direct; ranked it is direct, m2, and the failed m1 last.
  const std::vector<Source> want{s[2], s[1], s[0]};
  EXPECT_EQ(rank_sources(asset_url()), want);
  // The order is kept for the URL: no second race.
  const std::size_t probes = requests("/asset.bin");
  EXPECT_EQ(rank_sources(asset_url()), want);
  // An unchanged count of direct requests shows that the second call used the kept order.
  EXPECT_EQ(requests("/asset.bin"), probes);
  // A preferred source goes first; one that is not a source changes nothing.
  EXPECT_EQ(ordered_sources(asset_url(), false, s[1]), (std::vector<Source>{s[1], s[0], s[2]}));
  EXPECT_EQ(ordered_sources(asset_url(), false, Source{"other", "https://localhost/"}), s);
}

TEST_F(Download, RankingWithoutAnySpeedKeepsListOrderAndRacesAgain) {
  server.srv.Get("/m1/(.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.srv.Get("/m2/(.*)", [](const httplib::Request&, httplib::Response& res) {
    // A 200 with five bytes is too small a sample to measure a speed, so it counts as a failed
    // probe.
    res.set_content("short", "text/html");
  });
  server.srv.Get("/asset.bin", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  start();
  // Binding a reference to a member of the temporary keeps the whole configuration alive until the
  // end of the test.
  const std::vector<Source>& s = vireon::testing::loopback_config(server).sources;
  EXPECT_EQ(rank_sources(asset_url()), s);
  EXPECT_EQ(failure([&] { probe_source(s[1], asset_url()); }), "mirror-two 测速样本不足");
  const std::size_t before = requests("/asset.bin");
  EXPECT_EQ(rank_sources(asset_url()), s);
  // A race in which no source gave a speed is not kept, so a passing outage does not fix the order
  // for later calls.
  EXPECT_GT(requests("/asset.bin"), before);
}

TEST_F(Download, FallsBackPastShortPagesAndRefusedRedirectsAndLeavesNoPartialFile) {
  server.srv.Get("/m1/(.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>mirror busy</html>", "text/html");
  });
  server.srv.Get("/m2/(.*)", [](const httplib::Request&, httplib::Response& res) {
    // The mirror itself is allowed, its target is not. The refusal fails this source, and the
    // download goes on to the next.
    res.set_redirect("https://evil.example/x");
  });
  // Just over 1 MiB, and accepted; the short pages in this test are refused for their size
  // although their status is 200.
  const std::string body = bytes(1048576 + 10);
  std::atomic<bool> tiny{false};
  server.srv.Get("/asset.bin", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Accept-Encoding"), "identity");
    if (tiny) {
      res.set_content("<html>tiny</html>", "text/html");
    } else {
      res.set_content(body, "application/octet-stream");
    }
  });
  start();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  DownloadOptions opt;
  // Without the speed test the sources are tried in list order: m1, m2, direct.
  opt.speed_test = false;
  opt.progress = [&](std::uint64_t got, std::uint64_t expected, const std::string&) {
    calls.emplace_back(got, expected);
  };
  const Source src = download(asset_url(), tmp_ / "out.bin", opt);
  EXPECT_EQ(src.label, "GitHub 直连");
  // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of text.
  EXPECT_TRUE(vireon::testing::slurp(tmp_ / "out.bin") == body);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"out.bin"});
  ASSERT_FALSE(calls.empty());
  // The last progress call reports the full size as both received and expected.
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{body.size(), body.size()}));

  // With the direct source gone too, the last failure is reported and nothing is left behind.
  tiny = true;
  fs::remove(tmp_ / "out.bin");
  // 17 is the length of the direct source's page. The one from m1 has 24 bytes, so the message
  // belongs to the last source tried, not the first.
  EXPECT_EQ(failure([&] { download(server.base() + "/asset.bin", tmp_ / "out.bin", opt); }),
            "下载内容异常（17 字节）");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Download, AnUnresolvableSourceEndsTheWholeDownload) {
  server.srv.Get("/asset.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes(2000000), "application/octet-stream");
  });
  start();
  Config c = vireon::testing::loopback_config(server);
  // On the list so that the guard lets the host pass and the lookup is what fails; names under
  // .invalid are reserved and do not resolve.
  c.allowed_hosts.push_back("nowhere.invalid");
  c.sources[0].prefix = "https://nowhere.invalid/";
  vireon::update::testing::Override use(c);
  DownloadOptions opt;
  opt.speed_test = false;
  EXPECT_NE(
      failure([&] { download(asset_url(), tmp_ / "out.bin", opt); }).find("无法解析主机 nowhere.invalid"),
      std::string::npos);
  // Unlike a bad page or a refused redirect, a failed lookup does not move on to the next source:
  // the direct one would have delivered, but was not asked.
  EXPECT_EQ(requests("/"), 0u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Download, ShortBodiesAndDeadlinesFailTheSourceAndKeepTheOldDestination) {
  server.srv.Get("/m1/(.*)",
                 [](const httplib::Request&, httplib::Response& res) { short_body(res, 2000000, 1200000); });
  server.srv.Get("/m2/(.*)", [](const httplib::Request&, httplib::Response& res) {
    // Trickles: a piece every 200 ms, far longer than the deadline below.
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string piece = bytes(65536);
      // Passes on the result of the write, so the provider ends once the client has hung up.
      // Returning true regardless would keep it running and make stopping the server wait for it.
      return sink.write(piece.data(), piece.size());
    });
  });
  std::atomic<bool> broken{false};
  server.srv.Get("/asset.bin", [&](const httplib::Request&, httplib::Response& res) {
    // Sends 100 of 2000000 bytes, so that the direct source fails as well.
    if (broken) return short_body(res, 2000000, 100);
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       const std::string piece = bytes(65536);
                                       sink.write(piece.data(), piece.size());
                                       // Stops after the 17th piece, at 1114112 bytes. A chunked
                                       // answer carries no total length.
                                       if (offset + piece.size() >= 1100000) sink.done();
                                       return true;
                                     });
  });
  start();
  Config c = vireon::testing::loopback_config(server);
  // Applies to each source by itself: m2 uses it up, and the direct source after it still gets its
  // time.
  c.timings.download_deadline = 1.0;
  vireon::update::testing::Override use(c);
  std::ofstream(tmp_ / "out.bin") << "old";
  std::vector<std::string> labels;
  std::vector<std::uint64_t> expected;
  DownloadOptions opt;
  opt.speed_test = false;
  opt.progress = [&](std::uint64_t, std::uint64_t e, const std::string& label) {
    // Keeps the first call for each source, which gives the order of the sources and the size each
    // announced.
    if (labels.empty() || labels.back() != label) {
      labels.push_back(label);
      expected.push_back(e);
    }
  };
  // m1 breaks off, m2 runs into the deadline, direct (no Content-Length) delivers.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(download(asset_url(), tmp_ / "out.bin", opt).label, "GitHub 直连");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(labels, (std::vector<std::string>{"GH Proxy", "mirror-two", "GitHub 直连"}));
  // 0 stands for an unknown size; just m1 sent a Content-Length.
  EXPECT_EQ(expected, (std::vector<std::uint64_t>{2000000, 0, 0}));
  EXPECT_GE(fs::file_size(tmp_ / "out.bin"), 1100000u);

  // Every source failing leaves the old destination and no partial file.
  broken = true;
  std::ofstream(tmp_ / "out.bin", std::ios::trunc) << "old";
  const std::string why = failure([&] { download(asset_url(), tmp_ / "out.bin", opt); });
  // The message of the direct source, tried last, not that of m2's deadline.
  EXPECT_EQ(why, "网络错误（读取超时或连接中断）: localhost");
  // The old content survives, so a download must not write to the destination before it is
  // complete.
  EXPECT_TRUE(vireon::testing::slurp(tmp_ / "out.bin") == "old");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"out.bin"});
}

TEST_F(Download, ADestinationOutsideTheTemporaryFolderFailsBeforeAnyRequest) {
  // Stands in the test body because GTEST_SKIP returns from the function it is in.
  VIREON_SKIP_WITHOUT_LINKS();
  start();
  // Next to tmp_, and so outside what the update code now takes for the temporary folder.
  const fs::path outside =
      tmp_.parent_path() / ("vr-outside-" + std::to_string(vireon::platform::process_id()));
  fs::create_directories(outside);
  // By its text the destination below lies inside tmp_; just resolving the link shows that it does
  // not.
  fs::create_directory_symlink(outside, tmp_ / "link");
  EXPECT_EQ(failure([&] { download(asset_url(), tmp_ / "link" / "x"); }),
            "路径越出临时目录: " + vireon::core::path_text(tmp_ / "link" / "x"));
  EXPECT_EQ(requests("/"), 0u);
  // TearDown removes tmp_ and the link in it, not the link's target.
  fs::remove_all(outside);
}

TEST(Digest, Sha256AndChecksumLines) {
  const fs::path p = fs::temp_directory_path() / ("vr-sha-" + std::to_string(vireon::platform::process_id()));
  std::ofstream(p, std::ios::binary) << "abc";
  // The published SHA-256 test value for "abc".
  EXPECT_EQ(sha256_of(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fs::remove(p);
  // A missing file throws instead of giving the digest of nothing.
  EXPECT_THROW(sha256_of(p), std::runtime_error);

  const std::string hex(64, 'A');
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The first line has to begin, after blanks, with a word of exactly 64 hex digits; the result is
  // in lower case. 63 or 65 digits, a 'g', a label in front or a blank first line give none, even
  // if a digest follows later.
  const Case cases[] = {
      {hex + "  Vireon.exe\n", std::string(64, 'a')},
      {"\t" + std::string(64, 'b') + "\r\nsecond line", std::string(64, 'b')},
      {std::string(63, 'a') + " Vireon.exe", std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {"sha256:" + std::string(64, 'a'), std::nullopt},
      {"SHA256 (Vireon.exe) = " + std::string(64, 'a'), std::nullopt},
      {"   \n" + std::string(64, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_from_sum_text(c.text), c.want) << c.text;
}

TEST_F(Download, TheChecksumComesFromTheReleaseItselfNeverFromAMirror) {
  // The mirrors would answer with a digest of their own; only the asset's own URL counts.
  server.srv.Get("/(m1|m2)/(.*)", [](const httplib::Request&, httplib::Response& res) {
    // A well-formed digest, so that asking a mirror would give a wrong value and not just none.
    res.set_content(std::string(64, 'e') + "  Vireon.exe\n", "text/plain");
  });
  server.srv.Get("/good", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(64, 'C') + "  Vireon.exe\n", "text/plain");
  });
  server.srv.Get("/sum", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not a digest", "text/plain");
  });
  start();
  // The upper-case digits served come back in lower case.
  EXPECT_EQ(fetch_sha256(Asset{"Vireon.exe.sha256", 80, server.base() + "/good"}, 5), std::string(64, 'c'));
  // A file that holds no digest, one that is not there, and no URL: none, and no mirror was asked.
  EXPECT_EQ(fetch_sha256(Asset{"Vireon.exe.sha256", 80, server.base() + "/sum"}, 5), std::nullopt);
  // No handler serves this path, so the answer is a 404; it gives no digest instead of an
  // exception.
  EXPECT_EQ(fetch_sha256(Asset{"Vireon.exe.sha256", 80, server.base() + "/missing"}, 5), std::nullopt);
  EXPECT_EQ(fetch_sha256(Asset{"x", 0, ""}, 5), std::nullopt);
  EXPECT_EQ(requests("/m1/") + requests("/m2/"), 0u);
  EXPECT_TRUE(leftovers().empty());
}
