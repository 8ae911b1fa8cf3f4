// The log file: kept to a few files of bounded size, and a warning that comes again and again
// written once with its count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::core {
namespace {

// The messages of the log's lines, without time and level.
std::vector<std::string> messages(const fs::path& file) {
  std::vector<std::string> out;
  const std::string text = read_file(file).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const std::size_t level = line.find(' ', 24);  // after "YYYY-MM-DD HH:MM:SS,mmm "
    out.push_back(level == std::string::npos ? line : line.substr(level + 1));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

double FAKE_NOW = 0;
double fake_now() {
  return FAKE_NOW;
}

struct LogFile {
  testing::FixtureHome home;
  fs::path file = home.root() / "app.log";
  LogFile() {
    log::testing::set_clock(&fake_now);
    EXPECT_TRUE(log::to_file(file));
  }
  ~LogFile() {
    log::to_stderr();
    log::testing::set_clock(nullptr);
  }
};

TEST(Log, RotatesIntoAFewFilesOfBoundedSize) {
  LogFile f;
  const std::string filler(1000, 'x');
  // Enough for the file to be moved aside three times.
  const std::uintmax_t lines = 3 * log::ROTATE_BYTES / filler.size() + 10;
  for (std::uintmax_t i = 0; i < lines; ++i) log::info("{} {}", i, filler);
  const fs::path one = fs::path(f.file) += ".1";
  const fs::path two = fs::path(f.file) += ".2";
  const fs::path three = fs::path(f.file) += ".3";
  ASSERT_TRUE(fs::exists(one));
  ASSERT_TRUE(fs::exists(two));
  EXPECT_FALSE(fs::exists(three));
  for (const fs::path& p : {f.file, one, two}) EXPECT_LE(fs::file_size(p), log::ROTATE_BYTES) << p;
  // The newest lines are in the file itself, the lines before them in .1: nothing in between lost.
  const auto current = messages(f.file);
  const auto older = messages(one);
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(older.empty());
  EXPECT_EQ(current.back(), std::to_string(lines - 1) + " " + filler);
  const std::string first = current.front().substr(0, current.front().find(' '));
  const std::string last_older = older.back().substr(0, older.back().find(' '));
  EXPECT_EQ(std::stoull(last_older) + 1, std::stoull(first));
}

TEST(Log, RepeatedWarningsAreCounted) {
  LogFile f;
  FAKE_NOW = 1000;
  for (int i = 0; i < 5; ++i) log::warning("扫描失败 a");
  log::warning("扫描失败 b");  // another message ends the run
  log::warning("扫描失败 b");
  log::info("same info");
  log::info("same info");  // information lines are all written
  // The same warning past the window: the line with its count goes out then.
  log::warning("扫描失败 c");
  FAKE_NOW += 10;
  log::warning("扫描失败 c");
  FAKE_NOW += log::REPEAT_WINDOW_SECONDS;
  log::warning("扫描失败 c");
  log::warning("扫描失败 c");
  log::error("扫描失败 c");  // another level is another message
  log::flush_repeats();
  const std::vector<std::string> want = {
      "扫描失败 a",
      "扫描失败 a（重复 4 次）",
      "扫描失败 b",
      "扫描失败 b（重复 1 次）",
      "same info",
      "same info",
      "扫描失败 c",
      "扫描失败 c（重复 2 次）",
      "扫描失败 c（重复 1 次）",
      "扫描失败 c",
  };
  EXPECT_EQ(messages(f.file), want);
}

}  // namespace
}  // namespace vireon::core
