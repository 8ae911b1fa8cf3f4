#include "core/paths.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/log.hpp"

namespace vireon::core {
namespace {

TEST(Paths, FallbacksFollowTheEnvironment) {
  EXPECT_EQ(appdata_dir_from_env(std::nullopt, "/h"), fs::path("/h/AppData/Roaming"));
  EXPECT_EQ(appdata_dir_from_env(std::string(""), "/h"), fs::path("/h/AppData/Roaming"));
  EXPECT_EQ(appdata_dir_from_env(std::string("C:\\Users\\x\\AppData\\Roaming"), "/h"),
            fs::path("C:/Users/x/AppData/Roaming"));
  EXPECT_EQ(log_dir_from_env(std::nullopt, "/t"), fs::path("/t/Vireon"));
  EXPECT_EQ(log_dir_from_env(std::string(""), "/t"), fs::path("/t/Vireon"));
  EXPECT_EQ(log_dir_from_env(std::string("/l"), "/t"), fs::path("/l/Vireon"));
}

TEST(Paths, StateDirFallsBackToHomeWhenItCannotBeMade) {
  const fs::path tmp = fs::temp_directory_path() / ("vr-paths-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  EXPECT_EQ(state_dir_from_env(std::nullopt, tmp), tmp / "Vireon");
  EXPECT_TRUE(fs::is_directory(tmp / "Vireon"));
  // A plain file where the folder should be: the home folder itself is used.
  const fs::path home2 = tmp / "h2";
  fs::create_directories(home2);
  {
    auto r = write_atomic(home2 / "Vireon", "x", "t-", ".tmp");
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(state_dir_from_env(std::nullopt, home2), home2);
  fs::remove_all(tmp);
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  const fs::path tmp = fs::temp_directory_path() / ("vr-files-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  ASSERT_FALSE(write_atomic(tmp / "a.json", "one", "st-", ".tmp"));
  ASSERT_FALSE(write_atomic(tmp / "a.json", "two", "st-", ".tmp"));
  EXPECT_EQ(read_file(tmp / "a.json").value_or(""), "two");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp)) ++entries;
  EXPECT_EQ(entries, 1);
  // A missing folder: an error, nothing written.
  EXPECT_TRUE(write_atomic(tmp / "missing" / "a.json", "x", "st-", ".tmp"));
  fs::remove_all(tmp);
}

TEST(Log, LineLayout) {
  const std::string line = log::format_line(1700000000123LL, log::Level::warning, "端口");
  // Local time varies with TZ; check the shape: "YYYY-MM-DD HH:MM:SS,123 WARNING 端口\n".
  ASSERT_GE(line.size(), 24u);
  EXPECT_EQ(line.substr(19, 4), ",123");
  EXPECT_EQ(line.substr(23), " WARNING 端口\n");
}

}  // namespace
}  // namespace vireon::core
