#pragma once
// The scan cache store: what earlier scans found, kept in memory for the life of the process and
// written to scan-cache.json after every build, so that a rebuild, also after a restart, parses only
// what changed. Three kinds of entry: a source's complete records (valid while the fingerprint of
// its file set holds), a source's empty-result verdict (same), and one file's parsed records (valid
// while its modification time and size hold; callers compare those themselves).
//
// Every operation loads the store on first use. One lock guards the store; no operation calls back
// into its caller while holding it, and what `get_*` hand out are copies, except the shared
// read-only blocks of `get_file_block`.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collect/cache/scan_cache_file.hpp"
#include "collect/job/job.hpp"

namespace vireon::collect::scan_cache {

// FMT (the file's format version), FIELDS (values per stored record) and Block come with the
// file's and the codec's headers.

// False only after set_enabled(false): then nothing is cached and scanners parse every file.
bool available();
// Turns the store off (or on again) for this process. For cache-less comparison runs (tests and
// the bench); the program never turns it off.
void set_enabled(bool on);

// The cache folder (core::cache_dir(): LOCALAPPDATA/Vireon, else XDG_CACHE_HOME/vireon or
// ~/.cache/vireon), created when missing and resolved to its real path; memoised on first call.
fs::path cache_dir();
// cache_dir() / "scan-cache.json".
fs::path cache_file();

// One examined file: canonical path, modification time in nanoseconds, size in bytes; (the path as
// given, -1, -1) for a file that could not be examined.
struct Triple {
  std::string path;
  std::int64_t mtime_ns = -1;
  std::int64_t size = -1;
  bool operator==(const Triple&) const = default;
};

// Lower-case hex SHA-1 over the sorted triples, one "path\x1fmtime\x1fsize\n" line each.
// Independent of the order given; duplicates count twice.
std::string fingerprint(std::vector<Triple> triples);
// The canonical path of a path text (links resolved, absolute); the text as given when it cannot
// be resolved. Memoised for the life of the process: each distinct text is resolved once.
std::string canonical(const std::string& path);
// One triple per path, in order (links followed, paths made canonical).
std::vector<Triple> file_entries(const std::vector<std::string>& paths);

// Source records: nullopt when the key has none or they were stored under another fingerprint.
std::optional<std::vector<RecordTuple>> get_records(const std::string& key, const std::string& fp);
// Stores the key's records (replacing any) and removes its verdict.
void put_records(const std::string& key, const std::string& fp, const std::vector<RecordTuple>& recs);
// The same for records as a scanner gives them (their notes are not stored), without a tuple copy.
void put_scan_records(const std::string& key, const std::string& fp, const std::vector<R>& recs);
// The key's records as a scanner gives them (the model rule applied, notes empty), decoded straight
// into records without tuples first; nullopt as for get_records.
std::optional<std::vector<R>> get_scan_records(const std::string& key, const std::string& fp);
// The key's records of its last complete scan, whatever fingerprint they were stored under: what a
// failed scan of the source shows in their place. nullopt when the key has none.
std::optional<std::vector<R>> get_last_scan_records(const std::string& key);
// Stores the key's verdict (replacing any) and removes its records.
void remember_verdict(const std::string& key, const std::string& note, const std::string& fp);
// The verdict's note: nullopt when the key has none or it was stored under another fingerprint.
std::optional<std::string> get_verdict(const std::string& key, const std::string& fp);
// Removes the key's records and verdict.
void forget(const std::string& key);

// A file entry as stored: "m" and "s" as observed before the parse, "n" (records consumed from a
// log when `ph` is set, else the record count), `ph` the hex SHA-256 of the first `s` bytes, the
// records, and `state`: JSON text a resuming parser keeps to carry on exactly where it stopped,
// stored and given back verbatim (member "st" of the file; absent when nullopt).
struct FileEntry {
  std::int64_t m = 0;
  std::int64_t s = 0;
  std::int64_t n = 0;
  std::optional<std::string> ph;
  std::vector<RecordTuple> recs;
  std::optional<std::string> state;
};

// A copy of the entry of this canonical path, or nullopt.
std::optional<FileEntry> get_file(const std::string& canonical_path);
// Stores or replaces the entry. `state`, when given, must be one JSON value as text; an entry whose
// path or texts are not valid UTF-8, or whose state is not JSON, is not stored (the old one goes).
void put_file(const std::string& canonical_path, std::int64_t m, std::int64_t s, std::int64_t n,
              const std::vector<RecordTuple>& recs, const std::optional<std::string>& ph,
              const std::optional<std::string>& state = std::nullopt);
void drop_file(const std::string& canonical_path);

// The records of the entry of this path as a scanner gives them (the model rule applied, notes
// empty) when the entry was stored for modification time `m` and size `s`; null otherwise. Decoded
// on the first ask and kept with the entry, so every later hit hands out the same block.
Block get_file_block(const std::string& canonical_path, std::int64_t m, std::int64_t s);
// Stores the entry (`n` the record count) with `block` as its decoded records, so the next hit
// shares it; `ph` and `state` as for put_file. An entry put_file would refuse is not stored.
void put_file_block(const std::string& canonical_path, std::int64_t m, std::int64_t s, Block block,
                    const std::optional<std::string>& ph = std::nullopt,
                    const std::optional<std::string>& state = std::nullopt);

// Loads the store now if this process has not yet (the service calls it at start, so the first
// build does not wait on the file).
void load();

// Writes the whole store to scan-cache.json through an "sc-" temporary file and one atomic rename,
// retrying once. True when the file holds the store (also when nothing changed since the last
// successful save, which then writes nothing); false after the retry failed too.
bool save();
// Text of the most recent save failure; nullopt after a successful save.
std::optional<std::string> LAST_ERROR();

struct Stats {
  std::size_t sources = 0, verdicts = 0, files = 0;
  std::size_t records = 0;  // over the source entries only
  std::uint64_t bytes = 0;  // size of the cache file on disk, 0 when it does not exist
  std::string path;
};
Stats stats();

namespace testing {
// Drops the in-memory store and the memoised folder, as a restart would: the next use reads the
// folder from the environment and the file from disk again.
void restart();
// Called by save before each step of an attempt (FaultHook: "create", "write" before each chunk,
// "replace"). A hook that returns an error text makes that step fail with it; one that ends the
// process shows what a kill at that moment leaves behind.
void set_fault_hook(FaultHook hook);
}  // namespace testing

}  // namespace vireon::collect::scan_cache
