#pragma once
// What a scanner hands back and how a run names it, the base folders every scanner starts from, the
// skip notes sources leave for the dashboard, and the scan cache counters.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"

namespace vireon::collect {

namespace fs = std::filesystem;
// The vocabulary every scanner speaks comes from core.
using core::add_sat;
using core::count_rule;
using core::Counts;
using core::dedupe_by_key;
using core::Json;
using core::make_r;
using core::model_rule;
using core::R;
using core::rec_obj;
using core::rec_tuple;
using core::RecordTuple;
using core::to_date;
using core::tuple_from_json;
using core::tuple_to_json;

// Scan meta: small ordered map of facts only the console report shows.
using ScanMeta = Json;  // a JSON object, members in insertion order

struct ScanResult {
  std::vector<R> records;
  std::optional<ScanMeta> meta;  // set for scanners that return a pair
  // Lines for the console report, printed before the job's own line there; nothing else shows
  // them. Scanners never write to standard output themselves.
  std::vector<std::string> report = {};
  // A failure the scan survived (the records read before it stay): the run lists it among the job
  // errors like a scan that threw.
  std::optional<std::string> error = {};
};

using Scanner = std::function<ScanResult()>;

struct Job {
  std::string name;  // display name
  Scanner scan;
};

// Base folders (below, a LinuxHomeScope changes them for its thread): HOME is $HOME (else the account's home
// folder); APPDATA is $APPDATA, else HOME/AppData/Roaming. The environment is read on every call, so a
// process that switches HOME (the tests do, between fixture homes) sees the new folders at once.
fs::path HOME();
fs::path APPDATA();
// The XDG base folders: $XDG_CONFIG_HOME and $XDG_DATA_HOME when set to an absolute path, else
// HOME/.config and HOME/.local/share.
fs::path XDG_CONFIG();
fs::path XDG_DATA();
// Codex's folder: $CODEX_HOME when set and not empty, else HOME/.codex.
fs::path CODEX_HOME();
// Claude Code's configuration folders, each read: every entry of the comma-separated
// $CLAUDE_CONFIG_DIR, then XDG_CONFIG()/claude, then HOME/.claude; a folder named twice is listed
// once (compared as written, after the separators are made the platform's).
std::vector<fs::path> CLAUDE_ROOTS();

// A Linux account's home read from this machine (a WSL distribution's, seen from Windows): while a
// scope lives on a thread, that thread's base folders are the ones of a Linux account with `home`
// as its home folder (HOME/.config, HOME/.local/share, HOME/.codex, HOME/.config/claude and
// HOME/.claude; the variables of this machine describe its own account and are not read), and
// every skip note it writes or reads is kept under its key followed by `note_suffix`, so the notes
// of the same tool on two homes never overwrite each other. Scopes nest; the innermost counts.
class LinuxHomeScope {
 public:
  LinuxHomeScope(fs::path home, std::string note_suffix);
  ~LinuxHomeScope();
  LinuxHomeScope(const LinuxHomeScope&) = delete;
  LinuxHomeScope& operator=(const LinuxHomeScope&) = delete;
  const fs::path& home() const { return home_; }
  const std::string& note_suffix() const { return note_suffix_; }

 private:
  fs::path home_;
  std::string note_suffix_;
  const LinuxHomeScope* outer_;
};
// The calling thread's innermost scope, or null.
const LinuxHomeScope* linux_home();
// `key` as the calling thread's notes keep it: with its scope's suffix (once), else as it is.
std::string scoped_key(const std::string& key);

// Source key -> Chinese reason, safe under concurrent writers.
namespace skip_notes {
void set(const std::string& source_key, std::string reason);
void erase(const std::string& source_key);
std::map<std::string, std::string> snapshot();
std::optional<std::string> get(const std::string& source_key);
// Removes every note whose key contains `part` (the notes of homes no longer read).
void erase_containing(std::string_view part);
}  // namespace skip_notes

// Source-level answers (hit, miss, verdict), then per-file ones: files answered from their stored
// entry and files parsed.
struct CacheStatsCopy {
  std::int64_t hit = 0, miss = 0, verdict = 0;
  std::int64_t file_hit = 0, file_miss = 0;
};
struct CacheStats {
  std::atomic<std::int64_t> hit{0}, miss{0}, verdict{0};
  std::atomic<std::int64_t> file_hit{0}, file_miss{0};
  CacheStatsCopy copy() const {
    return {hit.load(), miss.load(), verdict.load(), file_hit.load(), file_miss.load()};
  }
};
CacheStats& CACHE_STATS();

}  // namespace vireon::collect
