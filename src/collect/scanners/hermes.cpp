#include <array>
#include <optional>

#include <fmt/format.h>

#include "collect/db/skeleton.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

constexpr std::array<std::string_view, 4> TOKEN_COLUMNS = {"input_tokens", "output_tokens",
                                                           "cache_read_tokens", "cache_write_tokens"};

// ['input_tokens', 'output_tokens'], [] when empty.
std::string name_list(const std::vector<std::string_view>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += fmt::format("'{}'", names[i]);
  }
  return s + "]";
}

}  // namespace

// The sessions table changes its columns between Hermes versions, so they are discovered from the
// result first; a missing token column reads as 0.
// A database error ends the scan with the rows read so far and a report line.
ScanResult scan_hermes() {
  const DbSource source{DbPlace::file(HOME() / ".hermes" / "state.db"), DbErrors::report,
                        "    ⚠ Hermes 查询失败: "};
  return scan_db(source, [](const DbOpen& db, ScanResult& res) {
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
    const auto count_at = [&](std::size_t t) { return tok[t] ? count_rule(q[TOKEN_COLUMNS[t]]) : 0; };
    while (q.step()) {
      const std::string id = value_text(q[id_name]);
      res.records.push_back(make_r("hermes", "unknown", id, "unknown",
                                   Counts{count_at(0), count_at(3), count_at(2), count_at(1), 0}, {}, id));
    }
  });
}

}  // namespace vireon::collect
