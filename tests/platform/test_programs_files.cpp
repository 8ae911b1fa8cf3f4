// Starting other programs (waited-for children and detached ones, with arguments that must arrive
// unchanged), legacy code-page text, and the file facilities of the updater: the entry itself
// rather than where a link points, a file written in pieces and put in place at once, and whether
// a folder's entries may be changed. The children are this test program itself, made a helper by
// its first argument.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/file_mode.hpp"
#include "platform/files.hpp"
#include "platform/spawn.hpp"

namespace vireon::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* MARKER_VAR = "VR_SPAWN_TEST_MARKER";

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The arguments that make this program one of the helpers that `main` below runs.
std::vector<std::string> helper(const std::string& name, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--vr-helper=" + name};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The helpers, run as children of the cases further down: an exit code, a long sleep, or the
// arguments written one a line to the file the environment names (under a temporary name first,
// so the parent never reads half of it).
int run_helper(const std::string& name, const std::vector<std::string>& args) {
  if (name == "ExitsWithSeven") return 7;
  if (name == "Sleeps") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (name == "WritesItsArguments") {
    const std::optional<std::string> marker = env_var(MARKER_VAR);
    if (!marker) return 2;
    const fs::path target = fs::path(std::u8string(marker->begin(), marker->end()));
    std::string lines;
    for (const std::string& a : args) lines += a + "\n";
    return replace_file(target.parent_path(), target, lines, ".marker-", ".tmp") ? 3 : 0;
  }
  return 4;
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir() / ("vr-programs-" + std::to_string(process_id()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }
  fs::path dir_;
};

using Programs = Folder;

TEST_F(Programs, AChildIsWaitedForWithItsExitCodeOrKilled) {
  std::string error;
  auto done = ChildProcess::start(exe_path(), helper("ExitsWithSeven"), &error);
  ASSERT_TRUE(done.has_value()) << error;
  EXPECT_EQ(done->wait_for(60), 7);
  EXPECT_EQ(done->wait_for(1), std::nullopt) << "an ended child is waited for once";

  auto sleeper = ChildProcess::start(exe_path(), helper("Sleeps"), &error);
  ASSERT_TRUE(sleeper.has_value()) << error;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(sleeper->wait_for(0.3), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
  sleeper->kill_and_wait();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_EQ(sleeper->wait_for(0), std::nullopt);
}

TEST_F(Programs, AMissingProgramIsRefusedWithTheSystemsReason) {
  std::string error;
  EXPECT_FALSE(ChildProcess::start(dir_ / "no-such-program.exe", {}, &error).has_value());
  EXPECT_NE(error, "");
  const auto detached = start_detached(dir_ / "no-such-program.exe", {});
  ASSERT_TRUE(detached.has_value());
  EXPECT_NE(*detached, "");
}

TEST_F(Programs, ADetachedProgramRunsWithItsArgumentsUnchangedInEitherWay) {
  // Spaces, quotes, backslashes before a quote and at the end, and an empty argument.
  const std::vector<std::string> odd{"two words", "say \"hi\"", "C:\\dir\\", "a\\\\\"b", "", "plain"};
  for (const Detach how : {Detach::hidden_console, Detach::own_group}) {
    const fs::path marker = dir_ / (how == Detach::own_group ? "group.txt" : "hidden.txt");
    const std::u8string m = marker.u8string();
    ASSERT_TRUE(set_env_var(MARKER_VAR, std::string(m.begin(), m.end())));
    ASSERT_EQ(start_detached(exe_path(), helper("WritesItsArguments", odd), how), std::nullopt);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(marker)) << "the detached program never ran";
    std::istringstream lines(text_of(marker));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    EXPECT_EQ(got, odd);
  }
  set_env_var(MARKER_VAR, std::nullopt);
}

TEST(LegacyText, Utf8BecomesGbkWithQuestionMarksForWhatItCannotHold) {
  const struct {
    std::string utf8;
    std::string gbk;
  } cases[] = {
      {"plain ASCII 123", "plain ASCII 123"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},  // 中文
      {"\xC3\xBC", "\xA8\xB9"},                          // ü
      {"a\xF0\x9F\x98\x80z", "a?z"},                     // an emoji GBK lacks
      {"\xFF", "?"},                                     // no UTF-8 at all
      {"x\xE4\xB8", "x??"},                              // cut short
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_gbk(c.utf8), c.gbk) << c.utf8;
}

using Files = Folder;

TEST_F(Files, OwnFileInfoDescribesTheEntryAndRefusesALink) {
  const fs::path file = dir_ / "file.bin";
  { std::ofstream(file, std::ios::binary) << "12345"; }
  const auto info = own_file_info(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, FileKind::regular);
  EXPECT_EQ(info->size, 5U);
  EXPECT_EQ(own_file_info(dir_)->kind, FileKind::directory);
  EXPECT_FALSE(own_file_info(dir_ / "missing").has_value());

#ifdef _WIN32
  // The C++ library of this build makes no links on Windows; the system call does.
  if (!::CreateSymbolicLinkW((dir_ / "link").c_str(), file.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "this account may make no symbolic link here (error " << ::GetLastError() << ")";
  // wine reports success and makes nothing.
  if (::GetFileAttributesW((dir_ / "link").c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "this system said it made a symbolic link and made none";
#else
  std::error_code ec;
  fs::create_symlink(file, dir_ / "link", ec);
  if (ec) GTEST_SKIP() << "this account may make no symbolic link here: " << ec.message();
#endif
  EXPECT_FALSE(own_file_info(dir_ / "link").has_value());
  ASSERT_TRUE(file_info(dir_ / "link").has_value()) << "file_info follows the link";
  EXPECT_EQ(file_info(dir_ / "link")->size, 5U);
}

TEST_F(Files, APieceWiseFileReplacesItsTargetOnlyWhenCommitted) {
  const fs::path target = dir_ / "target.txt";
  { std::ofstream(target, std::ios::binary) << "old"; }
  {
    TempFileWriter w(dir_, ".part-", ".tmp");
    ASSERT_EQ(w.create_error(), std::nullopt);
    EXPECT_EQ(w.write("new "), std::nullopt);
    EXPECT_EQ(w.write("content\r\n"), std::nullopt);
    EXPECT_EQ(text_of(target), "old") << "nothing shows before the commit";
    EXPECT_EQ(w.commit(target), std::nullopt);
  }
  EXPECT_EQ(text_of(target), "new content\r\n");
  {
    TempFileWriter abandoned(dir_, ".part-", ".tmp");
    ASSERT_EQ(abandoned.write("half"), std::nullopt);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"target.txt"}) << "no temporary file is left behind";
  EXPECT_EQ(text_of(target), "new content\r\n");

  TempFileWriter nowhere(dir_ / "missing", ".part-", ".tmp");
  EXPECT_NE(nowhere.create_error(), std::nullopt);
  EXPECT_NE(nowhere.write("x"), std::nullopt);
  EXPECT_NE(nowhere.commit(target), std::nullopt);
  EXPECT_EQ(text_of(target), "new content\r\n");
}

TEST_F(Files, AFolderOfOneselfMayBeChangedAndAMissingOneMayNot) {
  EXPECT_TRUE(may_change_entries(dir_));
  EXPECT_TRUE(entries().empty()) << "asking leaves nothing behind";
  EXPECT_FALSE(may_change_entries(dir_ / "missing"));
}

}  // namespace
}  // namespace vireon::platform

// This program's own entry: a helper when the first argument names one, else the test cases.
int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  const std::string flag = "--vr-helper=";
  if (first.rfind(flag, 0) == 0)
    return vireon::platform::run_helper(first.substr(flag.size()), {argv + 2, argv + argc});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
