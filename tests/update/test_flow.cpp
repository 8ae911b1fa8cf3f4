// The whole update against the real program: version check, download, staging and apply over the
// program's own routes, then the swap script replacing the program folder and booting the new
// version. The release server is an HTTPS server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/tar_gz.hpp"
#include "tests/update/loopback.hpp"
#include "update/download.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vireon::core::Json;
using vireon::testing::slurp;

namespace {

// The padding in the fake release is this size plus 100 bytes, so the unpacked blob alone is a
// little over one mebibyte.
constexpr std::size_t MIB = 1048576;
constexpr const char* PROGRAM = "vireon-update-harness";

int port_of(const std::string& address) {
  const std::string prefix = "http://127.0.0.1:";
  if (address.rfind(prefix, 0) != 0) return -1;
  return std::stoi(address.substr(prefix.size()));
}

// The new version: passes its self-check, and on a real start writes the boot stamp and a mark.
std::string new_release() {
  // The fixed seed gives the same bytes on every run, and random bytes hardly compress, so the
  // archive stays about as large as its padding.
  std::mt19937 gen(3);
  std::string pad(MIB + 100, '\0');
  for (auto& ch : pad) ch = static_cast<char>(gen() & 0xFF);
  // The self-check branch exits before anything is written, so a check alone can leave neither the
  // stamp nor the mark. The mark goes beside the script that was started, and mode 0700 is what
  // lets the unpacked script run.
  return vireon::testing::tar_gz(
      {vireon::testing::tar_dir("./"),
       vireon::testing::tar_file(
           std::string("./") + PROGRAM,
           "#!/bin/sh\n"
           "[ \"$1\" = --selfcheck ] && exit 0\n"
           "mkdir -p \"$LOCALAPPDATA/Vireon\" && date +%s > \"$LOCALAPPDATA/Vireon/boot.stamp\"\n"
           "echo started > \"$(dirname \"$0\")/new-started\"\n",
           0700),
       vireon::testing::tar_file("./blob.bin", pad)});
}

// A failed request gives a null value, and a body that is not JSON gives a discarded one because
// parsing runs without exceptions. Neither is an object, so a polling caller can simply try again.
// The HTTP status is not looked at.
Json get_json(httplib::Client& c, const std::string& path, std::string* cache_control = nullptr) {
  auto r = c.Get(path);
  if (!r) return Json();
  if (cache_control != nullptr) *cache_control = r->get_header_value("Cache-Control");
  return Json::parse(r->body, nullptr, false);
}

}  // namespace

