#pragma once
// Reading other tools' SQLite databases without touching them: a private copy in a temporary
// folder, a locator for databases whose name or place varies, and small statement helpers that
// hand column values over as JSON values (integer, real, text or null) so the count rule and the
// date rule apply to each value by its type.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/job/job.hpp"
#include "core/sqlite.hpp"

namespace vireon::collect {

// An error reported by SQLite (not a database, no such table, corrupt page, ...). Copy failures
// are plain std::runtime_error, so callers can tell the two apart.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
  // SQLite's result code (0 when not known).
  int code() const noexcept { return code_; }
  // True for a database that is there but could not be read this time: a lock held past the
  // wait, no descriptor or memory left, no permission, an I/O error. Such an error fails the scan
  // whatever the source's convention; "not a database", a missing table and a damaged page do not.
  bool read_failure() const noexcept;

 private:
  int code_;
};

// The name of the private copies' folders: "v3_<pid>-XXXXXX" (core::owned_temp_name), so that a
// start after a crash can remove those of dead processes.
inline constexpr std::string_view TEMP_PREFIX = "v3_";

// A fresh folder "v3_<pid>-XXXXXX" in the system temporary folder, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();  // throws std::runtime_error when the folder cannot be made
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

using Connection = core::sql::Connection;

// The open copy of a database. Members are destroyed in reverse order: the connection is closed
// before the folder holding the copy is removed.
struct RoCopy {
  TempDir dir;
  Connection db;
};

// Copies `db_path` and, when present, its "-wal" and "-shm" files (contents and file times) into a
// new temporary folder and opens the copy there. The tool's own files are only ever opened for
// reading. Throws std::runtime_error when copying fails and DbError when the copy cannot be opened;
// the temporary folder is removed in both cases.
RoCopy open_ro(const fs::path& db_path);

// Locates a database under `root`: the root itself when it is a file; otherwise the first file
// named exactly like one of `preferred` (in that order), else the largest *.db / *.sqlite /
// *.sqlite3 file (ties: greatest path). Folders named cache, gpucache, logs, node_modules and
// backups (any case) are skipped, and nothing deeper than four folders below the root is read.
std::optional<fs::path> find_db(const fs::path& root, const std::vector<std::string>& preferred = {});

// A prepared statement (core::sql::Statement). Every call that SQLite fails throws DbError with
// SQLite's message.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);

  bool step();  // true while a row is available
  int columns() const noexcept;
  std::string column_name(int i) const;
  // Integer -> integer, real -> real, text and blob -> text (undecodable bytes replaced), NULL -> null.
  Json value(int i) const;

 private:
  core::sql::Statement stmt_;
};

// A column value of the current row as Stmt::value gives it.
Json column_value(const core::sql::Statement& st, int i);

// Runs `f` (a call into core::sql), giving its SQLite errors as DbError.
template <typename F>
decltype(auto) as_db_error(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const core::sql::Error& e) {
    throw DbError(e.what(), e.code());
  }
}

// The text of a column value: integers in decimal digits, reals in their shortest round-trip form
// with a decimal point (1.0, 16.9), texts as they are, null as an empty text.
std::string value_text(const Json& v);

// A decimal number: integers and reals as they are, a text holding a number (blanks around it
// allowed) as that number; anything else, and non-finite results, nullopt.
std::optional<double> decimal_value(const Json& v);

// A path as UTF-8 text for scan meta and messages (undecodable bytes replaced).
std::string path_text(const fs::path& p);

// Runs a query of two columns (group, count) and gives the object group text -> count in the
// order of the result. A NULL group is written "NULL"; groups whose texts coincide are added up.
ScanMeta group_counts(sqlite3* db, std::string_view sql);

// Runs `read`; when SQLite reports an error, its message goes under "error" in `meta` and whatever
// `read` had already produced stays. A read failure (DbError::read_failure), copy failures and
// other exceptions pass through.
template <typename Read>
void db_error_to_meta(ScanMeta& meta, Read&& read) {
  try {
    std::forward<Read>(read)();
  } catch (const DbError& e) {
    if (e.read_failure()) throw;
    meta["error"] = e.what();
  }
}

}  // namespace vireon::collect
