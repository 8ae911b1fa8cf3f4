#pragma once
// scan-cache.json: the store's entries as the file holds them, read by a small reader that only
// finds where each entry starts and ends, and written in chunks through a temporary file and one
// rename.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "collect/cache/scan_cache_codec.hpp"

namespace vireon::collect::scan_cache {

// Format version of the file: a file of another version counts as empty.
constexpr int FMT = 9;

namespace testing {
// Asked by a save before each step of an attempt (1 or 2): "create", "write" (before each chunk),
// "replace"; an error text makes that step fail with it.
using FaultHook = std::function<std::optional<std::string>(int attempt, const char* step)>;
}  // namespace testing

struct SourceEntry {
  std::string fp;
  std::int64_t saved_at = 0;
  RecsText recs;
  Block block;  // `recs` decoded, once asked for
};

struct VerdictEntry {
  std::string note;
  std::int64_t saved_at = 0;
  std::string fp;
};

struct StoredFile {
  std::int64_t m = 0, s = 0, n = 0;
  std::optional<std::string> ph;
  RecsText recs;
  std::optional<std::string> state;  // JSON text, verbatim
  Block block;                       // `recs` decoded, once asked for
};

// Every entry of the store, by key (sources and verdicts) or canonical path (files).
struct Entries {
  std::map<std::string, SourceEntry> sources;
  std::map<std::string, VerdictEntry> verdicts;
  std::map<std::string, StoredFile> files;
};

// Reads the file into `out` (left as it was unless it returns true). False when there is no usable
// file: missing, of another version, or broken; anything but a regular file of a sane size under
// the name is moved aside first. Entries whose records are not valid are left out.
bool read_entries(const fs::path& file, Entries& out);

// One attempt of a save: creates an "sc-" temporary file in `dir`, writes the entries and renames
// it over dir/scan-cache.json; nullopt on success, else the error. `fault` is asked before each
// step ("create", "write" before each chunk, "replace"), as testing::set_fault_hook describes.
std::optional<std::string> write_entries(const Entries& entries, const fs::path& dir,
                                         const testing::FaultHook& fault, int attempt);

}  // namespace vireon::collect::scan_cache
