// The exchange through a folder: this machine's file written once per change, the others read one
// per device, links and strangers left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sync/device_file.hpp"
#include "sync/exchange.hpp"
#include "sync/identity.hpp"
#include "tests/support/fixture_home.hpp"

namespace {

namespace fs = std::filesystem;
using vireon::core::R;
using namespace vireon::sync;

// The records differ in their key alone (k0, k1, ...), so a changed n or inp is what makes two
// sets unequal.
std::vector<R> records(int n, std::int64_t inp) {
  std::vector<R> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)].agent = "codex";
    out[static_cast<std::size_t>(i)].key = "k" + std::to_string(i);
    out[static_cast<std::size_t>(i)].inp = inp;
  }
  return out;
}

// Binary mode keeps line ends as they are on Windows. A file that cannot be opened reads as an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file name and the id inside are independent, which lets a test store a second copy or a
// misnamed file. The stream is a temporary, so the file is complete and closed when this returns.
// The folder must exist.
void put(const fs::path& path, const std::string& id, const std::string& name, const std::string& at, int n) {
  DeviceHeader h;
  h.device_id = id;
  h.device_name = name;
  h.written_at = at;
  std::ofstream(path, std::ios::binary) << encode_device_file(h, records(n, 1));
}

// Two copies of one peer, a file with this machine's id, a text file and a link share the folder;
// one peer may come out. Later runs change the time, the records and the name in turn to see which
// of them cause a write.
TEST(Exchange, WritesOwnFileOncePerChangeAndReadsOnePerDevice) {
  vireon::testing::FixtureHome home;
  const fs::path folder = home.root() / "sync";
  fs::create_directories(folder);
  const std::string me = "aaaaaaaaaaaaaaaa", other = "bbbbbbbbbbbbbbbb";
  put(folder / (other + ".vireon"), other, "old name", "2025-03-01T10:00:00+08:00", 2);
  put(folder / (other + " (1).vireon"), other, "new name", "2025-03-02T10:00:00+08:00", 3);
  put(folder / "stray.vireon", me, "me elsewhere", "2025-03-03T10:00:00+08:00", 9);  // own id: skipped
  std::ofstream(folder / "notes.txt") << "not a device file";
  // A link is never followed (Windows test systems often cannot make one).
  std::error_code link_error;
  // The error_code form does not throw, so where links cannot be made the test goes on and expects
  // no note for one.
  fs::create_symlink(folder / (other + ".vireon"), folder / "link.vireon", link_error);
  const bool linked = !link_error;

  Exchanger ex;
  ExchangeResult r = ex.run(folder, me, "laptop", records(4, 5), 1740823200);
  ASSERT_EQ(r.peers.size(), 1u);
  EXPECT_EQ(r.peers[0].id, other);
  EXPECT_EQ(r.peers[0].name, "new name");  // the newest copy wins
  EXPECT_EQ(r.peers[0].records.size(), 3u);
  EXPECT_EQ(r.notes.count("link.vireon"), linked ? 1u : 0u);
  // The total shows that the older copy, the stray file with the own id and the text file are
  // passed over without a note.
  EXPECT_EQ(r.notes.size(), linked ? 1u : 0u);
  ASSERT_TRUE(r.written_at);
  const fs::path mine = folder / (me + ".vireon");
  // Kept to show below that an unchanged run does not touch the file.
  const auto first = fs::last_write_time(mine);
  const DecodeResult back = decode_device_file(slurp(mine));
  EXPECT_EQ(back.device.records, records(4, 5));

  // The same records at a later build: the file stays as it was, with its time.
  const ExchangeResult again = ex.run(folder, me, "laptop", records(4, 5), 1740823500);
  // The build is 300 seconds later, yet the time reported is still that of the first write.
  EXPECT_EQ(again.written_at, r.written_at);
  EXPECT_EQ(fs::last_write_time(mine), first);
  // New records or a new name: written again.
  EXPECT_NE(ex.run(folder, me, "laptop", records(5, 5), 1740823800).written_at, r.written_at);
  EXPECT_EQ(decode_device_file(slurp(mine)).device.records.size(), 5u);
  EXPECT_EQ(decode_device_file(slurp(mine)).device.header.device_name, "laptop");
  // 1740824100 is 10:15 UTC, which is written as 18:15 at +08:00. The records equal those of the
  // run before, so the new name alone causes this write.
  EXPECT_EQ(ex.run(folder, me, "desk", records(5, 5), 1740824100).written_at, "2025-03-01T18:15:00+08:00");
  EXPECT_EQ(decode_device_file(slurp(mine)).device.header.device_name, "desk");
}

// A folder that is absent, such as a drive not mounted, must not be created, or the file would
// land in a place no other device reads. The run reports this by a note and an unset written_at
// instead of throwing.
TEST(Exchange, AMissingFolderIsNotedAndNeverMade) {
  vireon::testing::FixtureHome home;
  const fs::path folder = home.root() / "not-mounted";
  Exchanger ex;
  const ExchangeResult r = ex.run(folder, "aaaaaaaaaaaaaaaa", "x", records(1, 1), 0);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(r.notes.count(""), 1u);
  EXPECT_FALSE(r.written_at);
}

TEST(Identity, DeviceIdIsMadeOnceAndABrokenOneReplaced) {
  vireon::testing::FixtureHome home;
  const fs::path state = home.root() / "state";
  const std::string id = device_id(state);
  EXPECT_TRUE(valid_device_id(id)) << id;
  // The second call has to find the stored id; a new one would make this machine look like another
  // device.
  EXPECT_EQ(device_id(state), id);
  // The id becomes part of a file name in the shared folder, so text with path separators must not
  // be accepted. The broken file is kept under another name while a fresh id takes its place.
  std::ofstream(state / DEVICE_ID_FILE, std::ios::trunc) << "../../etc";
  const std::string fresh = device_id(state);
  EXPECT_TRUE(valid_device_id(fresh));
  EXPECT_TRUE(fs::exists(state / "device-id.bad"));

  // Tab and line feed are removed without leaving a space, and the outer blanks are trimmed.
  EXPECT_EQ(device_name("  desk\tone\n "), "deskone");
  EXPECT_EQ(device_name(std::string(100, 'x')), std::string(64, 'x'));
  EXPECT_FALSE(device_name("").empty());  // the host name, or a stand-in
}

}  // namespace
