#pragma once
// The one shape of every database scanner: find the tool's database, copy it read-only, open the
// copy, run the source's queries with columns read by name, and handle a database error the way
// that source has chosen.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/db/db_copy.hpp"
#include "collect/job/job.hpp"

namespace vireon::collect {

// What a database error (not a database, no such table, corrupt page, ...) does to a scan. Copy
// failures and every other exception always fail the scan.
enum class DbErrors {
  fail,    // the error fails the scan: the run makes it the job's error entry
  report,  // the scan ends with the records read so far, a report line with the message and the
           // message as the scan's error (the run lists it among the job errors)
  meta,    // the scan ends with the records read so far and the message under "error" in its meta
};

// Where the database is: a fixed file, or the search of find_db under a folder.
struct DbPlace {
  fs::path path;
  bool search = false;
  std::vector<std::string> preferred;

  static DbPlace file(fs::path p) { return {std::move(p), false, {}}; }
  static DbPlace under(fs::path root, std::vector<std::string> preferred = {}) {
    return {std::move(root), true, std::move(preferred)};
  }
};

struct DbSource {
  DbPlace place;
  DbErrors errors = DbErrors::fail;
  // With DbErrors::report: the report line is this text followed by SQLite's message.
  std::string_view report_prefix;
};

// A statement whose result columns are read by their names (core::sql::Query); SQLite's errors
// come as DbError.
class DbQuery {
 public:
  DbQuery(sqlite3* db, std::string_view sql);

  bool step();
  // Whether the result has a column of that name.
  bool has(std::string_view column) const noexcept { return query_.has(column); }
  // The value of the named column in the current row (see Stmt::value); std::out_of_range for a
  // name the result does not have.
  Json operator[](std::string_view column) const;

 private:
  core::sql::Query query_;
};

// The open copy a source reads, and where the database was found.
struct DbOpen {
  sqlite3* db;
  const fs::path& path;
};

// Reads the open copy into `result`, whose meta is an object with DbErrors::meta and unset
// otherwise.
using DbReader = std::function<void(const DbOpen& db, ScanResult& result)>;

// A source without its database gives no records (and an empty meta object with DbErrors::meta).
ScanResult scan_db(const DbSource& source, const DbReader& read);

}  // namespace vireon::collect