TEST(Flow, CheckDownloadApplyAndSwapAgainstTheRealProgram) {
  vireon::testing::Sandbox box("flow");
  box.write(box.res() / "version.txt", "1.0.0\n");
  // The program folder's name holds characters a shell would act on.
  const fs::path app = box.root() / "my app $(x) 'q'";
  fs::create_directories(app);
  fs::copy_file(VIREON_UPDATE_HARNESS, app / PROGRAM);
  const std::string tarball = new_release();
  // The release publishes the asset's checksum beside it, as scripts/update-asset.sh makes it.
  const std::string sum = [&] {
    // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before sha256_of reads the file.
    const fs::path f = box.root() / "asset-for-sum";
    std::ofstream(f, std::ios::binary) << tarball;
    return vireon::update::sha256_of(f) + "  vireon-linux.tar.gz\n";
  }();

  vireon::testing::TlsServer server;
  // Called on the spot, so that the routes are registered before the server starts and the address
  // is read only afterwards. The handlers hold references to the tarball, the checksum and the
  // server, which must therefore outlive the requests.
  const std::string base = [&] {
    server.srv.Get("/repos/owner/name/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
      const std::string url = server.base() + "/files/vireon-linux.tar.gz";
      // The tag carries a "v" and the date a time of day; the version reply further down must show
      // "9.9.9" and "2026-01-02" without them.
      const Json release = {
          {"tag_name", "v9.9.9"},
          {"body", "新版本说明"},
          {"published_at", "2026-01-02T00:00:00Z"},
          {"assets",
           {{{"name", "vireon-linux.tar.gz"}, {"size", tarball.size()}, {"browser_download_url", url}},
            {{"name", "vireon-linux.tar.gz.sha256"},
             {"size", sum.size()},
             {"browser_download_url", url + ".sha256"}}}}};
      res.set_content(release.dump(), "application/json");
    });
    server.srv.Get("/(?:m1/|m2/|https://localhost:[0-9]+/)*files/vireon-linux.tar.gz",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.set_content(tarball, "application/octet-stream");
                   });
    server.srv.Get("/files/vireon-linux.tar.gz.sha256", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(sum, "text/plain");
    });
    server.start();
    return server.base();
  }();

  const std::vector<std::string> env = box.environment();
  // The release server must already be running here, because its address is passed on the command
  // line.
  vireon::testing::Child child(app / PROGRAM,
                               {"--e2e-api", base, "--e2e-cert", vireon::testing::test_cert().cert.string()},
                               &env, box.root() / "p.out", box.root() / "p.err");
  const int port = port_of(child.first_line(60s));
  ASSERT_GT(port, 0) << child.err();
  httplib::Client c("127.0.0.1", port);
  // The update request is answered only once staging is done, so the client has to wait much
  // longer than for an ordinary reply.
  c.set_read_timeout(120);

  Json v;
  // The version check may still be running when the first replies come, so this asks again for
  // about 20 seconds: 200 rounds with 100 ms between them. A reply without "checking" counts as
  // finished.
  for (int i = 0; i < 200; ++i) {
    v = get_json(c, "/api/version");
    if (v.is_object() && !v.value("checking", false)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(v["version"], "1.0.0");
  EXPECT_EQ(v["latest"], "9.9.9");
  EXPECT_EQ(v["has_update"], true);
  EXPECT_EQ(v["body"], "新版本说明");
  EXPECT_EQ(v["date"], "2026-01-02");
  EXPECT_FALSE(v.contains("update_note"));

  std::string cache;
  // Comparing the text also pins the order of the members and the difference between null
  // (version, source) and the empty message.
  EXPECT_EQ(
      get_json(c, "/api/update/progress", &cache).dump(),
      R"({"state":"idle","percent":0,"downloaded":0,"total":0,"version":null,"message":"","source":null})");
  EXPECT_EQ(cache, "no-store");

  auto staged = c.Post("/api/update", "{}", "application/json");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->status, 200) << staged->body;
  EXPECT_EQ(Json::parse(staged->body), (Json{{"ok", true}, {"latest", "9.9.9"}, {"staged", true}}));
  EXPECT_EQ(get_json(c, "/api/update/progress")["state"], "ready");

  // The reply must arrive before the program ends, and the program must then end by itself with
  // code 0, since the swap waits for that.
  auto applied = c.Post("/api/update/apply", "{}", "application/json");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, 200) << applied->body;
  EXPECT_EQ(Json::parse(applied->body), (Json{{"ok", true}}));
  EXPECT_EQ(child.wait(20s), std::optional<int>(0));

  // The swap script waits for the program's end, swaps the folder and sees the new boot stamp.
  fs::path staging = box.tmp() / "no-staging-folder";
  // Only the start of the staging folder's name is known here, so it is found by its prefix.
  for (const auto& e : fs::directory_iterator(box.tmp())) {
    if (e.path().filename().string().rfind(vireon::update::STAGING_PREFIX, 0) == 0) staging = e.path();
  }
  const fs::path log = staging / "vireon-update.log";
  // Waits up to about a minute, since the script has to see the old process end, rename the
  // folders and start the new version first.
  for (int i = 0; i < 600 && slurp(log).find("boot confirmed") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(slurp(log).find("boot confirmed"), std::string::npos) << slurp(log);
  // After the line the script still removes the old folder and then itself.
  for (int i = 0; i < 300 && fs::exists(staging / "vireon-update.sh"); ++i)
    std::this_thread::sleep_for(100ms);
  // The mark shows a real start and not just a self-check; the blob shows that the rest of the
  // archive arrived with the program.
  EXPECT_TRUE(fs::exists(app / "new-started"));
  EXPECT_TRUE(fs::exists(app / "blob.bin"));
  EXPECT_FALSE(fs::exists(app.string() + ".old"));
  EXPECT_FALSE(fs::exists(app.string() + ".new"));
  EXPECT_FALSE(fs::exists(staging / "vireon-update.sh"));
}
