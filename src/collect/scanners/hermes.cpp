#include <array>
#include <optional>

#include <fmt/format.h>

#include "collect/db/skeleton.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"

namespace vireon::collect {

namespace {

constexpr std::array<std::string_view, 5> TOKEN_COLUMNS = {
    "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens", "reasoning_tokens"};

// ['input_tokens', 'output_tokens'], [] when empty.
std::string name_list(const std::vector<std::string_view>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += fmt::format("'{}'", names[i]);
  }
  return s + "]";
}

// The sessions of one database; `profile` ("" for the main one) keeps the keys of profiles apart.
void read_hermes(const DbOpen& db, ScanResult& res, const std::string& profile) {
  DbQuery q(db.db, "SELECT * FROM sessions");
  std::string_view id_name;
  if (q.has("session_id")) {
    id_name = "session_id";
  } else if (q.has("id")) {
    id_name = "id";
  }
  std::array<bool, TOKEN_COLUMNS.size()> tok{};
  std::vector<std::string_view> found;
  for (std::size_t t = 0; t < TOKEN_COLUMNS.size(); ++t) {
    tok[t] = q.has(TOKEN_COLUMNS[t]);
    if (tok[t]) found.push_back(TOKEN_COLUMNS[t]);
  }
  if (id_name.empty() || found.empty()) {
    res.report.push_back(
        fmt::format("    ⚠ Hermes sessions 缺列: id={} tokens={}", id_name, name_list(found)));
    return;
  }
  const bool started = q.has("started_at");
  const bool model = q.has("model");
  const auto count_at = [&](std::size_t t) { return tok[t] ? count_rule(q[TOKEN_COLUMNS[t]]) : 0; };
  while (q.step()) {
    const std::string id = value_text(q[id_name]);
    const Json when = started ? q["started_at"] : Json();
    R r = make_r("hermes", to_date(when), id, model ? value_text(q["model"]) : std::string(),
                 Counts{count_at(0), count_at(3), count_at(2), count_at(1), count_at(4)}, {},
                 profile.empty() ? id : profile + ":" + id);
    if (when.is_number()) r.ts = logscan::epoch_of_number(when.get<double>());
    if (when.is_string()) r.ts = logscan::epoch_of_text(when.get_ref<const std::string&>());
    res.records.push_back(std::move(r));
  }
}

}  // namespace

// The sessions table changes its columns between Hermes versions, so they are discovered from the
// result first; a missing token column reads as 0. ~/.hermes/state.db, then the state.db of every
// profile under ~/.hermes/profiles.
// A database error ends the scan of that database with the rows read so far and a report line.
ScanResult scan_hermes() {
  const fs::path root = HOME() / ".hermes";
  std::vector<std::pair<fs::path, std::string>> dbs{{root / "state.db", ""}};
  for (const fs::path& f : logscan::walk_files(root / "profiles", "state.db")) {
    if (f.filename() == "state.db") dbs.emplace_back(f, core::path_text(f.parent_path().filename()));
  }
  ScanResult all{{}, std::nullopt};
  for (const auto& entry : dbs) {
    const std::string& profile = entry.second;
    const DbSource source{DbPlace::file(entry.first), DbErrors::report, "    ⚠ Hermes 查询失败: "};
    ScanResult res =
        scan_db(source, [&profile](const DbOpen& db, ScanResult& r) { read_hermes(db, r, profile); });
    all.records.insert(all.records.end(), std::make_move_iterator(res.records.begin()),
                       std::make_move_iterator(res.records.end()));
    all.report.insert(all.report.end(), res.report.begin(), res.report.end());
    if (res.error && !all.error) all.error = res.error;
  }
  return all;
}

}  // namespace vireon::collect
