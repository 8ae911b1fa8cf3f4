#pragma once
// The one SQLite toolkit: connections opened read-only on another tool's database (or on a private
// copy of it), a writable one for the program's own database, prepared statements with their
// columns found by name, and errors that keep SQLite's result code. Nothing else includes
// <sqlite3.h> above the platform layer except the helpers that hand a connection to this one.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vireon::core::sql {

// An error SQLite reported, with its (extended where known) result code and its message, which is
// repaired to UTF-8 because it may quote names read from the file itself.
class Error : public std::runtime_error {
 public:
  Error(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// SQLite's result codes the callers test for.
inline constexpr int OK = 0;
inline constexpr int ROW = 100;
inline constexpr int DONE = 101;

// The column types of a value.
enum class Type { integer, real, text, blob, null };

struct Closer {
  void operator()(sqlite3* db) const noexcept;
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// `file:` URI of a path: every byte but letters, digits and `/-_.~` percent-encoded, a Windows
// drive as the first segment (`file:/C:/...`), then `?<query>`.
std::string file_uri(const std::filesystem::path& path, std::string_view query);

// How a database of another tool is opened: read-only in place (`mode=ro`), or read-only and
// taken as unchanging (`mode=ro&immutable=1`: no locks, no write-ahead log read; for a file
// nobody writes while it is read).
enum class ReadOnly { in_place, immutable };

// The result code and the connection (which may hold SQLite's message; null when SQLite could not
// allocate one) are both handed back, since callers tell "not a database" from "could not be read
// now" by the code.
struct Opened {
  Connection db;
  int code = OK;
};
// Opens `path` read-only through its URI; never creates a file.
Opened open_read_only(const std::filesystem::path& path, ReadOnly how);
// The same for a URI the caller made (`file:...?mode=ro`).
Opened open_read_only_uri(const std::string& uri);
// Opens a private copy read-write (SQLite may replay its write-ahead log), without creating it.
Opened open_existing(const std::filesystem::path& path);
// Opens or creates the program's own database for writing.
Opened open_writer(const std::filesystem::path& path);

// The connection's message for `code` (SQLite's text for the code when there is no connection).
std::string message(sqlite3* db, int code);
int extended_code(sqlite3* db) noexcept;
void busy_timeout(sqlite3* db, int ms) noexcept;
// Runs statements that return no rows; throws Error.
void exec(sqlite3* db, std::string_view sql);

// A prepared statement. `step` and the constructor throw Error; `try_prepare` and `step_code` hand
// back SQLite's codes instead, for callers that decide per code.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  static std::optional<Statement> try_prepare(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool step();      // true while a row is there
  int step_code();  // ROW, DONE or an error code
  void reset() noexcept;

  int columns() const noexcept;
  std::string column_name(int i) const;
  // The index of the first (or, with `last`, the last) column of that name; names compared as
  // they are.
  std::optional<int> index(std::string_view name, bool last = false) const;

  Type type(int i) const noexcept;
  std::int64_t integer(int i) const noexcept;
  double real(int i) const noexcept;
  // Text (or blob) bytes as they are, valid until the next step; empty for NULL.
  std::string_view text(int i) const noexcept;
  std::string_view blob(int i) const noexcept;

  void bind(int i, std::int64_t v);
  void bind(int i, double v);
  void bind(int i, std::string_view v);
  void bind_null(int i);

  sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) noexcept : db_(db), stmt_(st) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement whose result columns are read by their names (found once, when it is prepared).
class Query {
 public:
  Query(sqlite3* db, std::string_view sql);
  bool step() { return stmt_.step(); }
  bool has(std::string_view column) const noexcept { return index(column).has_value(); }
  std::optional<int> index(std::string_view column) const noexcept;
  // std::out_of_range for a name the result does not have.
  int at(std::string_view column) const;
  const Statement& statement() const noexcept { return stmt_; }

 private:
  Statement stmt_;
  std::vector<std::string> names_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when destroyed without `commit`.
class Transaction {
 public:
  explicit Transaction(sqlite3* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace vireon::core::sql
