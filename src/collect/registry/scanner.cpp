// Which registry rows become generic scanners, and the scanner of one row: its listing, both scans,
// the refusals, and the scan cache in front of it.
#include <algorithm>

#include "collect/cache/scan_cache.hpp"
#include "collect/job/hand_sources.hpp"
#include "collect/registry/scan.hpp"

namespace vireon::collect::registry {

namespace {

// Tools that gather or re-export other tools' data or prices: never counted, so nothing twice.
constexpr std::string_view AGGREGATOR_IDS[] = {"ai-tools-data", "codex-plus", "codex-session-delete",
                                               "meituan-catpaw-models", "tokscale"};
// A row in one of these formats gets no scanner, but its paths are still checked, so a tool that
// is present leaves a note on why it shows no usage.
constexpr std::string_view REG_SKIP_FMT[] = {FMT_NONE, FMT_API_SYNC, FMT_ENC};

// N is deduced from the array, so a list can grow without a count to update; the comparison is by
// exact text, case included.
template <std::size_t N>
bool in(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

ScanResult answer(const Source& row, std::vector<R> records, const std::string& note) {
  ScanMeta meta = ScanMeta::object();
  meta["注册表"] = row.id;
  meta["说明"] = note;
  return ScanResult{std::move(records), std::move(meta)};
}

// The note is stored under the row's id as well as returned, and the records are empty, so a row
// cut short never shows a partial total.
ScanResult refuse(const Source& row, const std::string& note) {
  skip_notes::set(row.id, note);
  return answer(row, {}, note);
}

}  // namespace

// Tools read by the hand-written scanners, as their rows of HAND_SOURCES say.
bool is_handled_id(std::string_view id) {
  return hand_handles(id);
}

bool is_aggregator_id(std::string_view id) {
  return in(AGGREGATOR_IDS, id);
}

bool is_no_usage_fmt(std::string_view fmt) {
  return in(REG_SKIP_FMT, fmt);
}

// Runs the log scan, then the database scan, over one listing; a limit hit at any stage refuses
// the whole row.
ScanResult scan_listing(const Source& row, const Listing& listing) {
  if (listing.limited) return refuse(row, NOTE_LISTING_LIMIT);
  // The cap flag lives outside this function, so it is cleared first: a hit left by an earlier
  // scan would refuse this row.
  cap_set(false);
  HalfScan logs = scan_reg_jsonl_one(row, listing.json);
  HalfScan dbs = scan_reg_sqlite_one(row, listing.db);
  // One check after both scans covers a hit in either, and clearing the flag keeps it from leaking
  // into later work.
  if (cap_get()) {
    cap_set(false);
    return refuse(row, NOTE_SCAN_LIMIT);
  }
  if (logs.over_budget || dbs.over_budget) {
    // The database scan runs after the log scan, so its note is the one written last.
    return refuse(row, dbs.over_budget ? NOTE_DB_BUDGET : NOTE_LOG_BUDGET);
  }
  std::vector<R> records = std::move(logs.records);
  records.insert(records.end(), std::make_move_iterator(dbs.records.begin()),
                 std::make_move_iterator(dbs.records.end()));
  // Read after both scans, so a note stored for this row takes the place of the generic one.
  const std::string note = skip_notes::get(row.id).value_or(NOTE_GENERIC);
  return answer(row, std::move(records), note);
}

Scanner make_registry_scanner(const Source& row) {
  // The row is captured by value because the job can outlive the vector it came from; the inner
  // lambdas refer to this copy.
  return [row]() -> ScanResult {
    if (scan_cache::available()) {
      const ListingFn list = [&row] { return list_row(row); };
      const ListingScanner scan = [&row](const Listing& l) { return scan_listing(row, l); };
      return cached_scan(row.id, list, scan);
    }
    skip_notes::erase(row.id);  // a note of an earlier build must not outlive it
    return scan_listing(row, list_row(row));
  };
}

std::vector<Job> build_extra_sources(const std::vector<Source>& rows) {
  std::vector<Job> jobs;
  for (const Source& row : rows) {
    if (row.id.empty() || is_handled_id(row.id) || is_aggregator_id(row.id)) continue;
    if (is_no_usage_fmt(row.fmt)) {
      if (any_path_exists(row)) skip_notes::set(row.id, NOTE_NO_USAGE);
      continue;
    }
    if (!any_path_exists(row)) {
      // Said in the coverage list, so a tool that keeps its data only on Windows does not look
      // merely absent.
      if (windows_only(row)) skip_notes::set(row.id, NOTE_WINDOWS_ONLY);
      continue;
    }
    jobs.push_back({row.cn.empty() ? row.id : row.cn, make_registry_scanner(row)});
  }
  return jobs;
}

std::map<std::string, std::string> display_names() {
  std::map<std::string, std::string> names;
  for (const Source& row : SOURCES()) {
    if (!row.id.empty()) names.emplace(row.id, row.cn.empty() ? row.id : row.cn);
  }
  // Hand-written sources whose agent id is no row's id.
  names.merge(hand_display_names());
  return names;
}

std::map<std::string, std::string> agent_display_names() {
  // A hand-written source's own name wins over the row it reads.
  std::map<std::string, std::string> names = hand_display_names();
  for (const Source& row : SOURCES()) {
    if (!row.id.empty()) names.emplace(row.id, row.cn.empty() ? row.id : row.cn);
  }
  return names;
}

}  // namespace vireon::collect::registry
