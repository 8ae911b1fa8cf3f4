/*
 * Checks the fallback for the application data folder, the atomic write, the rules for temporary
 * names, the two clean-ups that delete leftovers, and the layout of a log line. The file tests
 * work on real folders under the system's temporary directory, named with the test's process id so
 * that parallel runs stay apart. One clean-up judges a leftover by the process id in its name, the
 * other by its age when the name holds no id. Both take one prefix and suffix at a time, and the
 * tests compare the returned count and the names that remain.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/special_files.hpp"

namespace vireon::core {
namespace {

TEST(Paths, FallbacksFollowTheEnvironment) {
  EXPECT_EQ(appdata_dir_from_env(std::nullopt, "/h"), fs::path("/h/AppData/Roaming"));
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(appdata_dir_from_env(std::string(""), "/h"), fs::path("/h/AppData/Roaming"));
  // Off Windows a backslash is an ordinary path character, so this holds there only if the
  // function itself turns the separators into slashes.
  EXPECT_EQ(appdata_dir_from_env(std::string("C:\\Users\\x\\AppData\\Roaming"), "/h"),
            fs::path("C:/Users/x/AppData/Roaming"));
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  const fs::path tmp = fs::temp_directory_path() / ("vr-files-" + std::to_string(platform::process_id()));
  fs::create_directories(tmp);
  // The result converts to true on an error, so a successful write is asserted as false.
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

TEST(Files, TemporaryNamesCarryTheirOwner) {
  struct Case {
    std::string_view name, prefix, suffix;
    std::optional<int> owner;
  };
  // An owned name is prefix, digits, a dash, six letters or digits, then the suffix:
  // "snap-9-zzzzzz.tmp" without its ends is "9-zzzzzz", so the owner is 9. An empty or mixed id, a
  // tail of five characters or a dot in the tail gives no owner.
  const Case cases[] = {
      {"st-123-a1B2c3", "st-", "", 123},
      {"snap-9-zzzzzz.tmp", "snap-", ".tmp", 9},
      {"v3_4194304-Ab0Cd1", "v3_", "", 4194304},
      {"st-a1B2c3", "st-", "", std::nullopt},            // the old name without an owner
      {"snap-9-zzzzzz", "snap-", ".tmp", std::nullopt},  // suffix missing
      {"st-12x-a1B2c3", "st-", "", std::nullopt},
      {"st-123-a1B2c", "st-", "", std::nullopt},
      {"st-123-a1B.c3", "st-", "", std::nullopt},
      {"settings.json", "st-", "", std::nullopt},
      {"st--abcdef", "st-", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_name_owner(c.name, c.prefix, c.suffix), c.owner) << c.name;
  const std::string mine = owned_temp_name("st-", ".tmp");
  EXPECT_EQ(mine, "st-" + std::to_string(platform::process_id()) + "-XXXXXX.tmp");
}

TEST(Files, LeftoversOfDeadProcessesGoAndTheLivingKeepTheirs) {
  const fs::path tmp = fs::temp_directory_path() / ("vr-leftovers-" + std::to_string(platform::process_id()));
  // Process ids are reused, so a folder left by an aborted run could carry this name and upset the
  // counts below.
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  // A process that has ended, whose id names no running process, and one that still runs.
#ifdef _WIN32
  vireon::testing::Child ended(fs::path("cmd"), {"/c", "exit 0"}, nullptr);
  // One process without children of its own, so that ending it ends everything it holds open.
  vireon::testing::Child other(fs::path("ping"), {"-n", "30", "127.0.0.1"}, nullptr, fs::path(L"NUL"));
#else
  vireon::testing::Child ended(fs::path("sh"), {"-c", "exit 0"}, nullptr);
  vireon::testing::Child other(fs::path("sleep"), {"30"}, nullptr);
#endif
  ASSERT_TRUE(ended.started());
  // The wait comes before the clean-up, so that the id stands for a process that is really over.
  ASSERT_EQ(ended.wait(), 0);
  ASSERT_TRUE(other.alive());
  const std::string d = std::to_string(ended.pid()), self = std::to_string(platform::process_id());
  const std::string ppid = std::to_string(other.pid());
  // The writer's own temporary prefix "w-" matches none of the prefixes cleaned below. A failed
  // ASSERT in here leaves only the lambda, not the test.
  auto touch = [&](const std::string& name) { ASSERT_FALSE(write_atomic(tmp / name, "x", "w-", "")); };
  touch("st-" + d + "-abcdef");
  touch("snap-" + d + "-abcdef.tmp");
  touch("st-" + self + "-abcdef");
  touch("st-" + ppid + "-abcdef");
  touch("settings.json");
  fs::create_directories(tmp / ("v3_" + d + "-Q1w2e3") / "inner");
  touch("v3_" + d + "-Q1w2e3/inner/copy.db");
  // A link named like a leftover goes; the folder it points at stays.
  fs::create_directories(tmp / "kept");
  const bool links = vireon::testing::links_supported();
  // "linked" has six letters, so the link's name fits the owned form like any other.
  if (links) fs::create_directory_symlink(tmp / "kept", tmp / ("v3_" + d + "-linked"));

  EXPECT_EQ(remove_leftovers(tmp, "st-", ""), 1u);
  EXPECT_EQ(remove_leftovers(tmp, "snap-", ".tmp"), 1u);
  // The count is of top-level entries: the folder with its nested file is one, the link the other.
  EXPECT_EQ(remove_leftovers(tmp, "v3_", ""), links ? 2u : 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(path_text(e.path().filename()));
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{"kept", "settings.json", "st-" + ppid + "-abcdef", "st-" + self + "-abcdef"};
  // The ids sort as text, where "st-1000-" comes before "st-999-", so the expected order is not
  // known in advance.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(remove_leftovers(tmp / "missing", "st-", ""), 0u);
  fs::remove_all(tmp);
}

TEST(Files, UnownedTempNamesOfOlderVersionsGoOnlyWhenStale) {
  // Without an owner the name is the prefix, exactly six letters or digits, and the suffix.
  // "st-123-aB3dE5" names an owner and so belongs to the other rule.
  const struct {
    const char* name;
    bool unowned;
  } names[] = {{"st-aB3dE5", true},   {"snap-000000.tmp", true}, {"st-aB3dE", false},
               {"st-aB3dE56", false}, {"st-aB_dE5", false},      {"snap-aB3dE5", false},
               {"xst-aB3dE5", false}, {"st-123-aB3dE5", false},  {"st-aB3dE5.tmp", false}};
  for (const auto& n : names) {
    const bool want = n.unowned;
    const std::string_view name = n.name;
    const std::string_view suffix = name.starts_with("snap-") ? ".tmp" : "";
    const std::string_view prefix = name.starts_with("snap-") ? "snap-" : "st-";
    EXPECT_EQ(is_unowned_temp_name(name, prefix, suffix), want) << name;
  }

  const fs::path tmp = fs::temp_directory_path() / ("vr-unowned-" + std::to_string(platform::process_id()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const auto two_days = std::chrono::hours(48);
  auto put = [&](const std::string& name, bool old) {
    ASSERT_FALSE(write_atomic(tmp / name, "x", "w-", ""));
    if (old) {
      ASSERT_TRUE(vireon::testing::make_old(tmp / name, two_days));
    }
  };
  put("st-oLd123", true);
  put("st-neW123", false);  // an older version may be writing it right now
  put("st-oLd12", true);
  put("snap-oLd123.tmp", true);
  put("snap-oLd123", true);
  put("st-" + std::to_string(platform::process_id()) + "-oLd123", true);  // owned: not this rule's
  fs::create_directories(tmp / "v3_oLd123" / "inner");
  put("v3_oLd123/inner/copy.db", true);
  // Making "inner" gave this folder a fresh modification time, which ageing the file inside does
  // not change, so the folder is aged separately.
  ASSERT_TRUE(vireon::testing::make_old(tmp / "v3_oLd123", two_days));
  put("v3_fiLe12", true);  // the database copies were folders: a file of that name stays
  // A link with a leftover's name stays, and so does the old folder it points at.
  fs::create_directories(tmp / "kept");
  put("kept/data.db", true);
  // Both link targets are old, so a check that followed the links would take them for stale.
  ASSERT_TRUE(vireon::testing::make_old(tmp / "kept", two_days));
  const bool links = vireon::testing::links_supported();
  if (links) {
    fs::create_directory_symlink(tmp / "kept", tmp / "v3_lInk12");
    fs::create_symlink(tmp / "kept" / "data.db", tmp / "st-lInk12");
  }

  const auto day = std::chrono::hours(24);
  EXPECT_EQ(remove_stale_unowned(tmp, "st-", "", false, day), 1u);
  EXPECT_EQ(remove_stale_unowned(tmp, "snap-", ".tmp", false, day), 1u);
  // With true only folders count, so v3_fiLe12 stays although its name and age fit. Files are
  // asked for with false, as above.
  EXPECT_EQ(remove_stale_unowned(tmp, "v3_", "", true, day), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(path_text(e.path().filename()));
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{"kept",      "snap-oLd123",
                                "st-neW123", "st-oLd12",
                                "v3_fiLe12", "st-" + std::to_string(platform::process_id()) + "-oLd123"};
  if (links) {
    want.push_back("st-lInk12");
    want.push_back("v3_lInk12");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(tmp / "kept" / "data.db"));
  EXPECT_EQ(remove_stale_unowned(tmp / "missing", "st-", "", false, day), 0u);
  fs::remove_all(tmp);
}

TEST(Log, LineLayout) {
  const std::string line = log::format_line(1700000000123LL, log::Level::warning, "端口");
  // Local time varies with TZ; check the shape: "YYYY-MM-DD HH:MM:SS,123 WARNING 端口\n".
  ASSERT_GE(line.size(), 24u);
  // Date and time fill the first 19 characters, and the milliseconds are the remainder of
  // 1700000000123 by 1000, the same in any time zone.
  EXPECT_EQ(line.substr(19, 4), ",123");
  EXPECT_EQ(line.substr(23), " WARNING 端口\n");
}

}  // namespace
}  // namespace vireon::core
