// The swap scripts: the sh script run for real on a fake old and new program in a temporary
// folder (success, rollback, give-up), and the cmd script checked as text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/child_process.hpp"
#include "update/scripts.hpp"

namespace fs = std::filesystem;
using namespace vireon::update;
using vireon::testing::Child;
using vireon::testing::slurp;

namespace {

// Runs the generated sh script with /bin/sh on a program folder whose old and new programs are
// themselves small sh scripts, and judges it by its log and by the files it leaves. The fixture
// lays out the old version, a test adds the new one with new_version, and run then writes the
// script and waits for it; new_version has to come first. version.txt tells which version ended up
// in place, and old-started whether the old one was launched again. The cmd script is never run,
// only generated and searched, first as text and then as bytes.
void write_exec(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A program folder with an old version, its unpacked new version beside it, and the script's
// values; the folder's name holds characters the shell would otherwise act on.
class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the swap script is the Linux build's sh script; Windows has no /bin/sh to run it";
#endif
    // Process id and test name together give each test its own folder, even when several run at
    // once.
    root_ = fs::temp_directory_path() / ("vr-swap-" + std::to_string(vireon::platform::process_id()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // If a shell acted on this name, the touch in it would create a file called pwned, which the
    // first test looks for.
    v_.app = (root_ / "My App's $(touch pwned) `x` !%~ dir").string();
    v_.old = v_.app + ".old";
    v_.fresh = v_.app + ".new";
    v_.exe = v_.app + "/vireon";
    v_.stamp = (root_ / "boot.stamp").string();
    v_.log = (root_ / "vireon-update.log").string();
    v_.self = (root_ / "vireon-update.sh").string();
    // The tests read two of these limits back from the log: 15 renames and 3 boot attempts. The
    // fractions keep the waits short.
    v_.timings = SwapTimings{15, 5, 0.02, 3, 5, 0.05, 0.05};
    // The old version marks that it was started.
    write_exec(v_.exe, "#!/bin/sh\necho started > " + sh_quote((root_ / "old-started").string()) + "\n");
    std::ofstream(fs::path(v_.app) / "version.txt") << "old";
  }
  void TearDown() override {
    fs::remove_all(root_);
  }

  void new_version(const std::string& body) {
    write_exec(fs::path(v_.fresh) / "vireon", "#!/bin/sh\n" + body);
    std::ofstream(fs::path(v_.fresh) / "version.txt") << "new";
  }

  // Runs the script while a stand-in for the old process still runs for a moment.
  int run(const std::vector<std::string>* env = nullptr) {
    // A real process is needed, because the script is given a pid and has to see it disappear. Its
    // pid must be known before the script text is made.
    Child old_process("/bin/sleep", {"0.3"}, nullptr);
    v_.pid = old_process.pid();
    // A child that has ended keeps its pid until its parent waits for it. Without this thread the
    // script could go on seeing the old process while the test waits for the script.
    std::thread reap([&] { old_process.wait(); });
    // The unnamed stream is closed at the end of the line, so sh reads a complete file.
    std::ofstream(v_.self) << sh_swap_script(v_);
    Child script("/bin/sh", {v_.self}, env, root_ / "sh.out", root_ / "sh.err");
    const auto code = script.wait(std::chrono::seconds(60));
    // Joined before the function returns, since the thread uses `old_process` and destroying a
    // joinable thread ends the program.
    reap.join();
    EXPECT_TRUE(code.has_value());
    return code.value_or(-1);
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::ifstream in(v_.log);
    for (std::string line; std::getline(in, line);) {
      // Lines with a time stamp keep only their words.
      if (!line.empty() && line.front() == '[') line = line.substr(line.find(']') + 2);
      out.push_back(line);
    }
    return out;
  }
  // Compares whole lines, so "boot attempt 1" would not be found in "boot attempt 10".
  bool has(const std::string& line) const {
    const auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  fs::path root_;
  // SetUp fills in everything but the pid, which run adds.
  ShScriptValues v_;
};

}  // namespace

TEST_F(Swap, ANewVersionThatBootsReplacesTheFolder) {
  new_version("date > " + sh_quote(v_.stamp) + "\n");
  EXPECT_EQ(run(), 0) << slurp(root_ / "sh.err");
  // The whole log is compared, so a retry or an error message along the way would fail the test as
  // well.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"update begin", "old process gone", "renamed old exe",
                                                   "placed new exe", "boot attempt 1", "boot confirmed"}));
  EXPECT_EQ(slurp(fs::path(v_.app) / "version.txt"), "new");
  EXPECT_FALSE(fs::exists(v_.old));
  EXPECT_FALSE(fs::exists(v_.fresh));
  EXPECT_FALSE(fs::exists(v_.self));
  EXPECT_FALSE(fs::exists(root_ / "old-started"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(Swap, ANewVersionWithoutBootStampIsRolledBack) {
  // The program stays alive but never writes the stamp, so it is the missing stamp that counts and
  // not an early exit. With exec, sleep takes over the shell's pid, and ending that pid leaves no
  // sleep behind.
  new_version("exec sleep 30\n");
  run();
  const auto lines = log_lines();
  EXPECT_TRUE(has("boot attempt 3"));
  EXPECT_TRUE(has("boot not confirmed (attempt 3)"));
  EXPECT_FALSE(has("boot attempt 4"));
  // Stops here on an empty log, because back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ROLLBACK to old version");
  EXPECT_EQ(slurp(fs::path(v_.app) / "version.txt"), "old");
  EXPECT_FALSE(fs::exists(v_.old));
  EXPECT_FALSE(fs::exists(v_.self));
  // The old version was started again.
  for (int i = 0; i < 100 && !fs::exists(root_ / "old-started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(root_ / "old-started"));
}

TEST_F(Swap, ARenameThatKeepsFailingGivesUpAndStartsNothing) {
  // This version would boot, so the failure can come only from the rename.
  new_version("date > " + sh_quote(v_.stamp) + "\n");
  // `mv` always fails for this run of the script.
  write_exec(root_ / "bin" / "mv", "#!/bin/sh\necho 'mv: busy' >&2\nexit 1\n");
  vireon::testing::Sandbox box("swap");
  // The failing mv is found first, while the script's other commands still come from the system
  // folders. The environment list must live until run returns, as only its address is passed.
  box.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
  const std::vector<std::string> env = box.environment();
  run(&env);
  EXPECT_TRUE(has("rename failed 15"));
  EXPECT_FALSE(has("rename failed 16"));
  EXPECT_FALSE(has("renamed old exe"));
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "GIVE UP");
  EXPECT_EQ(lines.back(), "restore attempted");
  EXPECT_EQ(slurp(fs::path(v_.app) / "version.txt"), "old");
  EXPECT_FALSE(fs::exists(v_.self));
  // That nothing was started can only be seen after a wait, which gives a wrongly started old
  // version time to leave its mark.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(root_ / "old-started"));
}

TEST(ShQuote, EveryCharacterStaysLiteral) {
  EXPECT_EQ(sh_quote("a b"), "'a b'");
  // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote
  // added and the text opened again.
  EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(sh_quote("$(x) `y` \"z\" \\"), "'$(x) `y` \"z\" \\'");
}

TEST(BatScript, AsciiLinesWithCrLfAndEveryPathFromTheEnvironment) {
  BatScriptValues v;
  v.log = "C:\\T!mp\\100%\\vireon-update.log";
  v.pid = 4242;
  v.exe = "C:\\A&B (c)\\用户 %x% ^!\\Vireon.exe";
  v.old = v.exe + ".old";
  v.staged = "C:\\Temp\\\xF0\x9F\x98\x80.exe";  // an emoji no ANSI code page holds
  v.stamp = "C:\\A&B (c)\\local\\Vireon\\boot.stamp";
  v.image = "Vireon.exe";
  const std::string text = bat_script_text(v);
  const char* expected_lines[] = {
      "setlocal disabledelayedexpansion",
      "echo [%date% %time%] update begin > \"%VR_UPDATE_LOG%\"",
      "tasklist /FI \"PID eq 4242\" | find \"4242\" >nul",
      "move /y \"%VR_UPDATE_EXE%\" \"%VR_UPDATE_OLD%\" >> \"%VR_UPDATE_LOG%\" 2>&1",
      "echo rename failed %N% >> \"%VR_UPDATE_LOG%\"",
      "if %N% GEQ 15 goto giveup",
      "move /y \"%VR_UPDATE_STAGED%\" \"%VR_UPDATE_EXE%\" >> \"%VR_UPDATE_LOG%\" 2>&1",
      "if %M% GEQ 5 goto giveup",
      "if exist \"%VR_UPDATE_STAMP%\" goto booted",
      "start \"\" \"%VR_UPDATE_EXE%\"",
      "if %B% LSS 12 goto bootwait",
      "taskkill /F /IM Vireon.exe >nul 2>&1",
      "if %ATT% LSS 3 goto boot",
      "echo ROLLBACK to old version >> \"%VR_UPDATE_LOG%\"",
      "echo GIVE UP >> \"%VR_UPDATE_LOG%\"",
      "echo restore attempted >> \"%VR_UPDATE_LOG%\"",
      "del \"%~nx0\"",
  };
  for (const char* l : expected_lines)
    EXPECT_NE(text.find(std::string("\n") + l + "\n"), std::string::npos) << l;
  EXPECT_EQ(text.rfind("@echo off\n", 0), 0u);
  // Delayed expansion stays off, and no counter is read inside a parenthesised block.
  EXPECT_EQ(text.find('!'), std::string::npos);
  EXPECT_EQ(text.find("enabledelayedexpansion"), std::string::npos);
  EXPECT_EQ(text.find("(\n"), std::string::npos);

  const std::string bytes = bat_script(v);
  // Every line ends with exactly one CR LF; every byte is ASCII, so the code page cmd reads it in
  // does not matter, and no path is in it.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_LT(static_cast<unsigned char>(bytes[i]), 0x80) << i;
    if (bytes[i] == '\n') {
      ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << i;
    }
    if (bytes[i] == '\r') {
      ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << i;
    }
  }
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  EXPECT_EQ(bytes.find("C:\\"), std::string::npos);

  const vireon::platform::ScriptEnv env = bat_script_env(v);
  const vireon::platform::ScriptEnv want = {{"VR_UPDATE_LOG", v.log},
                                            {"VR_UPDATE_EXE", v.exe},
                                            {"VR_UPDATE_OLD", v.old},
                                            {"VR_UPDATE_STAGED", v.staged},
                                            {"VR_UPDATE_STAMP", v.stamp}};
  EXPECT_EQ(env, want);

  v.image = "Vireon.exe & calc";
  EXPECT_THROW(bat_script_text(v), std::invalid_argument);
}
