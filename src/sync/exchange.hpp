#pragma once
// One build's exchange through the sync folder: this machine's device file written, the other
// machines' files read.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace vireon::sync {

// The most a device file may hold to be read, the most all of them may hold together (what one
// build holds in memory at once), and how many device files one build reads.
constexpr std::uint64_t MAX_DEVICE_FILE_BYTES = std::uint64_t{512} << 20;
constexpr std::uint64_t MAX_DEVICE_BYTES = std::uint64_t{2} << 30;
constexpr std::size_t MAX_DEVICE_FILES = 64;

// Another machine's records, from the newest of its files in the folder.
struct Peer {
  std::string id;
  std::string name;
  std::string written_at;
  std::string file;  // the file's name in the folder
  std::vector<core::R> records;
};

struct ExchangeResult {
  std::vector<Peer> peers;  // by device id
  // File name (or "" for the folder itself) -> why it was not read or written.
  std::map<std::string, std::string> notes;
  // When this machine's file was last written, this build or before; nullopt while it has none.
  std::optional<std::string> written_at;
};

// Writes and reads one sync folder for one machine. It remembers what it wrote last, so a build
// whose records are unchanged leaves the file (and the sync tool) alone.
class Exchanger {
 public:
  // `folder` empty: nothing is written or read.
  ExchangeResult run(const std::filesystem::path& folder, const std::string& device_id,
                     const std::string& device_name, const std::vector<core::R>& records, double now);

 private:
  std::filesystem::path last_path_;
  std::uint64_t last_hash_ = 0;
  std::uint64_t last_size_ = 0;
  std::int64_t last_modified_ = 0;
  std::string last_name_;
  std::string last_written_;
};

// The other machines' files in `folder` (never `own_id`'s, never links, never more than the
// bounds: files past them are noted), one per device: a copy the sync tool made counts once, the newest
// written wins.
ExchangeResult read_peers(const std::filesystem::path& folder, const std::string& own_id);

}  // namespace vireon::sync
