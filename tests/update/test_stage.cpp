// Staging against a loopback release server, the preflight of a new version, the installer
// start, discarding at quit, and unpacking the Linux release asset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "tests/support/fixture_home.hpp"
#include "tests/update/loopback.hpp"
#include "update/download.hpp"
#include "update/progress.hpp"
#include "update/routes.hpp"
#include "update/stage.hpp"
#include "update/tarball.hpp"

namespace fs = std::filesystem;
using namespace vireon::update;
using vireon::core::Json;
using vireon::testing::slurp;

namespace {

constexpr std::size_t MIB = 1048576;

void write_file(const fs::path& p, const std::string& text, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A tarball of a program folder whose `vireon` is the given sh script, padded past 1 MiB.
std::string make_tarball(const fs::path& work, const std::string& script, bool exec = true) {
  const fs::path dir = work / "pkg";
  fs::remove_all(dir);
  write_file(dir / "vireon", "#!/bin/sh\n" + script, exec);
  // Random bytes, so that the compressed tarball stays above 1 MiB.
  std::mt19937 gen(7);
  std::string pad(MIB + 4096, '\0');
  for (auto& ch : pad) ch = static_cast<char>(gen() & 0xFF);
  write_file(dir / "webapp" / "static" / "blob.bin", pad);
  const fs::path out = work / "pkg.tar.gz";
  const std::string cmd = "tar -cf - -C '" + dir.string() + "' . | cat > '" + (work / "pkg.tar").string() +
                          "' && gzip -1 -c '" + (work / "pkg.tar").string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return slurp(out);
}

class Stage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vr-stage-" + std::to_string(vireon::platform::process_id()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "work");
    vireon::testing::set_temp_folder(root_ / "tmp");
    install_ = root_ / "opt" / "vireon";
    write_file(install_ / "vireon", "#!/bin/sh\nexit 0\n", true);
    vireon::update::testing::reset_progress();
    vireon::update::testing::clear_source_cache();
    discard_staged();

    server.srv.Get("/repos/owner/name/releases/latest",
                   [this](const httplib::Request&, httplib::Response& res) {
                     std::lock_guard lock(mu_);
                     if (release_.is_null()) {
                       res.status = 404;
                     } else {
                       res.set_content(release_.dump(), "application/json");
                     }
                   });
    // The mirrors pass the asset URL after their own prefix on to the same files.
    server.srv.Get("/(?:m1/|m2/|https://localhost:[0-9]+/)*files/(.*)",
                   [this](const httplib::Request& req, httplib::Response& res) {
                     std::lock_guard lock(mu_);
                     const auto it = files_.find(req.matches[1]);
                     if (it == files_.end()) {
                       res.status = 404;
                     } else {
                       res.set_content(it->second, "application/octet-stream");
                     }
                   });
    server.start();
    Config c = vireon::testing::loopback_config(server);
    c.target = Target::linux;
    c.linux_asset = "vireon-linux.tar.gz";
    c.base = [this] { return Base{root_ / "res", install_ / "vireon", install_}; };
    c.timings.preflight_wait = 1.0;
    c.timings.preflight_gap = 0.02;
    cfg_ = std::make_unique<vireon::update::testing::Override>(c);
  }
  void TearDown() override {
    discard_staged();
    cfg_.reset();
    server.stop();
    vireon::testing::set_temp_folder(std::nullopt);
    fs::remove_all(root_);
  }
  // Publishes a file and gives its release asset (declared size: the file's, unless given).
  Asset publish(const std::string& name, const std::string& content, std::optional<std::uint64_t> size = {}) {
    std::lock_guard lock(mu_);
    files_[name] = content;
    return Asset{name, size.value_or(content.size()), server.base() + "/files/" + name};
  }
  void set_release(const std::vector<Asset>& assets) {
    Json list = Json::array();
    for (const auto& a : assets)
      list.push_back({{"name", a.name}, {"size", a.size}, {"browser_download_url", a.url}});
    std::lock_guard lock(mu_);
    release_ = {{"tag_name", "v2.0.0"}, {"assets", list}};
  }
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::string progress_text() { return vireon::core::dump_json(progress_json(update_progress())); }

