// The database scan of a generic source: every table with token-like columns of every listed
// SQLite file, read in place and read-only, each row recognised as a usage object.
#include <unordered_map>

#include <fmt/format.h>

#include "collect/job/read_failure.hpp"
#include "collect/recognize/generic.hpp"
#include "collect/recognize/recognize.hpp"
#include "collect/registry/scan.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"

namespace vireon::collect::registry {

namespace rz = recognize;
namespace sql = core::sql;

namespace {

// One row as the recogniser sees it: a map from column name to the row's values, read straight
// from the statement (valid until the next step).
struct Row {
  const std::vector<std::string>* names = nullptr;
  const sql::Statement* st = nullptr;
};

struct RowTraits {
  struct V {
    const Row* row;
    int col;  // -1: the row itself
  };
  static bool is_map(V v) noexcept { return v.col < 0; }
  static bool is_list(V) noexcept { return false; }
  static std::optional<V> get(V map, std::string_view key) noexcept {
    if (map.col >= 0) return std::nullopt;
    const auto& names = *map.row->names;
    for (std::size_t i = names.size(); i-- > 0;) {
      if (names[i] == key) return V{map.row, static_cast<int>(i)};
    }
    return std::nullopt;
  }
  template <typename F>
  static bool members(V map, F&& f) {
    if (map.col >= 0) return false;
    const auto& names = *map.row->names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (f(std::string_view(names[i]), V{map.row, static_cast<int>(i)})) return true;
    }
    return false;
  }
  template <typename F>
  static bool elements(V, F&&) {
    return false;
  }
  static rz::Scalar scalar(V v) noexcept {
    rz::Scalar s;
    if (v.col < 0) {
      s.kind = rz::Kind::other;
      return s;
    }
    const sql::Statement& st = *v.row->st;
    switch (st.type(v.col)) {
      case sql::Type::integer:
        s.kind = rz::Kind::integer;
        s.i = st.integer(v.col);
        break;
      case sql::Type::real:
        s.kind = rz::Kind::real;
        s.d = st.real(v.col);
        break;
      case sql::Type::text:
        s.kind = rz::Kind::text;
        s.s = st.text(v.col);
        break;
      case sql::Type::null:
        s.kind = rz::Kind::null;
        break;
      default:
        s.kind = rz::Kind::other;  // a blob
    }
    return s;
  }
  static std::string text_form(V v) {
    const rz::Scalar s = scalar(v);
    switch (s.kind) {
      case rz::Kind::text:
        return core::utf8_valid(s.s) ? std::string(s.s) : core::utf8_repair(s.s);
      case rz::Kind::integer:
        return std::to_string(s.i);
      case rz::Kind::real: {
        std::string t = fmt::format("{}", s.d);
        if (t.find_first_of(".eni") == std::string::npos) t += ".0";
        return t;
      }
      default:
        return {};
    }
  }
};

std::optional<sql::Statement> prepare(sqlite3* db, const std::string& text) {
  return sql::Statement::try_prepare(db, text);
}

std::string column_text(const sql::Statement& st, int col) {
  return std::string(st.text(col));
}

// A model read from a row follows the log rules: a text, trimmed, under 80 characters. A row
// without a model column may keep its model configuration as JSON text in a column named after a
// model box ("model_config_json", "config"), which is searched as a record is.
std::string row_model(RowTraits::V row) {
  for (const std::string_view k : rz::MODEL_KEYS) {
    const auto v = RowTraits::get(row, k);
    if (!v) continue;
    const rz::Scalar s = RowTraits::scalar(*v);
    if (s.kind != rz::Kind::text) continue;
    const std::string text = core::utf8_valid(s.s) ? std::string(s.s) : core::utf8_repair(s.s);
    if (auto m = rz::model_text(text)) return *m;
  }
  for (const std::string_view box : rz::MODEL_BOXES) {
    for (const std::string& name : {std::string(box) + "_json", std::string(box)}) {
      const auto v = RowTraits::get(row, name);
      if (!v) continue;
      const rz::Scalar s = RowTraits::scalar(*v);
      if (s.kind != rz::Kind::text || s.s.empty() || s.s.front() != '{') continue;
      simdjson::dom::parser parser;
      simdjson::dom::element doc;
      if (parser.parse(s.s.data(), s.s.size()).get(doc) != simdjson::SUCCESS) continue;
      if (auto m = rz::pick_model(doc)) return *m;
    }
  }
  return "unknown";
}

// The project a row names: the first text among the project columns.
std::string row_project(RowTraits::V row) {
  for (const std::string_view k : rz::PROJECT_KEYS) {
    const auto v = RowTraits::get(row, k);
    if (!v) continue;
    const rz::Scalar s = RowTraits::scalar(*v);
    if (s.kind == rz::Kind::text && !core::trim(s.s).empty()) return RowTraits::text_form(*v);
  }
  return {};
}

// How long a read waits for a lock the tool holds before the scan fails (and is tried again at the
// next build).
constexpr int BUSY_WAIT_MS = 5000;

// Throws ReadFailure when `rc` says the database is there but could not be read this time.
void fail_if_read_failure(sqlite3* db, int rc, const std::string& path) {
  if (!sqlite_read_failure(rc)) return;
  read_failed(core::u8path(path), sql::message(db, rc));
}

// The largest running total seen for one pair of session and model, with the date of the row that
// held it.
struct Total {
  std::string session, model, date;
  std::int64_t total = 0;
};

}  // namespace

