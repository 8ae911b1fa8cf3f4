// The read-only file layer the collection reads through: what a folder listing says of each kind
// of entry, what opening refuses, private folders, and the copy with its file times.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/read_only.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"

namespace vireon::platform {
namespace {

namespace fs = std::filesystem;
using vireon::testing::FixtureHome;

TEST(ReadOnly, ListingTellsEveryKindAndOpeningTakesOnlyRegularFiles) {
  VIREON_SKIP_WITHOUT_LINKS();
  FixtureHome h;
  const fs::path d = h.root() / "d";
  h.write(d / "f.txt", "abc");
  fs::create_directories(d / "sub");
  fs::create_symlink(d / "f.txt", d / "to_file");
  fs::create_symlink(d / "sub", d / "to_sub");
  fs::create_symlink(d / "gone", d / "broken");
  if (vireon::testing::fifos_in_folders()) {
    ASSERT_FALSE(vireon::testing::make_special_file(d / "fifo").empty());
  }

  const auto entries = list_folder(d);
  ASSERT_TRUE(entries.has_value());
  std::map<std::string, EntryKind> kinds;
  if (!vireon::testing::fifos_in_folders()) kinds["fifo"] = EntryKind::other;  // none can be made here
  for (const FolderEntry& e : *entries) kinds[e.name] = e.kind;
  const std::map<std::string, EntryKind> want = {
      {"f.txt", EntryKind::file},           {"sub", EntryKind::folder},
      {"to_file", EntryKind::link_to_file}, {"to_sub", EntryKind::link_to_folder},
      {"broken", EntryKind::other},         {"fifo", EntryKind::other},
  };
  EXPECT_EQ(kinds, want);
  EXPECT_FALSE(list_folder(d / "f.txt").has_value());
  EXPECT_FALSE(list_folder(d / "missing").has_value());

  FileHandle f = open_read_only(d / "f.txt", true);
  ASSERT_TRUE(f);
  char buf[8];
  EXPECT_EQ(read_some(f, buf, sizeof buf), 3);
  EXPECT_EQ(read_some(f, buf, sizeof buf), 0);
  EXPECT_TRUE(f.close());
  EXPECT_FALSE(f);
  EXPECT_TRUE(open_read_only(d / "to_file"));
  EXPECT_FALSE(open_read_only(d / "fifo"));  // never blocks waiting for a writer
  EXPECT_FALSE(open_read_only(d / "sub"));
  EXPECT_FALSE(open_read_only(d / "missing"));
}

TEST(ReadOnly, PrivateFolderAndCopyWithTimes) {
  FixtureHome h;
  std::string reason;
  const auto made = make_private_folder(h.root() / "t_XXXXXX", reason);
  ASSERT_TRUE(made.has_value()) << reason;
#ifndef _WIN32  // access lists there, which the mode bits do not show
  EXPECT_EQ(fs::status(*made).permissions(), fs::perms::owner_all);
#endif
  const auto second = make_private_folder(h.root() / "t_XXXXXX", reason);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*made, *second);
  EXPECT_FALSE(make_private_folder(h.root() / "missing" / "t_XXXXXX", reason).has_value());
  EXPECT_FALSE(reason.empty());

  const fs::path from = h.root() / "src.db";
  h.write(from, std::string(3 << 20, 'x'));  // more than one copy chunk
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(from, old_time);
  EXPECT_FALSE(copy_file_with_times(from, *made / "copy.db").has_value());
  EXPECT_EQ(fs::file_size(*made / "copy.db"), fs::file_size(from));
  // The source's time as stored (the file system may round what was set).
  EXPECT_EQ(fs::last_write_time(*made / "copy.db"), fs::last_write_time(from));
  EXPECT_LT(std::chrono::abs(fs::last_write_time(from) - old_time), std::chrono::seconds(2));
#ifndef _WIN32
  EXPECT_EQ(fs::status(*made / "copy.db").permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif

  const auto again = copy_file_with_times(from, *made / "copy.db");  // never replaces a file
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->at_source);
  EXPECT_EQ(again->step, "create");
  const auto missing = copy_file_with_times(h.root() / "none.db", *made / "n.db");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->at_source);
  EXPECT_EQ(missing->step, "open");
  const fs::path special = vireon::testing::make_special_file(h.root() / "fifo");
  ASSERT_FALSE(special.empty());
  const auto fifo = copy_file_with_times(special, *made / "f.db");
  ASSERT_TRUE(fifo.has_value());
  EXPECT_TRUE(fifo->not_regular);
  EXPECT_FALSE(fs::exists(*made / "f.db"));
}

}  // namespace
}  // namespace vireon::platform
