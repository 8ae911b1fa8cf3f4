// The local version, version order, the release object and the choice of assets, and the progress
// record's first reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/paths.hpp"
#include "platform/files.hpp"
#include "update/progress.hpp"
#include "update/release.hpp"

namespace fs = std::filesystem;
using namespace vireon::update;
using vireon::core::Json;

namespace {

// Gives an empty folder. The process id keeps test processes running at the same time apart, and
// the removal clears what an earlier run with the same id left. The caller deletes the folder.
fs::path temp_folder(const std::string& tag) {
  fs::path p =
      fs::temp_directory_path() / ("vr-rel-" + tag + "-" + std::to_string(vireon::platform::process_id()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Binary mode keeps "\r\n" and the byte order mark as given on every platform. Each call replaces
// the old content, and the stream closes before the function returns, so the next read sees the
// new bytes.
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets the target and names explicitly, so the Windows rules can be tested on any platform. The
// prefix is lower case while the asset names below are not, which tests matching without regard to
// case.
Config windows_config() {
  Config c = product_config();
  c.target = Target::windows;
  c.exe_asset = "Vireon.exe";
  c.setup_prefix = "vireon-setup";
  return c;
}

// Keeps the given order, which matters where a test lists the wrong candidate first.
std::vector<Asset> assets(std::initializer_list<const char*> names) {
  std::vector<Asset> out;
  for (const char* n : names) out.push_back(Asset{n, 2000000, std::string("https://x/") + n});
  return out;
}

}  // namespace

TEST(LocalVersion, BomVAndLineBreakGoMissingFileGivesZero) {
  const fs::path dir = temp_folder("lv");
  EXPECT_EQ(local_version(dir), "0.0.0");
  // The byte order mark, the "v" and the CR LF must all go, or the version would never compare
  // equal to a release's.
  write(dir / "version.txt", "\xEF\xBB\xBFv1.4.0\r\n");
  EXPECT_EQ(local_version(dir), "1.4.0");
  // A file with only white space counts like a missing one.
  write(dir / "version.txt", "  \n");
  EXPECT_EQ(local_version(dir), "0.0.0");
  // The byte 0xFF cannot occur in UTF-8. Such a file is an error and does not quietly become
  // 0.0.0.
  write(dir / "version.txt", "1.\xFF");
  EXPECT_THROW(local_version(dir), std::runtime_error);
  fs::remove_all(dir);
}

TEST(IsNewer, NumbersNotTextAndUnparsableFallsBackToInequality) {
  struct Case {
    const char* latest;
    const char* local;
    bool newer;
  };
  // Parts compare as numbers: 1.10.0 is newer than 1.9.3 because 10 > 9, though as text it sorts
  // lower. With equal leading parts the longer list wins, so 1.2.0 is newer than 1.2 but not the
  // reverse. "1.3.0-rc1" and "1..2" do not parse, so being different is enough, while an empty
  // latest version is never an update.
  const Case cases[] = {
      {"1.10.0", "1.9.3", true},
      {"v1.10.0", "1.9.3", true},
      {"1.2.0", "1.2", true},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2.0", false},
      {"1.3.0-rc1", "1.2.0", true},
      {"1.3.0-rc1", "1.3.0-rc1", false},
      {"", "0.0.0", false},
      {"0.0.1", "0.0.0", true},
      {"1..2", "1.2", true},
      {"1.2.0", "1.10", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(c.latest, c.local), c.newer) << c.latest << " vs " << c.local;
  EXPECT_FALSE(parse_version("1.x").has_value());
  EXPECT_EQ(parse_version(" v2.0.10 ").value(), (std::vector<std::uint64_t>{2, 0, 10}));
}

TEST(ParseRelease, ReadsTheThreeMembersAndTreatsWrongTypesAsMissing) {
  // Both leading "v"s are dropped. Of the four assets the bare string is left out, and the three
  // objects stay even when their members are unusable.
  const Json release = Json::parse(R"({
    "tag_name": "vv1.4.0", "body": "  notes\n", "published_at": "2025-03-04T05:06:07Z",
    "assets": [
      {"name": "Vireon.exe", "size": 3000000, "browser_download_url": "https://h/a"},
      {"name": 7, "size": "big", "browser_download_url": null},
      {"size": -5},
      "not an object"
    ]})");
  const ReleaseInfo info = parse_release(release);
  EXPECT_EQ(info.version, "1.4.0");
  EXPECT_EQ(info.body, "notes");
  EXPECT_EQ(info.date, "2025-03-04");
  ASSERT_EQ(info.assets.size(), 3u);
  EXPECT_EQ(info.assets[0].size, 3000000u);
  EXPECT_EQ(info.assets[1].name, "");
  EXPECT_EQ(info.assets[1].size, 0u);
  EXPECT_EQ(info.assets[1].url, "");
  // A negative size becomes 0 and does not wrap round to a huge unsigned number.
  EXPECT_EQ(info.assets[2].size, 0u);

  // A null tag and an assets member that is not an array read as empty; only a top level that is
  // not an object throws.
  const ReleaseInfo bare = parse_release(Json::parse(R"({"tag_name": null, "assets": {"x": 1}})"));
  EXPECT_EQ(bare.version, "");
  EXPECT_TRUE(bare.assets.empty());
  EXPECT_EQ(bare.date, "");
  EXPECT_THROW(parse_release(Json::parse("[1, 2]")), std::runtime_error);
}

TEST(AssetChoice, InstallerFirstThenExecutableOnWindowsTarballOnLinux) {
  const Config win = windows_config();
  // The checksum and the plain executable come before the installer, so taking the first loose
  // match would fail.
  const auto both = assets({"Vireon-setup-1.4.0.exe.sha256", "Vireon.exe", "Vireon-Setup-1.4.0.exe"});
  EXPECT_EQ(find_setup_asset(both, win)->name, "Vireon-Setup-1.4.0.exe");
  EXPECT_EQ(choose_update_asset(both, win)->name, "Vireon-Setup-1.4.0.exe");
  // Without an installer the executable is taken whatever its letter case, and the result keeps
  // the name as published.
  EXPECT_EQ(choose_update_asset(assets({"VIREON.EXE", "notes.txt"}), win)->name, "VIREON.EXE");
  EXPECT_FALSE(choose_update_asset(assets({"vireon-setup-1.exe.zip", "notes.txt"}), win).has_value());
  // A name that could be read as a path never names the installer.
  EXPECT_FALSE(find_setup_asset(assets({"vireon-setup/../../evil.exe", "vireon-setup-..\\x.exe"}), win));

  // The checksum asset is the asset's own name plus .sha256, letter case included.
  const auto sums =
      assets({"vireon-setup-1.4.0.exe.sha256", "Vireon-Setup-1.4.0.exe.sha256", "Vireon.exe.sha256"});
  // The first entry differs from the wanted name only in case, so a match that ignored case would
  // return the wrong checksum.
  EXPECT_EQ(find_sum_asset(sums, win, std::string("Vireon-Setup-1.4.0.exe"))->name,
            "Vireon-Setup-1.4.0.exe.sha256");
  // With no name given, the configured executable's name is used.
  EXPECT_EQ(find_sum_asset(sums, win)->name, "Vireon.exe.sha256");
  EXPECT_FALSE(find_sum_asset(sums, win, std::string("VIREON.EXE")).has_value());

  Config linux_cfg = product_config();
  linux_cfg.target = Target::linux;
  linux_cfg.linux_asset = "vireon-linux-x86_64.tar.gz";
  const auto lin = assets({"Vireon.exe", "vireon-linux-x86_64.tar.gz.sha256", "vireon-linux-x86_64.tar.gz"});
  EXPECT_EQ(choose_update_asset(lin, linux_cfg)->name, "vireon-linux-x86_64.tar.gz");
  // Windows files are no substitute on Linux: without the tarball there is no asset.
  EXPECT_FALSE(choose_update_asset(assets({"Vireon.exe", "Vireon-setup-1.exe"}), linux_cfg).has_value());
}

TEST(Progress, StartsIdleAndMergesOnlyTheNamedFields) {
  // The progress record is shared by the whole process, so it is reset before the test and again
  // after it.
  vireon::update::testing::reset_progress();
  EXPECT_EQ(
      vireon::core::dump_json(progress_json(update_progress())),
      R"({"state":"idle","percent":0,"downloaded":0,"total":0,"version":null,"message":"","source":null})");
  ProgressChange c;
  c.state = "downloading";
  // One of three is 33.333... percent, rounded to one decimal: 33.3.
  c.percent = percent_of(1, 3);
  c.version = std::optional<std::string>("1.4.0");
  set_progress(c);
  // Only the message is set here, so state, percent and version must survive from the first
  // change.
  ProgressChange d;
  d.message = "m";
  const Progress p = set_progress(d);
  EXPECT_EQ(p.state, "downloading");
  EXPECT_DOUBLE_EQ(p.percent, 33.3);
  EXPECT_EQ(p.version.value(), "1.4.0");
  EXPECT_EQ(p.message, "m");
  // An unknown total of 0 gives 0 instead of a division by zero, and 7 of 5, which would be 140,
  // is capped at 100.
  EXPECT_EQ(percent_of(5, 0), 0);
  EXPECT_EQ(percent_of(7, 5), 100);
  vireon::update::testing::reset_progress();
}

TEST(SelfUpdate, OnlyAProgramFolderTheUserCanChangeIsReplaced) {
  const fs::path dir = temp_folder("su") / "app";
  fs::create_directories(dir);
  // No value means the folder may be replaced; otherwise the result is the text shown to the user.
  EXPECT_EQ(self_update_blocked(Base{dir, dir / "vireon", dir}, Target::linux), std::nullopt);
  // A folder that cannot be changed (here: one that is not there) gets the package-manager note.
  const fs::path gone = dir / "missing";
  const auto note = self_update_blocked(Base{gone, gone / "vireon", gone}, Target::linux);
  ASSERT_TRUE(note.has_value());
  EXPECT_NE(note->find("软件包管理器"), std::string::npos);
  EXPECT_NE(note->find(vireon::core::path_text(gone)), std::string::npos);
  // Development runs and the Windows installer path are not judged here.
  EXPECT_EQ(self_update_blocked(Base{gone, std::nullopt, gone}, Target::linux), std::nullopt);
  EXPECT_EQ(self_update_blocked(Base{gone, gone / "Vireon.exe", gone}, Target::windows), std::nullopt);
  // The program folder is "app" inside the temporary folder, so the parent has to be removed.
  fs::remove_all(dir.parent_path());
}

namespace {

TEST(ReleaseFailures, AChineseSummaryWithTheDetailOnItsOwnLine) {
  using vireon::update::chinese_failure;
  // A detail in English goes below the Chinese summary; one that is already Chinese replaces the
  // summary, and an empty one adds no line break.
  EXPECT_EQ(chinese_failure("无法检查更新", "connect: Connection refused"),
            "无法检查更新\nconnect: Connection refused");
  EXPECT_EQ(chinese_failure("无法检查更新", "HTTP 错误 500"), "HTTP 错误 500");  // the program's own text
  EXPECT_EQ(chinese_failure("无法检查更新", "证书校验失败: localhost"), "证书校验失败: localhost");
  EXPECT_EQ(chinese_failure("无法检查更新", ""), "无法检查更新");
}

}  // namespace
