#pragma once
// Finding the golden fixture folders: tests/fixtures/<source>/ holds either the SQL scripts of a
// source's database or a fixture home, and its expected.json.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "collect/registry/scan.hpp"
#include "collect/registry/sources_registry.hpp"

#ifndef VIREON_FIXTURES
#error "VIREON_FIXTURES must name the tests/fixtures folder"
#endif

namespace vireon::testing {

// The names of the source folders of tests/fixtures/ that `holds` accepts, sorted; the golden
// tests run every one of them, so a new fixture folder is never left out.
template <typename Pred>
std::vector<std::string> fixture_dirs(Pred holds) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(VIREON_FIXTURES)) {
    if (e.is_directory() && holds(e.path())) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A fixture home of a generic registry source: named by the row's id (test_registry_scan.cpp).
inline bool holds_generic(const std::filesystem::path& dir) {
  const std::string id = dir.filename().string();
  namespace rg = vireon::collect::registry;
  for (const rg::Source& row : rg::SOURCES()) {
    if (row.id == id)
      return !rg::is_handled_id(id) && !rg::is_aggregator_id(id) && !rg::is_no_usage_fmt(row.fmt);
  }
  return false;
}

// A folder of SQL scripts that build a source's database.
inline bool holds_sql(const std::filesystem::path& dir) {
  if (holds_generic(dir)) return false;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".sql") return true;
  }
  return false;
}

// A fixture home laid out relative to HOME (home/) or APPDATA (appdata/).
inline bool holds_home(const std::filesystem::path& dir) {
  if (holds_generic(dir)) return false;
  return std::filesystem::is_directory(dir / "home") || std::filesystem::is_directory(dir / "appdata");
}

}  // namespace vireon::testing