  vireon::testing::TlsServer server;
  fs::path root_;
  fs::path install_;
  std::unique_ptr<vireon::update::testing::Override> cfg_;
  std::mutex mu_;
  Json release_;
  std::map<std::string, std::string> files_;
};

std::string sha_line(const fs::path& work, const std::string& content) {
  write_file(work / "sum-input", content);
  return sha256_of(work / "sum-input") + "  asset\n";
}

}  // namespace

TEST_F(Stage, RefusalsBeforeAnyDownloadLeaveTheProgressAlone) {
  const Asset big = publish("vireon-linux.tar.gz", "x", 600 * MIB);
  EXPECT_EQ(failure([&] { download_staged(big, std::nullopt, "2.0.0"); }), "更新包异常过大，已中止");
  Config dev = vireon::testing::loopback_config(server);
  dev.base = [this] { return Base{root_ / "res", std::nullopt, {}}; };
  {
    vireon::update::testing::Override use(dev);
    EXPECT_EQ(failure([&] { download_staged(publish("a", "x"), std::nullopt, "2.0.0"); }), PACKAGED_ONLY);
    EXPECT_EQ(failure([] { apply_staged(); }), PACKAGED_ONLY);
  }
  EXPECT_EQ(update_progress().state, "idle");
  // No release, or one without the asset: 400.
  EXPECT_EQ(handle_update(), (std::pair<int, Json>{400, {{"ok", false}, {"error", std::string(NO_ASSET)}}}));
  set_release({publish("Vireon.exe", "x")});
  EXPECT_EQ(handle_update().first, 400);
}

TEST_F(Stage, TheRouteStagesTheAssetCheckedAgainstItsOwnChecksum) {
  const std::string tarball = make_tarball(root_ / "work", "exit 0\n");
  set_release({publish("Vireon.exe.sha256", std::string(64, '0') + "  Vireon.exe\n"),
               publish("vireon-linux.tar.gz.sha256", sha_line(root_ / "work", tarball)),
               publish("vireon-linux.tar.gz", tarball)});
  const auto [status, reply] = handle_update();
  EXPECT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply, (Json{{"ok", true}, {"latest", "2.0.0"}, {"staged", true}}));
  const fs::path staged_path = fs::canonical(root_ / "tmp") / "vireon-update.tar.gz";
  EXPECT_TRUE(slurp(staged_path) == tarball);
  ASSERT_TRUE(staged().has_value());
  EXPECT_EQ(staged()->tmp, staged_path);
  const Progress p = update_progress();
  EXPECT_EQ(p.state, "ready");
  EXPECT_EQ(p.percent, 100);
  EXPECT_EQ(p.downloaded, tarball.size());
  EXPECT_EQ(p.version.value_or(""), "2.0.0");
  ASSERT_TRUE(p.source.has_value());
  EXPECT_EQ(p.message, "已从 " + *p.source + " 下载完成，准备安装");
}

TEST_F(Stage, AChecksumMismatchDeletesTheFileAndLeavesNothingToApply) {
  const std::string tarball = make_tarball(root_ / "work", "exit 0\n");
  const Asset a = publish("vireon-linux.tar.gz", tarball);
  const Asset sum = publish("vireon-linux.tar.gz.sha256", std::string(64, 'f') + "  x\n");
  EXPECT_EQ(failure([&] { download_staged(a, sum, "2.0.0"); }),
            "更新包 SHA256 校验失败，已中止（可能下载被篡改或镜像异常）");
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "vireon-update.tar.gz"));
  EXPECT_EQ(update_progress().state, "error");
  EXPECT_EQ(update_progress().message, "更新包 SHA256 校验失败");
  EXPECT_EQ(failure([] { apply_staged(); }), NOTHING_STAGED);
  // A checksum file in another format is no checksum: the size check alone stages it.
  const Asset odd = publish("other.sha256", "SHA256 (x) = " + std::string(64, 'f') + "\n");
  EXPECT_NO_THROW(download_staged(a, odd, "2.0.0"));
  EXPECT_EQ(update_progress().state, "ready");
}

