// Staging against a loopback release server, the preflight of a new version, the installer
// start, discarding at quit, and unpacking the Linux release asset. Each system stages what its
// release really holds: on Linux a tarball of the program folder, on Windows an executable, for
// which this test program itself stands in as the new version (made one by FAKE_VAR).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "platform/terminal.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/tar_gz.hpp"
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
using vireon::testing::TarEntry;

namespace {

constexpr std::size_t MIB = 1048576;

// Set in a child's environment, this program plays a new version instead of running the tests:
// "pass" (its self-check exits 0), "fail" (exits 1), "hang", "mark:<file>" (an installer that
// writes the file and ends), or "swap" (see swap_role).
constexpr const char* FAKE_VAR = "VR_UPDATE_FAKE";
// The image name of the program a Windows swap test replaces: the swap script force-ends every
// process of that name when the new version does not boot, so it must be this test's own.
constexpr const char* SWAP_EXE = "VrSwapTestProgram.exe";

// Where the program a swap test replaces lives under `root`.
Base swap_base(const fs::path& root) {
  const fs::path dir = root / "opt" / "vireon";
  return Base{root / "res", dir / SWAP_EXE, dir};
}

// "swap": with --apply <root>, the running version that applies the update staged under <root>
// and ends; with --selfcheck, a new version that passes; with /t N, the script's timeout command
// where the system has none (wine); with nothing, the new version started by the swap script,
// which writes its boot stamp and a mark beside itself.
int swap_role(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == SELFCHECK_FLAG) return 0;
  if (args.size() >= 2 && args[0] == "/t") {  // the stand-in for timeout /t N /nobreak
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(args[1])));
    return 0;
  }
  if (args.size() == 2 && args[0] == "--apply") {
    const fs::path root = vireon::core::u8path(args[1]);
    Config c = product_config();
    c.target = Target::windows;
    c.exe_asset = SWAP_EXE;
    c.base = [root] { return swap_base(root); };
    c.timings.preflight_wait = 60.0;
    vireon::update::testing::Override use(c);
    try {
      apply_staged(root / "tmp" / staged_file_name(Target::windows));
    } catch (const std::exception& e) {
      std::ofstream(root / "apply-error", std::ios::binary) << e.what();
      return 2;
    }
    return 0;
  }
  const fs::path stamp = vireon::core::state_dir() / "boot.stamp";
  fs::create_directories(stamp.parent_path());
  std::ofstream(stamp) << "booted";
  std::ofstream(vireon::core::exe_path().parent_path() / "new-started") << "started";
  return 0;
}

int play_fake(const std::string& mode, const std::vector<std::string>& args) {
  if (mode == "pass") return !args.empty() && args[0] == SELFCHECK_FLAG ? 0 : 3;
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (mode == "swap") return swap_role(args);
  if (mode.rfind("mark:", 0) == 0) {
    std::ofstream(vireon::core::u8path(mode.substr(5)), std::ios::binary) << "ran";
    return 0;
  }
  return 1;
}

#ifdef _WIN32
constexpr Target NATIVE = Target::windows;
constexpr const char* EXE_NAME = "Vireon.exe";
constexpr const char* NATIVE_ASSET = "Vireon.exe";
constexpr const char* OTHER_ASSET = "vireon-linux.tar.gz";
#else
constexpr Target NATIVE = Target::linux;
constexpr const char* EXE_NAME = "vireon";
constexpr const char* NATIVE_ASSET = "vireon-linux.tar.gz";
constexpr const char* OTHER_ASSET = "Vireon.exe";
#endif
constexpr const char* OLD_PROGRAM = "#!/bin/sh\nexit 0\n";

