/*
 * Finds a SQLite database under a folder, copies it with its companion files into a private
 * temporary folder, and reads rows from the copy as JSON values. find_db picks the file, open_ro
 * copies and opens it, and Stmt steps through a query whose columns column_value converts.
 * value_text and decimal_value then turn such values into text or numbers. The temporary folder is
 * owned by TempDir and must live as long as the connection, so open_ro returns both together.
 */
#include "collect/db/db_copy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "collect/job/read_failure.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect {

namespace {

// The root is depth 0 and this depth is still listed: files in root/a/b/c/d are found, those in
// root/a/b/c/d/e are not.
constexpr int MAX_FIND_DEPTH = 4;
// Names are lower-cased before the comparison, so "Cache" matches "cache" and new names here must
// be lower case. The root passed to find_db is not tested against this list.
constexpr std::array<std::string_view, 5> SKIPPED_DIRS = {"cache", "gpucache", "logs", "node_modules",
                                                          "backups"};
constexpr std::array<std::string_view, 3> DB_ENDINGS = {".db", ".sqlite", ".sqlite3"};
constexpr std::array<std::string_view, 2> COMPANION_SUFFIXES = {"-wal", "-shm"};
constexpr int BUSY_TIMEOUT_MS = 2000;

std::string utf8(std::string_view s) {
  return core::utf8_valid(s) ? std::string(s) : core::utf8_repair(s);
}

// SQLite messages can quote names taken from the file itself, so they are repaired like any text.
DbError db_error(sqlite3* db, int rc) {
  return DbError(core::sql::message(db, rc), rc);
}

// Copies a regular file's bytes and its access and modification times. The source is opened
// read-only and non-blocking, and anything but a regular file is refused, so a FIFO or device
// planted under a tool's folder can neither block nor be read.
void copy_with_times(const fs::path& from, const fs::path& to) {
  const auto failure = platform::copy_file_with_times(from, to);
  if (!failure) return;
  if (failure->not_regular) {
    throw std::runtime_error(fmt::format("复制数据库失败: {}: 不是普通文件", path_text(from)));
  }
  throw std::runtime_error(fmt::format("复制数据库失败: {}: {}: {}",
                                       path_text(failure->at_source ? from : to), failure->step,
                                       failure->reason));
}

bool has_db_ending(std::string_view lower_name) {
  return std::any_of(DB_ENDINGS.begin(), DB_ENDINGS.end(),
                     [&](std::string_view e) { return lower_name.ends_with(e); });
}

bool skipped_dir(std::string_view name) {
  const std::string lower = core::lower_ascii(name);
  return std::find(SKIPPED_DIRS.begin(), SKIPPED_DIRS.end(), lower) != SKIPPED_DIRS.end();
}

struct Candidate {
  fs::path path;
  std::uintmax_t size = 0;
};

// Top-down walk: a folder's own files first, then its subfolders, each in name order. Unreadable
// folders give nothing; linked folders are listed but never entered, so link loops cannot trap it.
void walk(const fs::path& dir, int depth, std::vector<Candidate>& out) {
  if (depth > MAX_FIND_DEPTH) return;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failure partway through the listing keeps the entries gathered so far.
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory order is unspecified; sorting makes the result repeatable, which matters because
  // find_db returns the first match for a preferred name.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  std::vector<fs::path> subdirs;
  for (const auto& e : entries) {
    std::error_code e1;
    const std::string name = core::path_text(e.path().filename());
    if (e.is_directory(e1)) {
      std::error_code e2;
      // is_directory follows links, so a linked folder needs this separate test to be kept out of
      // the descent.
      if (!e.is_symlink(e2) && !skipped_dir(name)) subdirs.push_back(e.path());
      continue;
    }
    if (!has_db_ending(core::lower_ascii(name))) continue;
    std::error_code e3;
    if (!fs::is_regular_file(e.path(), e3)) continue;
    const std::uintmax_t size = fs::file_size(e.path(), e3);
    // A failed file_size returns the largest possible value, which would win find_db's size
    // comparison if the entry were kept.
    if (e3) continue;
    out.push_back({e.path(), size});
  }
  for (const auto& sub : subdirs) walk(sub, depth + 1, out);
}

// Keeps a real number recognisable as one: 3.0 formats as "3" and becomes "3.0", while 0.5 and
// 1e+20 already carry a mark and stay. NaN and infinity return early, or infinity would end up as
// "inf.0".
std::string shortest_real(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string repaired(std::string_view bytes) {
  if (bytes.empty()) return {};
  return utf8(bytes);
}

}  // namespace

bool DbError::read_failure() const noexcept {
  return sqlite_read_failure(code_);
}

std::string path_text(const fs::path& p) {
  return utf8(core::path_text(p));
}

// Expects the group in column 0 and its count in column 1. Groups with the same text are added
// together: rows (1, 3) and ('1', 2) give {"1": 5}, and a NULL group shares its key with the text
// "NULL". A count that is not an integer adds 0, but its key still appears.
ScanMeta group_counts(sqlite3* db, std::string_view sql) {
  ScanMeta out = ScanMeta::object();
  Stmt q(db, sql);
  while (q.step()) {
    const Json group = q.value(0);
    const std::string key = group.is_null() ? std::string("NULL") : value_text(group);
    const std::int64_t n = q.value(1).is_number_integer() ? q.value(1).get<std::int64_t>() : 0;
    Json& slot = out[key];
    slot = (slot.is_number_integer() ? slot.get<std::int64_t>() : 0) + n;
  }
  return out;
}

TempDir::TempDir() {
  const fs::path pattern = core::temp_dir() / core::owned_temp_name(TEMP_PREFIX, "");
  std::string reason;
  auto made = platform::make_private_folder(pattern, reason);
  if (!made) throw std::runtime_error(fmt::format("无法创建临时目录: {}: {}", path_text(pattern), reason));
  path_ = std::move(*made);
}

TempDir::~TempDir() {
  // An empty path marks a moved-from object, which no longer owns a folder.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A moved-from path has no guaranteed value, so it is emptied explicitly; otherwise the source's
// destructor could delete the folder the new object now owns.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

RoCopy open_ro(const fs::path& db_path) {
  TempDir dir;  // removed by its destructor if anything below throws
  const fs::path copy = dir.path() / db_path.filename();
  std::error_code ec;
  // A missing source is not reported here; the open below fails instead.
  if (fs::exists(db_path, ec)) copy_with_times(db_path, copy);
  for (const auto suffix : COMPANION_SUFFIXES) {
    fs::path side = db_path;
    // += appends to the file name without a separator, giving "a.db-wal" beside "a.db". SQLite
    // finds these files by that name, so the copies must keep it.
    side += suffix;
    fs::path side_copy = copy;
    side_copy += suffix;
    std::error_code e2;
    if (fs::exists(side, e2)) copy_with_times(side, side_copy);
  }
  // The copy is private, so it is opened writable: SQLite may then replay the copied write-ahead
  // log. No CREATE flag: a missing copy is an error, not a new empty database.
  core::sql::Opened opened = core::sql::open_existing(copy);
  if (opened.code != core::sql::OK) {
    // The message is read while the handle is still open. Unwinding then closes the database
    // before the folder is removed, since locals are destroyed in reverse order.
    throw db_error(opened.db.get(), opened.code);
  }
  // Nobody else knows the copy, so a lock can only be a passing one; wait briefly, never forever.
  core::sql::busy_timeout(opened.db.get(), BUSY_TIMEOUT_MS);
  return RoCopy{std::move(dir), std::move(opened.db)};
}

std::optional<fs::path> find_db(const fs::path& root, const std::vector<std::string>& preferred) {
  std::error_code ec;
  const fs::file_status st = fs::status(root, ec);
  if (fs::is_regular_file(st)) return root;
  if (!fs::is_directory(st)) return std::nullopt;
  std::vector<Candidate> cands;
  walk(root, 0, cands);
  // The order of preferred names decides, not the depth: the first name wins even if a later one
  // lies nearer the root. The comparison is exact, including case.
  for (const auto& want : preferred) {
    for (const auto& c : cands) {
      if (core::path_text(c.path.filename()) == want) return c.path;
    }
  }
  if (cands.empty()) return std::nullopt;
  // Without a preferred match the largest file wins; of two equally large files, the one whose
  // path sorts last does, so b.db beats a.db.
  const auto best = std::max_element(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.size != b.size) return a.size < b.size;
    return a.path.native() < b.path.native();
  });
  return best->path;
}