bool has_tok(std::string_view column) {
  const std::string low = core::lower_ascii(column);
  for (const std::string_view hint : rz::TOK_HINTS) {
    if (low.find(hint) != std::string::npos) return true;
  }
  return false;
}

// The name a"b becomes "a""b" with the outer quotes included. It is needed because a table name
// cannot be bound as a parameter in a FROM clause.
std::string quote_ident(std::string_view table) {
  std::string out = "\"";
  for (const char c : table) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Each character is handled once, so the percent signs the escapes add are not escaped again. For
// example, C:\a#1.db becomes file:C:/a%231.db?mode=ro; a bare # or ? would end the path early.
std::string read_only_uri(std::string_view path) {
  std::string out = "file:";
  for (const char c : path) {
    switch (c) {
      case '\\':
        out.push_back('/');
        break;
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3f";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out.push_back(c);
    }
  }
  out += "?mode=ro";
  return out;
}

HalfScan scan_reg_sqlite_one(const Source& row, const std::vector<std::string>& dbs) {
  const double t0 = budget_now();
  auto late = [&] { return budget_now() - t0 > MAX_SOURCE_SECONDS; };
  HalfScan half;
  std::vector<Total> totals;
  std::unordered_map<std::string, std::size_t> total_at;
  bool stop = false;
  for (const std::string& path : dbs) {
    if (stop) break;
    sql::Opened opened = sql::open_read_only_uri(read_only_uri(path));
    const int rc = opened.code;
    const sql::Connection db = std::move(opened.db);
    // A file that is not a database is passed over; one that is there but cannot be read now
    // (locked past the wait, no descriptor left, an I/O error) fails the source's scan.
    if (rc != sql::OK) {
      std::error_code ec;
      if (fs::is_regular_file(core::u8path(path), ec)) fail_if_read_failure(db.get(), rc, path);
      continue;  // gone since the listing, or no file
    }
    sql::busy_timeout(db.get(), BUSY_WAIT_MS);
    std::vector<std::string> tables;
    {
      auto st = prepare(db.get(), "SELECT name FROM sqlite_master WHERE type='table'");
      if (!st) {
        fail_if_read_failure(db.get(), sql::extended_code(db.get()), path);
        continue;
      }
      int step = 0;
      while ((step = st->step_code()) == sql::ROW) tables.push_back(column_text(*st, 0));
      if (step != sql::DONE) {
        fail_if_read_failure(db.get(), step, path);
        continue;
      }
    }
    const std::string base = core::path_text(core::u8path(path).filename());
    for (const std::string& table : tables) {
      if (stop) break;
      if (table.rfind("sqlite_", 0) == 0) continue;
      std::vector<std::string> cols;
      {
        auto st = prepare(db.get(), "SELECT name FROM pragma_table_info(?)");
        if (!st) {
          fail_if_read_failure(db.get(), sql::extended_code(db.get()), path);
          continue;
        }
        st->bind(1, std::string_view(table));
        int step = 0;
        while ((step = st->step_code()) == sql::ROW) cols.push_back(column_text(*st, 0));
        if (step != sql::DONE) {
          fail_if_read_failure(db.get(), step, path);
          continue;
        }
      }
      bool tok = false;
      for (const std::string& c : cols) tok = tok || has_tok(c);
      if (!tok) continue;
      auto st = prepare(db.get(), "SELECT * FROM " + quote_ident(table));
      if (!st) {
        fail_if_read_failure(db.get(), sql::extended_code(db.get()), path);
        continue;
      }
      std::vector<std::string> names;
      for (int i = 0, n = st->columns(); i < n; ++i) names.push_back(st->column_name(i));
      Row r{&names, &*st};
      const RowTraits::V map{&r, -1};
      std::int64_t rowno = 0;
      bool db_failed = false;
      for (;;) {
        const int step = st->step_code();
        if (step == sql::DONE) break;
        if (step != sql::ROW) {
          fail_if_read_failure(db.get(), step, path);
          db_failed = true;  // damaged: the rest of this database is not read; its records so far stay
          break;
        }
        ++rowno;
        if (rowno > MAX_ROWS_PER_TABLE) {
          cap_set(true);
          half.over_budget = true;
          stop = true;
          break;
        }
        if (rowno % CHECK_EVERY_LINES == 0 && late()) {
          half.over_budget = true;
          stop = true;
          break;
        }
        const auto u = rz::usage_from_map<RowTraits>(map, {});
        if (!u) continue;
        const auto date_v = rz::first_in<RowTraits, false>(map, rz::TS_KEYS);
        const auto sess_v = rz::first_in<RowTraits, false>(map, rz::SESS_KEYS);
        std::string date = date_v ? rz::date_of<RowTraits>(*date_v) : std::string("unknown");
        std::string session = sess_v ? RowTraits::text_form(*sess_v) : std::string();
        std::string model = row_model(map);
        if (u->total_only) {
          const std::string& s = session.empty() ? table : session;
          std::string k = s + '\x1f' + model;
          const auto [it, fresh] = total_at.try_emplace(std::move(k), totals.size());
          if (fresh) {
            totals.push_back({s, model, date, u->inp});
          } else if (u->inp > totals[it->second].total) {
            totals[it->second].total = u->inp;
            totals[it->second].date = date;
          }
          continue;
        }
        std::string key = base + ":" + table + ":" + session;
        R rec = make_r(row.id, std::move(date), std::move(session), model,
                       Counts{u->inp, u->cw, u->cr, u->out, u->think}, {}, std::move(key));
        rec.ts = date_v ? rz::epoch_of<RowTraits>(*date_v) : 0;
        rec.project = row_project(map);
        rec.tool_cost = u->cost;
        half.records.push_back(std::move(rec));
      }
      if (db_failed) break;
    }
  }
  if (half.over_budget) {
    half.records.clear();
    skip_notes::set(row.id, NOTE_DB_BUDGET);
    return half;
  }
  for (const Total& t : totals) {
    half.records.push_back(make_r(row.id, t.date, t.session, t.model, Counts{t.total, 0, 0, 0, 0}, {},
                                  "cum:" + t.session + ":" + t.model));
  }
  return half;
}

}  // namespace vireon::collect::registry
