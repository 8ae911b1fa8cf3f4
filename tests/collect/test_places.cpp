// Where the counted sources look, as the empty dashboard lists them: every fixture home is found
// where its scanner reads it, and missing, empty and unreadable places are told apart.
#include "collect/run/places.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "collect/run/sources.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "db_fixtures.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"

namespace vp = vireon::collect;
namespace fs = std::filesystem;
namespace vt = vireon::testing;
using vp::Json;

namespace {

// Files below `root` ending in `ending`, counted without the collection's own walk.
std::int64_t count_files(const fs::path& root, const std::string& ending) {
  std::int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && vireon::core::path_text(e.path().filename()).ends_with(ending)) ++n;
  }
  return n;
}

std::map<std::string, Json> by_name(const Json& report) {
  std::map<std::string, Json> out;
  for (const Json& s : report) out[s["name"].get<std::string>()] = s["places"];
  return out;
}

TEST(Places, EveryCountedSourceInRunOrder) {
  std::vector<std::string> jobs;
  for (const auto* list : {&vp::ORIGINAL_SOURCES(), &vp::NEW_SOURCES()}) {
    for (const vp::Job& j : *list) jobs.push_back(j.name);
  }
  std::vector<std::string> named;
  for (const vp::SourcePlaces& s : vp::source_places()) {
    named.push_back(s.name);
    EXPECT_FALSE(s.places.empty()) << s.name;
  }
  EXPECT_EQ(named, jobs);
}

TEST(Places, FixtureHomesAreFoundWhereTheScannersReadThem) {
  vt::FixtureHome h;
  for (const char* src : {"claude", "codex", "workbuddy", "workbuddy_ai", "dsh", "gemini", "cline"}) {
    fs::copy(fs::path(VIREON_FIXTURES) / src / "home", h.home(), fs::copy_options::recursive);
  }
  fs::copy(fs::path(VIREON_FIXTURES) / "mhagent" / "appdata", h.appdata(), fs::copy_options::recursive);
  vt::make_zcode_fixture(h.home(), h.appdata());
  vt::make_opencode_fixture(h.home(), h.appdata());
  vt::make_hermes_fixture(h.home(), h.appdata());
  const fs::path agnes_db = vt::make_agnes_fixture(h.home(), h.appdata());
  const fs::path openclaw_db = vt::make_openclaw_autoclaw_fixture(h.home(), h.appdata());

  vt::exec_sql(
      h.home() / ".local/share/kilo/kilo.db",
      vireon::core::read_file(fs::path(VIREON_FIXTURES) / "opencode_layouts/db/v12.sql").value_or(""));

  const auto places = by_name(vp::places_report());
  ASSERT_EQ(places.size(), 14u);
  // Every source is found in at least one of its places; the others are missing, never unreadable.
  for (const auto& [name, list] : places) {
    SCOPED_TRACE(name);
    int found = 0;
    for (const Json& p : list) {
      if (p["found"] == "files" && p["files"].get<std::int64_t>() >= 1) {
        ++found;
      } else {
        EXPECT_EQ(p["found"], "missing") << p["path"];
      }
    }
    EXPECT_GE(found, 1);
  }
  const auto place_at = [&](const std::string& name, const fs::path& path) {
    for (const Json& p : places.at(name)) {
      if (p["path"] == vireon::core::path_text(path)) return p;
    }
    ADD_FAILURE() << name << " does not look at " << path;
    return Json::object();
  };
  const struct {
    const char* name;
    fs::path root;
    const char* ending;
  } logs[] = {
      {"Claude Code", h.home() / ".claude" / "projects", ".jsonl"},
      {"MHAgent", h.appdata() / "MHAgent" / ".claude" / "projects", ".jsonl"},
      {"DSH", h.home() / ".dsh" / "sessions", ".zstd"},
      {"WorkBuddy AI", h.home() / ".workbuddy-ai" / "projects", ".jsonl"},
      {"Gemini CLI", h.home() / ".gemini" / "tmp", ".json"},  // its first place; the second counts .jsonl
      {"Cline", h.home() / ".config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks",
       "ui_messages.json"},
  };
  for (const auto& l : logs) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(place_at(l.name, l.root)["files"], count_files(l.root, l.ending));
  }
  EXPECT_EQ(place_at("Kilo", h.home() / ".local/share/kilo/kilo.db")["found"], "files");
  // A database folder names the database the scanner reads in it (the largest), not the folder.
  EXPECT_EQ(places.at("Agnes")[0]["path"], vireon::core::path_text(agnes_db));
  EXPECT_EQ(places.at("OpenClaw AutoClaw")[0]["path"], vireon::core::path_text(openclaw_db));
  EXPECT_EQ(places.at("Hermes")[0]["path"], vireon::core::path_text(h.home() / ".hermes" / "state.db"));
}

