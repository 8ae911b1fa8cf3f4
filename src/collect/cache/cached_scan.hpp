#pragma once
// Scanning through the scan cache at two levels. Per source (`cached_scan`): the source's files are
// listed and fingerprinted, and an unchanged fingerprint answers with the stored records or the
// stored empty-result verdict without running the scanner. Per file (`file_cached`): a scanner that
// parses file by file reuses the stored records of every file whose time and size are unchanged.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collect/cache/scan_cache.hpp"
#include "collect/job/hand_sources.hpp"
#include "collect/job/job.hpp"

namespace vireon::collect {

// What a source's listing function returns. Hand-written sources fill `json` only.
struct Listing {
  std::vector<std::string> json;               // log and JSON files
  std::vector<std::string> db;                 // database files (with their -wal and -shm companions)
  bool limited = false;                        // the listing hit a limit: never answered from stored records
  std::vector<std::string> flattened() const;  // json, then db
};
using ListingFn = std::function<Listing()>;
// A scanner that is handed the listing made for the fingerprint, so its folders are walked once.
using ListingScanner = std::function<ScanResult(const Listing&)>;

// The source `key` answered from the store when its listing's fingerprint is unchanged, else
// scanned and stored. Counts CACHE_STATS, keeps the key's skip note in step with the answer.
// Cached answers always carry a meta. A listing that fails with a ReadFailure, and a scanner that
// throws, give the failure as the result's error together with the records of the key's last
// complete scan (any fingerprint; none when there is none), noted as stale under the key, and
// leave the store as it was; another failing listing counts as an empty one.
ScanResult cached_scan(const std::string& key, const ListingFn& list, const ListingScanner& scan);
ScanResult cached_scan(const std::string& key, const ListingFn& list, const Scanner& scan);

// The canonical path of a path text (links resolved, absolute, case-folded where the platform folds
// case); the path as given when it cannot be resolved. Memoised for the life of the process.
std::string real_path(const std::string& path);

// Parses each file with `parser`, or takes its stored records when its time and size are those of
// its file entry; the records stand in file-list order. Files that cannot be examined are skipped.
// A file whose parse fails (a ReadFailure included) gets no entry.
// Files are parsed on several threads at once, so `parser` must be safe to call concurrently; a
// parser failure fails the call (entries of files parsed before it stay stored).
using FileParser = std::function<std::vector<RecordTuple>(const fs::path&)>;
std::vector<R> file_cached(const std::vector<fs::path>& files, const FileParser& parser);

// The same per file, without the copy: one block per file in list order (null for a file that
// could not be examined). An unchanged file hands out the very block stored for it, so a rebuild
// with nothing changed gives the same pointers as the one before.
using Block = scan_cache::Block;
std::vector<Block> file_blocks(const std::vector<fs::path>& files, const FileParser& parser);

// What a resumable parse of one file gives: its tuples, the hash of the file's first `size` bytes
// when all were read (without one the entry is never resumed), and the state a later parse carries
// on from (one JSON value as text).
struct FileParse {
  std::vector<RecordTuple> recs;
  std::optional<std::string> ph;
  std::optional<std::string> state;
};
// Parses a file of `size` bytes (0 when nothing will be stored: no prefix hash is needed) from its start, or,
// when `grown` is given (the stored entry of a file that is now at least as large as then, with its hash and
// state), from where that parse stopped: the parser checks the stored prefix and parses whole when it
// changed.
using ResumableParser =
    std::function<FileParse(const fs::path& file, std::int64_t size, const scan_cache::FileEntry* grown)>;
// file_blocks for such a parser. An entry is stored only when the file's time and size after the
// parse are those it had before, so a file written meanwhile is parsed again next time.
std::vector<Block> file_blocks(const std::vector<fs::path>& files, const ResumableParser& parser);

// What a source makes of its files' blocks (de-duplication across files): a pure function of the
// blocks in order. `combine_blocks` runs it, or hands out the result of its last run under `key` in
// this process when that was made of the very same blocks (an unchanged file keeps its block, a
// changed one gets a new one), so an unchanged source costs no per-record work.
using Combine = std::function<std::vector<R>(const std::vector<Block>&)>;
// The records of the blocks in order, copied into one list.
std::vector<R> concat_blocks(const std::vector<Block>& blocks);
Block combine_blocks(const std::string& key, std::vector<Block> blocks, const Combine& combine);

// Which files a root contributes, by lower-cased name ending.
enum class RootKind { jsonl, db, both };
struct HandRoot {
  std::string templ;  // "~AppData/..." or "~/...": see expand_root
  RootKind kind;
};

// Folder names (compared lower-cased) that no listing of the collection enters.
inline constexpr std::array<std::string_view, 7> SKIP_DIRS = {
    "cache", "gpucache", "node_modules", "backups", "tmp", "blob_storage", "serviceworker"};
bool is_skip_dir(std::string_view folder_name);

// The most files one root contributes to a hand-written source's listing.
constexpr std::size_t MAX_REG_FILES = 5000;
// The cut in force: MAX_REG_FILES unless set_file_cut changed it.
std::size_t file_cut();
// Sets the cut of the hand-written listings (MAX_REG_FILES restores it). For tests, which put a
// root past it with a few files; the program never changes it.
void set_file_cut(std::size_t files);

// "~AppData" becomes the roaming application folder, every other "~" the home folder.
fs::path expand_root(std::string_view templ);

// The shared walk: files under `root` depth-first (a folder's own files, then each subfolder's
// tree in turn, in listing order), never entering SKIP_DIRS or links to folders. A file is taken
// when `accept` says so of its lower-cased name; with `seen`, a file whose canonical path is
// already in it is passed over (and taken files are added). Stops once `max_files` files are taken
// and one more would be: then returns true (the listing was cut).
struct SeenPaths;
bool walk_listing(const fs::path& root, const std::function<bool(std::string_view lower_name)>& accept,
                  std::size_t max_files, std::vector<std::string>& out, SeenPaths* seen = nullptr);
struct SeenPaths {
  // True when the canonical path of `path` was not seen before (and remembers it).
  bool insert(const std::string& path);
  std::vector<std::string> canonical;  // insertion order
 private:
  std::unordered_set<std::string> set_;
};

// The listing of hand-written roots: each root in order, a file root listed whatever its
// extension, a folder root walked for its kind's files up to file_cut() (past that `limited`).
// Databases bring their existing -wal and -shm files along, which the scanner reads with them.
Listing hand_files(const std::vector<HandRoot>& roots);

// The listing of a hand-written source's places (HAND_SOURCES): a file place listed whatever its
// name, a log folder walked for its ending, a database folder for log and database files, each
// up to file_cut() (past that `limited`); databases bring their -wal and -shm files along.
Listing place_files(const std::vector<Place>& places);

// `scan` behind cached_scan with the places of the name's HAND_SOURCES row as listing; `scan`
// itself when the name has no row or the store is not available.
Scanner cached_hand(const std::string& name, Scanner scan);

}  // namespace vireon::collect
