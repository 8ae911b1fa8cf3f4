#pragma once
// The generic scanner of a registry row: its log and JSON files and its SQLite databases read with
// the recogniser, within fixed limits after which the whole source is refused with a note.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collect/cache/cached_scan.hpp"
#include "collect/job/job.hpp"
#include "collect/registry/listing.hpp"
#include "collect/registry/sources_registry.hpp"

namespace vireon::collect::registry {

// The largest whole-document JSON file the log scan reads; logs have no size limit.
inline constexpr std::int64_t MAX_JSON_BYTES = std::int64_t{67108864};
inline constexpr std::int64_t MAX_ROWS_PER_TABLE = 1000000;
// Time budget of the log scan and, separately, of the database scan of one source.
inline constexpr double MAX_SOURCE_SECONDS = 120.0;
// The budget is tested at every this many records of a file and rows of a table.
inline constexpr std::int64_t CHECK_EVERY_LINES = 4000;

// Ids read by hand-written scanners, ids of tools that only gather other tools' data, and the
// formats that carry no usage on the machine.
bool is_handled_id(std::string_view id);
bool is_aggregator_id(std::string_view id);
bool is_no_usage_fmt(std::string_view fmt);

// Notes a generic source leaves under its id.
inline constexpr char NOTE_NO_USAGE[] = "本地不记录用量（已加密或需官方 API）";
inline constexpr char NOTE_LISTING_LIMIT[] = "目录或文件数超上限，结果不完整，整源未计入";
inline constexpr char NOTE_SCAN_LIMIT[] = "目录条目超上限，结果不完整，整源未计入";
inline constexpr char NOTE_LOG_BUDGET[] = "超预算（日志体量过大），整源未计入";
inline constexpr char NOTE_DB_BUDGET[] = "超预算（库文件过大），整源未计入";
inline constexpr char NOTE_GENERIC[] = "通用解析（注册表驱动）";
inline constexpr char NOTE_WINDOWS_ONLY[] = "仅 Windows";
// "已折叠 N 条重复 usage（request/response 双写）"
std::string folded_note(std::int64_t folded);
// "含估算：N 条用量只有上下文占比，按占比 × 1000000 计为输入": records whose input is an estimate.
std::string estimated_note(std::int64_t n);

// Lower-case hex SHA-256 of the first `bytes` bytes, read in pieces of a megabyte; nullopt when the
// file cannot be read or is shorter.
std::optional<std::string> prefix_sha256(const fs::path& path, std::int64_t bytes);

// True when a lower-cased column name holds a token hint.
bool has_tok(std::string_view column);
// A table name as an SQL identifier: between double quotes, each double quote inside doubled, so
// any name (hyphens, quotes, semicolons, brackets) names exactly that table and nothing else.
std::string quote_ident(std::string_view table);
// The database URI that opens `path` read-only in place: "file:", the path with "\\" turned into
// "/" and "%", "?" and "#" escaped, then "?mode=ro".
std::string read_only_uri(std::string_view path);

// What one half of a scan gave: its records, or the refusal when it stopped over budget.
struct HalfScan {
  std::vector<R> records;
  bool over_budget = false;
};

// The log scan over the listing's "json" list and the database scan over its "db" list.
HalfScan scan_reg_jsonl_one(const Source& row, const std::vector<std::string>& files);
HalfScan scan_reg_sqlite_one(const Source& row, const std::vector<std::string>& dbs);

// Both scans over a listing, refusals and notes applied; the meta is {"注册表": id, "说明": note}.
ScanResult scan_listing(const Source& row, const Listing& listing);

// The row's scanner: through the scan cache when it is available, else listing and scanning.
Scanner make_registry_scanner(const Source& row);

// One job per registry row that a generic scanner should read on this machine, in table order,
// named by its cn (its id when cn is empty). Rows with a no-usage format and an existing path get
// their note here.
std::vector<Job> build_extra_sources(const std::vector<Source>& rows);

// Registry id -> display name (its cn, else the id), for the dashboard's coverage list.
std::map<std::string, std::string> display_names();
// Agent id -> the name the page shows for its records: a hand-written source's own name, else its
// row's Chinese name, else the id.
std::map<std::string, std::string> agent_display_names();

// The clock the time budgets read, in seconds on a monotonic scale.
double budget_now() noexcept;

namespace testing {
// Replaces the budgets' clock (nullptr: the steady clock again), so a test can let two minutes
// pass between two readings.
using Clock = double (*)();
void set_clock(Clock clock) noexcept;
// Called with a log's path after its parse and before it is examined again to store its entry, so
// a test can change the file while it is being read (nullptr: no call).
using AfterParse = void (*)(const std::string& path);
void set_after_parse(AfterParse hook) noexcept;
}  // namespace testing

// How many bytes the log scans of this process handed to the parser (read, not merely hashed).
std::uint64_t parsed_bytes();

}  // namespace vireon::collect::registry
