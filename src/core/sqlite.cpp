/*
 * Wraps SQLite's C calls in owning types and turns result codes into exceptions or plain return
 * values. The open functions share one helper and hand back both connection and code, so the
 * caller checks the code before preparing anything. A statement keeps the raw connection pointer
 * it was given and reads error texts from it, so the connection must outlive its statements and
 * transactions. The usual order is open, prepare, bind, step, read columns, then reset for another
 * round. Text and blob views point into the statement's current row and must be copied to outlast
 * it.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace vireon::core::sql {

// The header repeats these codes so that its users need not include sqlite3.h; a mismatch stops
// the build.
static_assert(OK == SQLITE_OK && ROW == SQLITE_ROW && DONE == SQLITE_DONE);

namespace {

// Must run straight after the failing call, because another call on the same connection can
// replace its message.
Error error_of(sqlite3* db, int code) {
  return Error(message(db, code), code);
}

Opened open_with(const std::string& name, int flags) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops the connection's own lock, so two threads must not use one connection at the
  // same time.
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually returns a handle even when opening fails; wrapping it regardless of rc gets it
  // closed and keeps its message readable.
  return Opened{Connection(raw), rc};
}

}  // namespace

// The v2 close waits for statements that are still unfinalized instead of failing with busy.
void Closer::operator()(sqlite3* db) const noexcept {
  sqlite3_close_v2(db);
}

// Encoding `?`, `#` and `%` keeps them from being read as URI syntax: `/tmp/a b?.db` with
// `mode=ro` gives `file:/tmp/a%20b%3F.db?mode=ro`. The query is appended as it is, so the caller
// must pass it already encoded.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file:";
  const std::u8string text = path.generic_u8string();
  if (path.has_root_name()) out += '/';
  for (const char8_t c8 : text) {
    const auto c = static_cast<unsigned char>(c8);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  out += '?';
  out += query;
  return out;
}

Opened open_read_only(const std::filesystem::path& path, ReadOnly how) {
  return open_read_only_uri(file_uri(path, how == ReadOnly::immutable ? "mode=ro&immutable=1" : "mode=ro"));
}

Opened open_read_only_uri(const std::string& uri) {
  return open_with(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

Opened open_existing(const std::filesystem::path& path) {
  // Without the CREATE flag a missing file yields an error code, not a new empty database.
  return open_with(core::path_text(path), SQLITE_OPEN_READWRITE);
}

Opened open_writer(const std::filesystem::path& path) {
  return open_with(core::path_text(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

std::string message(sqlite3* db, int code) {
  // With a connection, `code` is ignored and the text describes that connection's latest failure.
  const char* m = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  std::string_view text = m != nullptr ? std::string_view(m) : std::string_view("SQLite error");
  return core::utf8_valid(text) ? std::string(text) : core::utf8_repair(text);
}

int extended_code(sqlite3* db) noexcept {
  return sqlite3_extended_errcode(db);
}

void busy_timeout(sqlite3* db, int ms) noexcept {
  sqlite3_busy_timeout(db, ms);
}

void exec(sqlite3* db, std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw error_of(db, rc);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // Only the first statement in `sql` is compiled; the null last argument discards where the rest
  // begins.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    Error err = error_of(db_, rc);
    // The destructor does not run when a constructor throws, so cleanup happens here.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw err;
  }
  // Blank or comment-only SQL prepares with OK but yields no statement.
  if (stmt_ == nullptr) throw Error("empty statement", SQLITE_MISUSE);
}

// Failure and empty SQL both give nullopt; finalizing a null statement does nothing.
std::optional<Statement> Statement::try_prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK ||
      st == nullptr) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  return Statement(db, st);
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

// The source is left with null, so only one of the two destructors finalizes the statement.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw error_of(db_, rc);
}

int Statement::step_code() {
  return sqlite3_step(stmt_);
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  // A reset alone keeps the old bindings; clearing them makes parameters not bound again NULL.
  sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const noexcept {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n != nullptr ? std::string(n) : std::string();
}

// For columns a, b, a the name `a` gives 0, or 2 with `last`.
std::optional<int> Statement::index(std::string_view name, bool last) const {
  std::optional<int> found;
  for (int i = 0, n = columns(); i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c == nullptr || name != c) continue;
    found = i;
    if (!last) break;
  }
  return found;
}

Type Statement::type(int i) const noexcept {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Type::integer;
    case SQLITE_FLOAT:
      return Type::real;
    case SQLITE_TEXT:
      return Type::text;
    case SQLITE_BLOB:
      return Type::blob;
    default:
      return Type::null;
  }
}

std::int64_t Statement::integer(int i) const noexcept {
  return sqlite3_column_int64(stmt_, i);
}

double Statement::real(int i) const noexcept {
  return sqlite3_column_double(stmt_, i);
}

std::string_view Statement::text(int i) const noexcept {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (p == nullptr) return {};
  // The length is asked for after the text call, which may convert the value, so it counts UTF-8
  // bytes and keeps embedded zeros.
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::string_view Statement::blob(int i) const noexcept {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  // A zero-length blob also comes back as null, so only `type` tells it from NULL.
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

// Parameters count from 1, whereas result columns count from 0.
void Statement::bind(int i, std::int64_t v) {
  const int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK) throw error_of(db_, rc);
}

void Statement::bind(int i, double v) {
  const int rc = sqlite3_bind_double(stmt_, i, v);
  if (rc != SQLITE_OK) throw error_of(db_, rc);
}

void Statement::bind(int i, std::string_view v) {
  // TRANSIENT makes SQLite copy the bytes, so `v` may go away before the step.
  const int rc = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw error_of(db_, rc);
}

void Statement::bind_null(int i) {
  const int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK) throw error_of(db_, rc);
}

Query::Query(sqlite3* db, std::string_view sql) : stmt_(db, sql) {
  const int n = stmt_.columns();
  names_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names_.push_back(stmt_.column_name(i));
}

std::optional<int> Query::index(std::string_view column) const noexcept {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == column) return static_cast<int>(i);
  }
  return std::nullopt;
}

int Query::at(std::string_view column) const {
  const auto i = index(column);
  if (!i) throw std::out_of_range(fmt::format("no column {} in the result", column));
  return *i;
}

Transaction::Transaction(sqlite3* db) : db_(db) {
  // IMMEDIATE takes the write lock now, so contention shows up here and not at the first write. If
  // this throws, no destructor runs and nothing is rolled back.
  exec(db_, "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (done_) return;
  // The result is dropped because a destructor must not throw.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  exec(db_, "COMMIT");
  // Set only after COMMIT succeeds; a failed commit throws and leaves the rollback to the
  // destructor.
  done_ = true;
}

}  // namespace vireon::core::sql