void write_file(const fs::path& p, const std::string& text, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Random bytes, so that a compressed archive holding them stays above 1 MiB.
std::string incompressible(std::size_t n) {
  std::mt19937 gen(7);
  std::string pad(n, '\0');
  for (auto& ch : pad) ch = static_cast<char>(gen() & 0xFF);
  return pad;
}

// The Linux release: a tarball of a program folder whose `vireon` is the given sh script, padded
// past 1 MiB.
std::string make_tarball(const std::string& script, bool exec = true) {
  return vireon::testing::tar_gz(
      {vireon::testing::tar_dir("./"),
       vireon::testing::tar_file("./vireon", "#!/bin/sh\n" + script, exec ? 0755u : 0644u),
       vireon::testing::tar_dir("./webapp/"), vireon::testing::tar_dir("./webapp/static/"),
       vireon::testing::tar_file("./webapp/static/blob.bin", incompressible(MIB + 4096))});
}

// The Windows release: an executable (this program, well past 1 MiB).
const std::string& this_program() {
  static const std::string BYTES = slurp(vireon::core::exe_path());
  return BYTES;
}

#ifdef _WIN32
// This program marked as a windowed one (PE subsystem 2), as the real program is: started by the
// swap script it gets no console of its own, which under wine would start the session's desktop
// process, and that process would hold this test's output open until the session ends.
std::string as_windowed(std::string exe) {
  const auto at = [&](std::size_t off) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(exe.at(off))) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(exe.at(off + 1))) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(exe.at(off + 2))) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(exe.at(off + 3))) << 24;
  };
  const std::size_t pe = at(0x3C);
  if (exe.compare(pe, 4, std::string("PE\0\0", 4)) != 0) throw std::runtime_error("not a PE file");
  // The optional header follows the 4-byte signature and the 20-byte file header; the subsystem is
  // at offset 68 in it for PE32 and PE32+ alike.
  exe.at(pe + 24 + 68) = 2;
  return exe;
}
#endif

// What this system's release asset holds, for tests that stage it without starting it.
std::string native_payload() {
  return NATIVE == Target::windows ? this_program() : make_tarball("exit 0\n");
}

// The staging folder a process of the program made in `tmp`; a name that does not exist when none.
[[maybe_unused]] fs::path staging_in(const fs::path& tmp) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    if (e.path().filename().string().rfind(vireon::update::STAGING_PREFIX, 0) == 0) return e.path();
  }
  return tmp / "no-staging-folder";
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
    write_file(install_ / EXE_NAME, OLD_PROGRAM, true);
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
    server.srv.Get("/(?:m1/|m2/|https://localhost:[0-9]+/)*files/(.*)", [this](const httplib::Request& req,
                                                                               httplib::Response& res) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      const bool mirrored = req.path.rfind("/m1/", 0) == 0 || req.path.rfind("/m2/", 0) == 0;
      if (mirrored) {
        // A hostile mirror: its own file under every name it serves.
        if (const auto forged = mirror_files_.find(req.matches[1]); forged != mirror_files_.end())
          return res.set_content(forged->second, "application/octet-stream");
      }
      const auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
      } else {
        res.set_content(it->second, "application/octet-stream");
      }
    });
    server.start();
    Config c = vireon::testing::loopback_config(server);
    c.target = NATIVE;
    c.linux_asset = "vireon-linux.tar.gz";
    c.exe_asset = "Vireon.exe";
    c.base = [this] { return Base{root_ / "res", install_ / EXE_NAME, install_}; };
    // Ample for a program that ends by itself (a process start under wine is slow); a hang is
    // tested with a short wait of its own.
    c.timings.preflight_wait = 30.0;
    c.timings.preflight_gap = 0.02;
    cfg_ = std::make_unique<vireon::update::testing::Override>(c);
  }
  void TearDown() override {
    vireon::platform::set_env_var(FAKE_VAR, std::nullopt);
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
  // Publishes the checksum asset of `name` with the digest of `content`.
  Asset publish_sum(const std::string& name, const std::string& content) {
    write_file(root_ / "work" / "sum-input", content);
    return publish(name + ".sha256", sha256_of(root_ / "work" / "sum-input") + "  " + name + "\n");
  }
  // How often the server was asked for a path ending in `tail`.
  std::size_t asked(const std::string& tail) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& p : paths_)
      n += p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0;
    return n;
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
  std::map<std::string, std::string> mirror_files_;  // what the mirrors serve instead
  std::vector<std::string> paths_;
};

std::string sha_line(const fs::path& work, const std::string& content) {
  write_file(work / "sum-input", content);
  return sha256_of(work / "sum-input") + "  asset\n";
}

}  // namespace

