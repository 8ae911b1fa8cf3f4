#pragma once
// The history: every record the builds have seen, kept in the program's own SQLite database
// (`history.sqlite` in the state folder), so that usage stays counted after a tool deletes its old
// logs. Each build folds its records in (writing only the sources that changed) and gets back the
// records of the sources it no longer found. The account limits a status line was handed are kept
// here too. The rules (what a source is, when it is replaced) are in README.md.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collect/scanners/scanners.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace vireon::history {

using core::Json;
using core::R;
namespace fs = std::filesystem;

inline constexpr const char* FILE_NAME = "history.sqlite";
// What the page shows beside usage kept from deleted logs.
inline constexpr const char* RETAINED_MARK = "已保留（源文件已删除）";

// The keep-history setting, process-wide (default on). Off: the history is neither written nor
// read, and builds count only what the tools' files hold now.
void set_enabled(bool on) noexcept;
bool enabled() noexcept;

// What a fold hands back to the build.
struct Folded {
  // The records of the sources the run no longer found, as they were last seen.
  std::vector<R> retained;
  // The payload's `history`: {"enabled", "records", "sources", "retained": [{"agent", "records",
  // "sessions", "tokens"}], "mark"} and "error" when the database could not be used.
  Json member;
};

// One history database. Every call takes the store's lock (one writer per process; SQLite's lock
// with a wait keeps writers of other processes apart). No call throws: a database that cannot be
// used is reported in the log and in `Folded::member["error"]`, and the build goes on without it.
class Store {
 public:
  explicit Store(fs::path file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Folds the run's records in and gives the records kept for sources that are gone.
  Folded fold(const std::vector<R>& run, double now);
  // The limits a status line received, saved per agent and window (the newest report wins).
  void record_limits(const std::vector<collect::RateLimit>& limits);
  std::vector<collect::RateLimit> limits();
  // Removes the database and its side files; the next fold starts an empty one. False when a
  // file could not be removed.
  bool clear();
  const fs::path& file() const noexcept { return file_; }

 private:
  struct Impl;
  bool open_locked();
  fs::path file_;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

// The store of the state folder (worked out afresh on every call), made on first use.
Store& default_store();

// default_store().fold, or nothing and {"enabled": false} while the setting is off.
Folded fold_build(const std::vector<R>& run, double now);

}  // namespace vireon::history