Stmt::Stmt(sqlite3* db, std::string_view sql)
    : stmt_(as_db_error([&] { return core::sql::Statement(db, sql); })) {}

bool Stmt::step() {
  return as_db_error([&] { return stmt_.step(); });
}

int Stmt::columns() const noexcept {
  return stmt_.columns();
}

std::string Stmt::column_name(int i) const {
  return stmt_.column_name(i);
}

Json Stmt::value(int i) const {
  return column_value(stmt_, i);
}

Json column_value(const core::sql::Statement& st, int i) {
  switch (st.type(i)) {
    case core::sql::Type::integer:
      return Json(st.integer(i));
    case core::sql::Type::real:
      return Json(st.real(i));
    case core::sql::Type::text:
      return Json(repaired(st.text(i)));
    case core::sql::Type::blob:
      // Blobs are treated as text, so bytes that are not valid UTF-8 do not come back unchanged.
      return Json(repaired(st.blob(i)));
    default:
      return Json(nullptr);
  }
}

// Strings come back without quotes and null as empty text, which is why group_counts names its
// NULL group before calling this.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return shortest_real(v.get<double>());
  if (v.is_null()) return {};
  return v.dump();
}

std::optional<double> decimal_value(const Json& v) {
  if (v.is_number_integer() || v.is_number_float()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string_view s = core::trim(v.get_ref<const std::string&>());
  // from_chars rejects a leading plus, so "+5" is passed on as "5". "+-5" keeps its plus and
  // therefore fails instead of being read as -5.
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be one number: "12abc" stops early and "1e999" is out of range. from_chars
  // also accepts "inf" and "nan", which the finite test turns away.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace vireon::collect