TEST_F(Stage, RefusalsBeforeAnyDownloadLeaveTheProgressAlone) {
  const Asset big = publish(NATIVE_ASSET, "x", 600 * MIB);
  EXPECT_EQ(failure([&] { download_staged(big, std::nullopt, "2.0.0"); }), "更新包异常过大，已中止");
  Config dev = vireon::testing::loopback_config(server);
  dev.target = NATIVE;
  dev.base = [this] { return Base{root_ / "res", std::nullopt, {}}; };
  {
    vireon::update::testing::Override use(dev);
    EXPECT_EQ(failure([&] { download_staged(publish("a", "x"), std::nullopt, "2.0.0"); }), PACKAGED_ONLY);
    EXPECT_EQ(failure([] { apply_staged(); }), PACKAGED_ONLY);
  }
  EXPECT_EQ(update_progress().state, "idle");
  // No release, or one with only the other system's asset: 400.
  EXPECT_EQ(handle_update(), (std::pair<int, Json>{400, {{"ok", false}, {"error", std::string(NO_ASSET)}}}));
  set_release({publish(OTHER_ASSET, "x")});
  EXPECT_EQ(handle_update().first, 400);
}

TEST_F(Stage, TheRouteStagesTheAssetCheckedAgainstItsOwnChecksum) {
  const std::string payload = native_payload();
  // The other system's checksum is wrong: only the staged asset's own one may be used.
  set_release({publish(std::string(OTHER_ASSET) + ".sha256", std::string(64, '0') + "  x\n"),
               publish(std::string(NATIVE_ASSET) + ".sha256", sha_line(root_ / "work", payload)),
               publish(NATIVE_ASSET, payload)});
  const auto [status, reply] = handle_update();
  EXPECT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply, (Json{{"ok", true}, {"latest", "2.0.0"}, {"staged", true}}));
  const fs::path staged_path = fs::canonical(staging_dir()) / staged_file_name(NATIVE);
  EXPECT_TRUE(slurp(staged_path) == payload);
  ASSERT_TRUE(staged().has_value());
  EXPECT_EQ(staged()->tmp, staged_path);
  const Progress p = update_progress();
  EXPECT_EQ(p.state, "ready");
  EXPECT_EQ(p.percent, 100);
  EXPECT_EQ(p.downloaded, payload.size());
  EXPECT_EQ(p.version.value_or(""), "2.0.0");
  ASSERT_TRUE(p.source.has_value());
  EXPECT_EQ(p.message, "已从 " + *p.source + " 下载完成，准备安装");
}

TEST_F(Stage, AChecksumMismatchDeletesTheFileAndLeavesNothingToApply) {
  const Asset a = publish(NATIVE_ASSET, native_payload());
  const Asset sum = publish(std::string(NATIVE_ASSET) + ".sha256", std::string(64, 'f') + "  x\n");
  EXPECT_EQ(failure([&] { download_staged(a, sum, "2.0.0"); }),
            "更新包 SHA256 校验失败，已中止（可能下载被篡改或镜像异常）");
  EXPECT_FALSE(fs::exists(staging_dir() / staged_file_name(NATIVE)));
  EXPECT_EQ(update_progress().state, "error");
  EXPECT_EQ(update_progress().message, "更新包 SHA256 校验失败");
  EXPECT_EQ(failure([] { apply_staged(); }), NOTHING_STAGED);
}

TEST_F(Stage, NoAssetIsStagedWithoutAChecksumFromItsOwnRelease) {
  const std::string payload = native_payload();
  const Asset a = publish(NATIVE_ASSET, payload);
  // No checksum asset, one in another format, one that is not there: refused before any download.
  const Asset odd = publish("other.sha256", "SHA256 (x) = " + std::string(64, 'f') + "\n");
  const Asset gone{"gone.sha256", 80, server.base() + "/files/gone.sha256"};
  struct Case {
    const char* name;
    std::optional<Asset> sum;
    const char* error;
  };
  const Case cases[] = {
      {"none", std::nullopt, "Release 中没有该更新包的 SHA256 校验文件，已中止"},
      {"another format", odd, "无法从 Release 获取更新包的 SHA256 校验值，已中止"},
      {"not there", gone, "无法从 Release 获取更新包的 SHA256 校验值，已中止"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { download_staged(a, c.sum, "2.0.0"); }), c.error);
    EXPECT_EQ(update_progress().state, "error");
    EXPECT_FALSE(staged().has_value());
  }
  EXPECT_EQ(asked(std::string("/") + NATIVE_ASSET), 0u);

  // A mirror that serves a changed asset with a matching checksum of its own: the checksum comes
  // from the release, never from the mirror, so the change is caught.
  const std::string forged = payload + "tampered";
  write_file(root_ / "work" / "forged", forged);
  const std::string forged_sum = sha256_of(root_ / "work" / "forged") + "  x\n";
  const Asset sum = publish_sum(NATIVE_ASSET, payload);
  {
    std::lock_guard lock(mu_);
    files_.erase(NATIVE_ASSET);  // only the mirrors deliver the asset
    mirror_files_[NATIVE_ASSET] = forged;
    mirror_files_[std::string(NATIVE_ASSET) + ".sha256"] = forged_sum;
  }
  EXPECT_EQ(failure([&] { download_staged(a, sum, "2.0.0"); }),
            "更新包 SHA256 校验失败，已中止（可能下载被篡改或镜像异常）");
  EXPECT_FALSE(staged().has_value());
  EXPECT_EQ(asked(std::string("/m1/") + server.base() + "/files/" + NATIVE_ASSET + ".sha256") +
                asked(std::string("/m2/") + server.base() + "/files/" + NATIVE_ASSET + ".sha256"),
            0u);
}