TEST_F(Stage, SizeRulesForSmallAndUndeclaredAssets) {
  // Declared below 1 MiB: it downloads, then the final check refuses it and the file stays.
  const Asset small = publish("vireon-linux.tar.gz", std::string(5000, 'x'));
  EXPECT_EQ(failure([&] { download_staged(small, std::nullopt, "2.0.0"); }), "下载的更新包异常，已中止");
  EXPECT_TRUE(fs::exists(root_ / "tmp" / "vireon-update.tar.gz"));
  EXPECT_EQ(update_progress().message, "下载的更新包异常");
  EXPECT_FALSE(staged().has_value());
  // Declared as 0: the download itself must bring 1 MiB.
  const Asset zero = publish("zero.tar.gz", std::string(500000, 'x'), 0);
  EXPECT_EQ(failure([&] { download_staged(zero, std::nullopt, std::nullopt); }),
            "下载内容异常（500000 字节）");
  EXPECT_EQ(progress_text(),
            R"({"state":"error","percent":0,"downloaded":500000,"total":500000,"version":null,)"
            R"("message":"下载内容异常（500000 字节）","source":null})");
}

TEST_F(Stage, PreflightPassesKeepsTheCheckedFolderAndFailuresLeaveTheProgramAlone) {
  struct Case {
    std::string script;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"[ \"$1\" = --selfcheck ] && exit 0\nexit 3\n", ""},
      {"exit 1\n", "新版本连续 3 次预检失败（退出码 1），已中止更新"},
      {"exec sleep 30\n", "新版本连续 3 次预检失败（退出码 超时），已中止更新"},
  };
  for (const auto& c : cases) {
    write_file(root_ / "tmp" / "staged.tar.gz", make_tarball(root_ / "work", c.script));
    const std::string why = failure([&] { preflight_new_exe(root_ / "tmp" / "staged.tar.gz"); });
    EXPECT_EQ(why.substr(0, c.error.size()), c.error) << c.script;
    EXPECT_EQ(fs::exists(new_folder(Base{{}, install_ / "vireon", install_})), c.error.empty()) << c.script;
    EXPECT_TRUE(slurp(install_ / "vireon") == "#!/bin/sh\nexit 0\n");
    if (!c.error.empty()) {
      EXPECT_EQ(update_progress().message, "正在预检新版本能否在本机启动（第 3/3 次）");
    }
  }
  EXPECT_EQ(update_progress().state, "applying");

  // A program that cannot be started, and a release without the program.
  write_file(root_ / "tmp" / "staged.tar.gz", make_tarball(root_ / "work", "exit 0\n", false));
  EXPECT_EQ(failure([&] { preflight_new_exe(root_ / "tmp" / "staged.tar.gz"); }),
            "更新预检失败：无法启动新版 exe（Permission denied）");
  EXPECT_FALSE(fs::exists(new_folder(Base{{}, install_ / "vireon", install_})));
  write_file(root_ / "work" / "bare" / "readme", "no program here");
  ASSERT_EQ(std::system(("tar -czf '" + (root_ / "tmp" / "bare.tar.gz").string() + "' -C '" +
                         (root_ / "work" / "bare").string() + "' .")
                            .c_str()),
            0);
  EXPECT_EQ(failure([&] { preflight_new_exe(root_ / "tmp" / "bare.tar.gz"); }),
            "更新包中没有 vireon，已中止");
  EXPECT_FALSE(fs::exists(new_folder(Base{{}, install_ / "vireon", install_})));
}