TEST(Places, MissingEmptyAndUnreadablePlacesAreToldApart) {
  vt::FixtureHome h;
  // The look at the place of `name` under `path`.
  const auto look = [](const char* name, const fs::path& path) {
    for (const vp::SourcePlaces& s : vp::source_places()) {
      if (s.name != name) continue;
      for (const vp::PlaceLook& l : vp::look_at(s)) {
        if (l.path == path) return std::vector<vp::PlaceLook>{l};
      }
    }
    return std::vector<vp::PlaceLook>{};
  };
  using F = vp::PlaceLook::Found;
  for (const vp::SourcePlaces& s : vp::source_places()) {
    for (const vp::PlaceLook& l : vp::look_at(s)) EXPECT_EQ(l.found, F::missing) << s.name << " " << l.path;
  }

  h.write(".claude/projects/p/notes.txt", "not a log");
  h.write(".agnes/cache/skipped.db", "");  // the scanner skips cache folders
  h.write(".dsh/sessions", "a file where a folder belongs");
  fs::create_directories(h.home() / ".hermes");
  // A FIFO cannot sit in a folder on Windows; there the Hermes row is left out below.
  if (vt::fifos_in_folders()) {
    ASSERT_FALSE(vt::make_special_file(h.home() / ".hermes" / "state.db").empty());
  }

  const struct {
    const char* name;
    fs::path path;
    F found;
    std::int64_t files;
  } cases[] = {
      {"Claude Code", h.home() / ".claude" / "projects", F::files, 0},  // there, with no session log in it
      {"Agnes", h.home() / ".agnes", F::files, 0},  // there, with no database the scanner would read
      {"DSH", h.home() / ".dsh" / "sessions", F::unreadable, 0},  // no folder to list
      {"Hermes", h.home() / ".hermes" / "state.db", F::unreadable,
       0},  // a FIFO is never opened as a database
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!vt::fifos_in_folders() && std::string_view(c.name) == "Hermes") continue;
    const auto looks = look(c.name, c.path);
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(looks[0].found, c.found);
    EXPECT_EQ(looks[0].files, c.files);
  }
}

}  // namespace

namespace {

TEST(Places, EditorFoldersAreListedWhereTheEditorIs) {
  vt::FixtureHome h;
  const auto cline = [] {
    std::vector<std::string> out;
    for (const vp::SourcePlaces& s : vp::source_places()) {
      if (s.name != "Cline") continue;
      for (const vp::Place& p : s.places) out.push_back(vireon::core::path_text(p.path));
    }
    return out;
  };
  const auto tasks = [&](const fs::path& base, const char* editor) {
    return vireon::core::path_text(base / editor / "User/globalStorage/saoudrizwan.claude-dev/tasks");
  };
  const fs::path config = h.home() / ".config";
  // Nothing there: the command line's folder and VS Code's Linux folder.
  EXPECT_EQ(cline(), (std::vector<std::string>{vireon::core::path_text(h.home() / ".cline/data"),
                                               tasks(config, "Code")}));
  fs::create_directories(config / "Cursor");
  fs::create_directories(h.appdata() / "Code - Insiders");
  EXPECT_EQ(cline(), (std::vector<std::string>{vireon::core::path_text(h.home() / ".cline/data"),
                                               tasks(config, "Code"), tasks(config, "Cursor"),
                                               tasks(h.appdata(), "Code - Insiders")}));
  // And the scanner reads them: a task in Cursor's folder counts.
  h.write(config / "Cursor/User/globalStorage/saoudrizwan.claude-dev/tasks/t1/ui_messages.json",
          R"([{"ts":1740841200000,"say":"api_req_started","text":"{\"tokensIn\":3,\"tokensOut\":4}"}])");
  const auto recs = vp::scan_cline().records;
  ASSERT_EQ(recs.size(), 1U);
  EXPECT_EQ(recs[0].total(), 7);
}

}  // namespace
