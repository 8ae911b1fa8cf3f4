#include <array>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "collect/db/db_copy.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

constexpr std::array<std::string_view, 4> TOKEN_COLUMNS = {"input_tokens", "output_tokens",
                                                           "cache_read_tokens", "cache_write_tokens"};

void say(const std::string& line) {
  fmt::print(stdout, "{}\n", line);
  std::fflush(stdout);
}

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
ScanResult scan_hermes() {
  const fs::path db = HOME() / ".hermes" / "state.db";
  std::error_code ec;
  if (!fs::exists(db, ec)) return {};
  std::vector<R> out;
  try {
    const RoCopy copy = open_ro(db);
    Stmt q(copy.db.get(), "SELECT * FROM sessions");
    std::vector<std::string> cols;
    for (int i = 0; i < q.columns(); ++i) cols.push_back(q.column_name(i));
    const auto index_of = [&](std::string_view name) -> std::optional<int> {
      for (std::size_t i = 0; i < cols.size(); ++i) {
        if (cols[i] == name) return static_cast<int>(i);
      }
      return std::nullopt;
    };

    std::string_view id_name;
    std::optional<int> id_col = index_of("session_id");
    if (id_col) {
      id_name = "session_id";
    } else if ((id_col = index_of("id"))) {
      id_name = "id";
    }
    std::array<std::optional<int>, TOKEN_COLUMNS.size()> tok{};
    std::vector<std::string_view> found;
    for (std::size_t t = 0; t < TOKEN_COLUMNS.size(); ++t) {
      tok[t] = index_of(TOKEN_COLUMNS[t]);
      if (tok[t]) found.push_back(TOKEN_COLUMNS[t]);
    }
    if (!id_col || found.empty()) {
      say(fmt::format("    ⚠ Hermes sessions 缺列: id={} tokens={}", id_name, name_list(found)));
      return {};
    }
    const auto count_at = [&](std::size_t t) { return tok[t] ? count_rule(q.value(*tok[t])) : 0; };
    while (q.step()) {
      const std::string id = value_text(q.value(*id_col));
      out.push_back(make_r("hermes", "unknown", id, "unknown",
                           Counts{count_at(0), count_at(3), count_at(2), count_at(1), 0}, {}, id));
    }
  } catch (const DbError& e) {
    say(fmt::format("    ⚠ Hermes 查询失败: {}", e.what()));
  }
  return ScanResult{std::move(out), std::nullopt};
}

}  // namespace vireon::collect
