/*
 * Builds a throwaway set of price sources for tests and hands it to the real loaders. A PriceHome
 * points the source paths into its own FixtureHome; its writer methods then fill those places with
 * text, with tables made by running SQL, or with JSON compressed by gzip, and build() reads
 * whatever has been written so far. A source that is not written stays missing, which tests use as
 * a case of its own. The two free functions at the end compare and look up the prices that come
 * back.
 */
#pragma once
// Price sources in a temporary home: tokscale cache files, a CC Switch database, the snapshot and
// the two custom price files, at the places build_index reads them from.
#include <sqlite3.h>
#include <zlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "pricing/pricing.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::testing {

// gzip of `text` (a single member, as the snapshot generator writes it).
inline std::string gzip(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst-case size, so the single Z_FINISH call below can end the stream;
  // resize then cuts the spare bytes.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Runs SQL on a fresh (or existing) database file.
inline void run_sql(const std::filesystem::path& db_path, const std::string& sql) {
  std::filesystem::create_directories(db_path.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(vireon::core::path_text(db_path).c_str(), &db) != SQLITE_OK)
    throw std::runtime_error("sqlite3_open");
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied out first, because the error text must be freed and the handle closed
  // before a failure is thrown.
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql: " + msg);
}

class PriceHome {
 public:
  PriceHome() {
    paths.cache_dir = home.appdata() / "tokscale" / "cache";
    paths.ccswitch_db = home.home() / ".cc-switch" / "cc-switch.db";
    paths.resource_dir = home.root() / "res";
    paths.user_dir = home.local() / "Vireon";
    std::filesystem::create_directories(paths.resource_dir);
  }

  void cache(std::string_view file, std::string_view text) const { home.write(paths.cache_dir / file, text); }
  void models_dev(std::string_view text) const { cache("pricing-models-dev.json", text); }
  void openrouter(std::string_view text) const { cache("pricing-openrouter.json", text); }
  void litellm(std::string_view text) const { cache("pricing-litellm.json", text); }
  void ccswitch(const std::string& sql) const { run_sql(paths.ccswitch_db, sql); }
  void snapshot_raw(std::string_view bytes) const {
    home.write(paths.resource_dir / "pricing-bundled.json.gz", bytes);
  }
  void snapshot(std::string_view json) const { snapshot_raw(gzip(json)); }
  void program_custom(std::string_view text) const {
    home.write(paths.resource_dir / "custom-pricing.json", text);
  }
  void user_custom(std::string_view text) const { home.write(*paths.user_dir / "custom-pricing.json", text); }

  pricing::PriceIndex build() const { return pricing::build_index(paths); }

  FixtureHome home;
  pricing::SourcePaths paths;
};

// ASSERT_TRUE leaves only this helper when there is no price; the calling test goes on. The
// one-hour price cw_1h is not compared.
inline void expect_price(const std::optional<pricing::Price>& got, const pricing::Price& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_DOUBLE_EQ(got->in, want.in);
  EXPECT_DOUBLE_EQ(got->out, want.out);
  EXPECT_DOUBLE_EQ(got->cw, want.cw);
  EXPECT_DOUBLE_EQ(got->cr, want.cr);
}

inline std::optional<pricing::Price> find(const pricing::PriceTable& t, std::string_view name) {
  if (const pricing::ModelPrice* p = t.find(name)) return p->price;
  return std::nullopt;
}

}  // namespace vireon::testing