TEST_F(Stage, AFailedPreflightKeepsTheUpdateStagedForAnotherTry) {
  const std::string tarball = make_tarball(root_ / "work", "exit 1\n");
  download_staged(publish("vireon-linux.tar.gz", tarball), std::nullopt, "2.0.0");
  const auto [status, reply] = handle_apply();
  EXPECT_EQ(status, 500);
  EXPECT_EQ(reply["error"].get<std::string>().rfind("新版本连续 3 次预检失败（退出码 1）", 0), 0u);
  EXPECT_EQ(update_progress().state, "applying");
  EXPECT_TRUE(staged().has_value());
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "vireon-update.sh"));
}

TEST_F(Stage, AnInstallerIsStartedWithoutPreflightOrScript) {
  Config win = vireon::testing::loopback_config(server);
  win.target = Target::windows;
  win.base = [this] { return Base{root_ / "res", install_ / "vireon", install_}; };
  vireon::update::testing::Override use(win);
  // A stand-in installer: marks that it ran, padded past 1 MiB.
  const fs::path marker = root_ / "installer-ran";
  const std::string installer =
      "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n#" + std::string(MIB, 'x') + "\n";
  set_release(
      {publish("Vireon.exe", std::string(MIB + 10, 'e')), publish("Vireon-Setup-2.0.0.exe", installer)});
  ASSERT_EQ(handle_update().first, 200);
  EXPECT_EQ(staged()->asset.name, "Vireon-Setup-2.0.0.exe");
  fs::permissions(staged()->tmp, fs::perms::owner_all);
  apply_staged();
  for (int i = 0; i < 200 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(update_progress().message, "正在打开安装程序");
  EXPECT_FALSE(fs::exists(install_ / "Vireon.preflight.exe"));
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "vireon-update.bat"));
}

TEST_F(Stage, QuittingDiscardsTheStagedFileAndKeepsTheProgress) {
  download_staged(publish("vireon-linux.tar.gz", std::string(MIB + 1, 'x')), std::nullopt, "2.0.0");
  const fs::path path = staged()->tmp;
  ::testing::internal::CaptureStdout();
  discard_staged();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "已清理暂存更新包: " + path.string() + "\n");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(staged().has_value());
  EXPECT_EQ(update_progress().state, "ready");
  ::testing::internal::CaptureStdout();
  discard_staged();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Tarball, OnlyFoldersAndFilesInsideTheTargetAreUnpacked) {
  const fs::path root =
      fs::temp_directory_path() / ("vr-tar-" + std::to_string(vireon::platform::process_id()));
  fs::remove_all(root);
  fs::create_directories(root / "src" / "sub");
  write_file(root / "src" / "sub" / "tool", "#!/bin/sh\n", true);
  write_file(root / "src" / std::string(120, 'n'), "long name");
  ASSERT_EQ(
      std::system(
          ("tar -czf '" + (root / "ok.tgz").string() + "' -C '" + (root / "src").string() + "' .").c_str()),
      0);
  unpack_tarball(root / "ok.tgz", root / "out");
  EXPECT_EQ(slurp(root / "out" / std::string(120, 'n')), "long name");
  EXPECT_NE(fs::status(root / "out" / "sub" / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);

  // A name that climbs out, and a link: refused, nothing written outside.
  fs::create_symlink("/etc/passwd", root / "src" / "link");
  ASSERT_EQ(std::system(
                ("tar -czf '" + (root / "link.tgz").string() + "' -C '" + (root / "src").string() + "' link")
                    .c_str()),
            0);
  EXPECT_THROW(unpack_tarball(root / "link.tgz", root / "out2"), std::runtime_error);
  write_file(root / "evil", "evil");
  ASSERT_EQ(std::system(("tar -czf '" + (root / "dots.tgz").string() + "' -C '" + (root / "src").string() +
                         "' --absolute-names ../evil 2>/dev/null")
                            .c_str()),
            0);
  fs::remove(root / "evil");
  EXPECT_THROW(unpack_tarball(root / "dots.tgz", root / "out3"), std::runtime_error);
  EXPECT_FALSE(fs::exists(root / "evil"));
  write_file(root / "junk.tgz", "not a tarball at all");
  EXPECT_THROW(unpack_tarball(root / "junk.tgz", root / "out4"), std::runtime_error);
  fs::remove_all(root);
}
