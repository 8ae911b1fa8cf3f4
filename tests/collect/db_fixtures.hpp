#pragma once
// Builds the small representative database of each database-backed source under a given home
// (and APPDATA folder) from the SQL scripts in tests/fixtures/<source>/. The scanners' expected
// output for each of them is tests/fixtures/<source>/expected.json ("{home}" and "{appdata}"
// stand for the two folders).
//
// Figures of the fixtures (records, sum of totals):
//   ZCode 3 / 2,240   OpenCode 3 / 7,815   Hermes 2 / 4,360   Agnes 2 / 1,900
//   OpenClaw AutoClaw 2 / 7,500   MiniMax 2 / 1,515   ModexData 0 / 0   CC Switch 2 / 4,755
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "fixture_dirs.hpp"

#ifndef VIREON_FIXTURES
#error "VIREON_FIXTURES must name the tests/fixtures folder"
#endif

namespace vireon::testing {

// Runs `sql` against the database at `db`, creating the file and its folders when missing.
inline void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  std::filesystem::create_directories(db.parent_path());
  sqlite3* h = nullptr;
  if (sqlite3_open(vireon::core::path_text(db).c_str(), &h) != SQLITE_OK) {
    const std::string msg = h != nullptr ? sqlite3_errmsg(h) : "out of memory";
    sqlite3_close(h);
    throw std::runtime_error("open " + db.string() + ": " + msg);
  }
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  const std::string msg = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  if (rc != SQLITE_OK) throw std::runtime_error("sql on " + db.string() + ": " + msg);
}

inline std::string fixture_text(std::string_view relative) {
  const std::filesystem::path p = std::filesystem::path(VIREON_FIXTURES) / relative;
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::filesystem::path make_db_from(const std::filesystem::path& db, std::string_view script) {
  exec_sql(db, fixture_text(script));
  return db;
}

inline std::filesystem::path make_zcode_fixture(const std::filesystem::path& home,
                                                const std::filesystem::path&) {
  return make_db_from(home / ".zcode" / "cli" / "db" / "db.sqlite", "zcode/db.sql");
}
inline std::filesystem::path make_opencode_fixture(const std::filesystem::path& home,
                                                   const std::filesystem::path&) {
  return make_db_from(home / ".local" / "share" / "opencode" / "opencode.db", "opencode/opencode.sql");
}
inline std::filesystem::path make_hermes_fixture(const std::filesystem::path& home,
                                                 const std::filesystem::path&) {
  return make_db_from(home / ".hermes" / "state.db", "hermes/state.sql");
}
inline std::filesystem::path make_agnes_fixture(const std::filesystem::path& home,
                                                const std::filesystem::path&) {
  make_db_from(home / ".agnes" / "settings.db", "agnes/settings.sql");
  return make_db_from(home / ".agnes" / "data" / "ledger.db", "agnes/ledger.sql");
}
inline std::filesystem::path make_openclaw_autoclaw_fixture(const std::filesystem::path& home,
                                                            const std::filesystem::path&) {
  return make_db_from(home / ".openclaw-autoclaw" / "openclaw.sqlite", "openclaw_autoclaw/openclaw.sql");
}
inline std::filesystem::path make_minimax_fixture(const std::filesystem::path& home,
                                                  const std::filesystem::path&) {
  return make_db_from(home / ".minimax" / "sqlite.db", "minimax/sqlite.sql");
}
inline std::filesystem::path make_modexdata_fixture(const std::filesystem::path&,
                                                    const std::filesystem::path& appdata) {
  return make_db_from(appdata / "ModexData" / "aris.db", "modexdata/aris.sql");
}
inline std::filesystem::path make_ccswitch_fixture(const std::filesystem::path& home,
                                                   const std::filesystem::path&) {
  return make_db_from(home / ".cc-switch" / "cc-switch.db", "ccswitch/cc-switch.sql");
}

// All eight at once, for a fixture home that has every source.
inline void make_db_fixtures(const std::filesystem::path& home, const std::filesystem::path& appdata) {
  make_zcode_fixture(home, appdata);
  make_opencode_fixture(home, appdata);
  make_hermes_fixture(home, appdata);
  make_agnes_fixture(home, appdata);
  make_openclaw_autoclaw_fixture(home, appdata);
  make_minimax_fixture(home, appdata);
  make_modexdata_fixture(home, appdata);
  make_ccswitch_fixture(home, appdata);
}

}  // namespace vireon::testing