TEST_F(Stage, SizeRulesForSmallAndUndeclaredAssets) {
  // Declared below 1 MiB: it downloads, then the final check refuses it and the file stays.
  const Asset small = publish(NATIVE_ASSET, std::string(5000, 'x'));
  EXPECT_EQ(
      failure([&] { download_staged(small, publish_sum(NATIVE_ASSET, std::string(5000, 'x')), "2.0.0"); }),
      "下载的更新包异常，已中止");
  EXPECT_TRUE(fs::exists(staging_dir() / staged_file_name(NATIVE)));
  EXPECT_EQ(update_progress().message, "下载的更新包异常");
  EXPECT_FALSE(staged().has_value());
  // Declared as 0: the download itself must bring 1 MiB.
  const Asset zero = publish("zero.bin", std::string(500000, 'x'), 0);
  EXPECT_EQ(failure([&] {
              download_staged(zero, publish_sum("zero.bin", std::string(500000, 'x')), std::nullopt);
            }),
            "下载内容异常（500000 字节）");
  EXPECT_EQ(progress_text(),
            R"({"state":"error","percent":0,"downloaded":500000,"total":500000,"version":null,)"
            R"("message":"下载内容异常（500000 字节）","source":null})");
}

#ifndef _WIN32
TEST_F(Stage, PreflightUnpacksTheFolderKeepsItOnAPassAndLeavesTheProgramAlone) {
  struct Case {
    std::string script;
    double wait;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"[ \"$1\" = --selfcheck ] && exit 0\nexit 3\n", 30.0, ""},
      {"exit 1\n", 30.0, "新版本连续 3 次预检失败（退出码 1），已中止更新"},
      {"exec sleep 30\n", 1.0, "新版本连续 3 次预检失败（退出码 超时），已中止更新"},
  };
  const fs::path fresh = new_folder(Base{{}, install_ / EXE_NAME, install_});
  for (const auto& c : cases) {
    Config cfg = config();
    cfg.timings.preflight_wait = c.wait;
    vireon::update::testing::Override use(cfg);
    write_file(root_ / "tmp" / "staged.tar.gz", make_tarball(c.script));
    const std::string why = failure([&] { preflight_new_exe(root_ / "tmp" / "staged.tar.gz"); });
    EXPECT_EQ(why.substr(0, c.error.size()), c.error) << c.script;
    EXPECT_EQ(fs::exists(fresh), c.error.empty()) << c.script;
    EXPECT_TRUE(slurp(install_ / EXE_NAME) == OLD_PROGRAM);
    if (!c.error.empty()) {
      EXPECT_EQ(update_progress().message, "正在预检新版本能否在本机启动（第 3/3 次）");
    }
  }
  EXPECT_EQ(update_progress().state, "applying");

  // A program that cannot be started, and a release without the program.
  write_file(root_ / "tmp" / "staged.tar.gz", make_tarball("exit 0\n", false));
  EXPECT_EQ(failure([&] { preflight_new_exe(root_ / "tmp" / "staged.tar.gz"); }),
            "更新预检失败：无法启动新版 exe（Permission denied）");
  EXPECT_FALSE(fs::exists(fresh));
  write_file(root_ / "tmp" / "bare.tar.gz",
             vireon::testing::tar_gz(
                 {vireon::testing::tar_dir("./"), vireon::testing::tar_file("./readme", "no program here")}));
  EXPECT_EQ(failure([&] { preflight_new_exe(root_ / "tmp" / "bare.tar.gz"); }),
            "更新包中没有 vireon，已中止");
  EXPECT_FALSE(fs::exists(fresh));
}
#else
TEST_F(Stage, PreflightRunsTheNewExecutableBesideTheOldOneAndRemovesIt) {
  struct Case {
    std::string mode;
    double wait;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"pass", 30.0, ""},
      {"fail", 30.0, "新版本连续 3 次预检失败（退出码 1），已中止更新"},
      {"hang", 1.0, "新版本连续 3 次预检失败（退出码 超时），已中止更新"},
  };
  const fs::path staged_exe = root_ / "tmp" / staged_file_name(Target::windows);
  write_file(staged_exe, this_program());
  for (const auto& c : cases) {
    Config cfg = config();
    cfg.timings.preflight_wait = c.wait;
    vireon::update::testing::Override use(cfg);
    vireon::platform::set_env_var(FAKE_VAR, c.mode);
    const std::string why = failure([&] { preflight_new_exe(staged_exe); });
    EXPECT_EQ(why.substr(0, c.error.size()), c.error) << c.mode << ": " << why;
    EXPECT_FALSE(fs::exists(install_ / "Vireon.preflight.exe")) << c.mode;
    EXPECT_TRUE(slurp(install_ / EXE_NAME) == OLD_PROGRAM);
    EXPECT_TRUE(slurp(staged_exe) == this_program());
    if (!c.error.empty()) {
      EXPECT_EQ(update_progress().message, "正在预检新版本能否在本机启动（第 3/3 次）");
    }
  }
  EXPECT_EQ(update_progress().state, "applying");

  // A file that is no program.
  write_file(staged_exe, std::string(MIB + 1, 'x'));
  EXPECT_EQ(failure([&] { preflight_new_exe(staged_exe); }).rfind("更新预检失败：无法启动新版 exe（", 0), 0u);
  EXPECT_FALSE(fs::exists(install_ / "Vireon.preflight.exe"));
}
#endif

TEST_F(Stage, AFailedPreflightKeepsTheUpdateStagedForAnotherTry) {
  const std::string payload = NATIVE == Target::windows ? this_program() : make_tarball("exit 1\n");
  vireon::platform::set_env_var(FAKE_VAR, "fail");
  download_staged(publish(NATIVE_ASSET, payload), publish_sum(NATIVE_ASSET, payload), "2.0.0");
  const auto [status, reply] = handle_apply();
  EXPECT_EQ(status, 500);
  EXPECT_EQ(reply["error"].get<std::string>().rfind("新版本连续 3 次预检失败（退出码 1）", 0), 0u)
      << reply.dump();
  EXPECT_EQ(update_progress().state, "applying");
  EXPECT_TRUE(staged().has_value());
  EXPECT_FALSE(fs::exists(staging_dir() / "vireon-update.sh"));
  EXPECT_FALSE(fs::exists(staging_dir() / "vireon-update.bat"));
}

TEST_F(Stage, AnInstallerIsStartedWithoutPreflightOrScript) {
  Config win = vireon::testing::loopback_config(server);
  win.target = Target::windows;
  win.base = [this] { return Base{root_ / "res", install_ / EXE_NAME, install_}; };
  vireon::update::testing::Override use(win);
  // A stand-in installer that marks that it ran: an sh script on Linux, this program on Windows.
  const fs::path marker = root_ / "installer-ran";
#ifdef _WIN32
  const std::string installer = this_program();
  vireon::platform::set_env_var(FAKE_VAR, "mark:" + vireon::core::path_text(marker));
#else
  const std::string installer =
      "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n#" + std::string(MIB, 'x') + "\n";
#endif
  set_release({publish("Vireon.exe", std::string(MIB + 10, 'e')),
               publish("Vireon-Setup-2.0.0.exe", installer),
               publish_sum("Vireon-Setup-2.0.0.exe", installer)});
  ASSERT_EQ(handle_update().first, 200);
  EXPECT_EQ(staged()->asset.name, "Vireon-Setup-2.0.0.exe");
  const fs::path setup = staged()->tmp;
#ifndef _WIN32
  fs::permissions(setup, fs::perms::owner_all);
#endif
  apply_staged();
  // Hang guards, not timings: a process start under wine takes a while.
  for (int i = 0; i < 3000 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(update_progress().message, "正在打开安装程序");
  EXPECT_FALSE(fs::exists(install_ / "Vireon.preflight.exe"));
  EXPECT_FALSE(fs::exists(staging_dir() / "vireon-update.bat"));
  // The installer has ended once its file can go (a running program's file cannot on Windows).
  std::error_code ec;
  for (int i = 0; i < 3000 && (!fs::remove(setup, ec) || ec) && fs::exists(setup); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(setup));
}

#ifdef _WIN32
TEST_F(Stage, TheSwapScriptReplacesTheProgramAfterItEndsAndSeesTheNewOneBoot) {
  // The running version is a child (the script waits for its end), started as the product starts
  // its own children: under wine a child with a console window of its own would start the
  // session's desktop process, which then holds this test's output open until the session ends.
  // Characters the command interpreter would read as commands or expand (with a variable x that
  // a %x% would expand to), in the folders of the script, the program and the staged file, as a
  // user name may put them there, and letters outside the ANSI code page.
  const fs::path home = root_ / vireon::core::u8path("A!B %x% & (c) 测试");
  fs::create_directories(home / "tmp");
  vireon::testing::set_temp_folder(home / "tmp");
  const fs::path local = home / "local";
  const Base base = swap_base(home);
  write_file(*base.exe, OLD_PROGRAM);
  const std::string fresh = as_windowed(this_program());
  write_file(home / "tmp" / staged_file_name(Target::windows), fresh);
  const auto old_local = vireon::platform::env_var("LOCALAPPDATA");
  const auto old_path_var = vireon::platform::env_var("PATH");
  vireon::platform::set_env_var("LOCALAPPDATA", vireon::core::path_text(local));
  vireon::platform::set_env_var(FAKE_VAR, "swap");
  vireon::platform::set_env_var("x", "EXPANDED");
  // Wine's command interpreter has no timeout command: this program stands in for it, first on PATH.
  const auto system_root = vireon::platform::env_var("SystemRoot");
  if (!system_root || !fs::exists(vireon::core::u8path(*system_root) / "System32" / "timeout.exe")) {
    write_file(root_ / "bin" / "timeout.exe", this_program());
    vireon::platform::set_env_var("PATH",
                                  vireon::core::path_text(root_ / "bin") + ";" + old_path_var.value_or(""));
  }
  std::string why;
  auto running = vireon::platform::ChildProcess::start(vireon::core::exe_path(),
                                                       {"--apply", vireon::core::path_text(home)}, &why);
  vireon::platform::set_env_var("LOCALAPPDATA", old_local);
  vireon::platform::set_env_var("PATH", old_path_var);
  vireon::platform::set_env_var(FAKE_VAR, std::nullopt);
  vireon::platform::set_env_var("x", std::nullopt);
  ASSERT_TRUE(running.has_value()) << why;
  ASSERT_EQ(running->wait_for(120), std::optional<int>(0)) << slurp(home / "apply-error");

  // Hang guards: the script polls once a second and checks the boot stamp every five.
  const fs::path staging = staging_in(home / "tmp");
  const fs::path log = staging / "vireon-update.log";
  for (int i = 0; i < 1200 && slurp(log).find("boot confirmed") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(slurp(log).find("boot confirmed"), std::string::npos) << slurp(log);
  for (int i = 0; i < 300 && fs::exists(staging / "vireon-update.bat"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(staging / "vireon-update.bat"));
  EXPECT_TRUE(slurp(*base.exe) == fresh);
  EXPECT_TRUE(fs::exists(base.install_dir / "new-started"));
  EXPECT_FALSE(fs::exists(old_path(base, Target::windows)));
  EXPECT_FALSE(fs::exists(base.install_dir / "Vireon.preflight.exe"));
  EXPECT_TRUE(fs::exists(local / "Vireon" / "boot.stamp"));
}
#endif

TEST_F(Stage, QuittingDiscardsTheStagedFileAndKeepsTheProgress) {
  download_staged(publish(NATIVE_ASSET, std::string(MIB + 1, 'x')),
                  publish_sum(NATIVE_ASSET, std::string(MIB + 1, 'x')), "2.0.0");
  const fs::path path = staged()->tmp;
  ::testing::internal::CaptureStdout();
  discard_staged();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "已清理暂存更新包: " + vireon::core::path_text(path) + "\n");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(staged().has_value());
  EXPECT_EQ(update_progress().state, "ready");
  ::testing::internal::CaptureStdout();
  discard_staged();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Tarball, FoldersAndFilesAreUnpackedWithEitherFormOfLongName) {
  const fs::path root =
      fs::temp_directory_path() /
      ("vr-tar-" + std::to_string(vireon::platform::process_id()) + "-" + vireon::testing::unique_tag());
  const std::string long_name = "./" + std::string(60, 'd') + "/" + std::string(120, 'n');
  const std::vector<TarEntry> entries{vireon::testing::tar_dir("./"), vireon::testing::tar_dir("./sub/"),
                                      vireon::testing::tar_file("./sub/tool", "#!/bin/sh\n", 0755),
                                      vireon::testing::tar_dir("./" + std::string(60, 'd') + "/"),
                                      vireon::testing::tar_file(long_name, "long name")};
  for (const auto form : {vireon::testing::LongNames::gnu, vireon::testing::LongNames::pax}) {
    fs::remove_all(root);
    write_file(root / "ok.tgz", vireon::testing::tar_gz(entries, form));
    unpack_tarball(root / "ok.tgz", root / "out");
    EXPECT_EQ(slurp(root / "out" / std::string(60, 'd') / std::string(120, 'n')), "long name");
    EXPECT_EQ(slurp(root / "out" / "sub" / "tool"), "#!/bin/sh\n");
#ifndef _WIN32
    EXPECT_NE(fs::status(root / "out" / "sub" / "tool").permissions() & fs::perms::owner_exec,
              fs::perms::none);
#endif
  }
  fs::remove_all(root);
}

TEST(Tarball, NamesThatLeaveTheTargetLinksDevicesAndDamageAreRefused) {
  const fs::path root =
      fs::temp_directory_path() /
      ("vr-tar-" + std::to_string(vireon::platform::process_id()) + "-" + vireon::testing::unique_tag());
  fs::remove_all(root);
  fs::create_directories(root / "box");
  const std::string good = vireon::testing::tar_gz({vireon::testing::tar_file("./a", "a")});
  struct Case {
    const char* what;
    std::string archive;
    std::string why;  // a part of the message
  };
  const std::string unsafe = "不安全的路径";
  const Case cases[] = {
      {"climbs out", vireon::testing::tar_gz({vireon::testing::tar_file("../evil", "evil")}), unsafe},
      {"climbs out inside", vireon::testing::tar_gz({vireon::testing::tar_file("./a/../../evil", "evil")}),
       unsafe},
      {"absolute", vireon::testing::tar_gz({vireon::testing::tar_file("/evil", "evil")}), unsafe},
      {"backslash", vireon::testing::tar_gz({vireon::testing::tar_file("..\\evil", "evil")}), unsafe},
      {"link", vireon::testing::tar_gz({vireon::testing::tar_other("./evil", '2', "/etc/passwd")}),
       "不支持的条目类型 2"},
      {"hard link", vireon::testing::tar_gz({vireon::testing::tar_other("./evil", '1', "a")}),
       "不支持的条目类型 1"},
      {"device", vireon::testing::tar_gz({vireon::testing::tar_other("./evil", '3')}), "不支持的条目类型 3"},
      {"no end blocks",
       vireon::testing::gzip(
           vireon::testing::tar_archive({vireon::testing::tar_file("./a", "a")}).substr(0, 1024)),
       "缺少结束块"},
      {"cut short", good.substr(0, good.size() / 2), "更新包已损坏"},
      {"no tarball", "not a tarball at all", "更新包已损坏"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dest = root / "box" / ("out" + std::to_string(n++));
    write_file(root / "case.tgz", c.archive);
    std::string why;
    try {
      unpack_tarball(root / "case.tgz", dest);
    } catch (const std::runtime_error& e) {
      why = e.what();
    }
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    EXPECT_FALSE(fs::exists(root / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(root / "box" / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(dest / "evil")) << c.what;
  }
  fs::remove_all(root);
}

// This program's own entry: a stand-in new version when FAKE_VAR is set, else the test cases.
int main(int argc, char** argv) {
  if (const auto mode = vireon::platform::env_var(FAKE_VAR))
    return play_fake(*mode, vireon::platform::utf8_arguments(argc, argv));  // paths beyond the code page
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
