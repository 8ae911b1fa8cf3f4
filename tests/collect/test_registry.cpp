// The source registry: its rows against the counts it is specified with, which rows become generic
// scanners on a machine, the path placeholders, and the registry's own program.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "collect/registry/scan.hpp"
#include "collect/registry/sources_registry.hpp"
#include "core/paths.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fixture_home.hpp"

namespace vc = vireon::collect;
namespace rg = vireon::collect::registry;
namespace fs = std::filesystem;
using vireon::testing::FixtureHome;

namespace {

std::string use_of(const rg::Source& s) {
  if (rg::is_handled_id(s.id)) return "hand";
  if (rg::is_aggregator_id(s.id)) return "aggregator";
  if (rg::is_no_usage_fmt(s.fmt)) return "no usage";
  return "generic";
}

template <typename F>
std::map<std::string, int> count_by(F field) {
  std::map<std::string, int> out;
  for (const rg::Source& s : rg::SOURCES()) ++out[field(s)];
  return out;
}

std::vector<std::string> names(const std::vector<vc::Job>& jobs) {
  std::vector<std::string> out;
  for (const vc::Job& j : jobs) out.push_back(j.name);
  return out;
}

}  // namespace

TEST(Registry, RowsMatchTheirCounts) {
  const auto& rows = rg::SOURCES();
  ASSERT_EQ(rows.size(), 81U);
  std::set<std::string> ids;
  const std::set<std::string> regions{"CN", "INTL"};
  const std::set<std::string> forms{"cli", "cli-desktop", "ide", "plugin", "desktop", "api", "dir"};
  const std::set<std::string> statuses{"verified", "candidate", "encrypted", "api_only", "absent"};
  for (const rg::Source& s : rows) {
    SCOPED_TRACE(s.id);
    EXPECT_TRUE(ids.insert(s.id).second) << "duplicate id";
    EXPECT_FALSE(s.cn.empty());
    EXPECT_TRUE(regions.count(s.region));
    EXPECT_TRUE(forms.count(s.form));
    EXPECT_TRUE(statuses.count(s.status));
    EXPECT_EQ(s.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos);
    for (const std::string& p : s.paths) EXPECT_EQ(p.find('\\'), std::string::npos) << p;
  }
  EXPECT_EQ(rows.front().id, "workbuddy");
  EXPECT_EQ(rows.back().id, "ai-tools-data");
  EXPECT_EQ(count_by([](const rg::Source& s) { return s.fmt; }),
            (std::map<std::string, int>{{"jsonl_claude_like", 4},
                                        {"jsonl_codex_rollout", 1},
                                        {"sqlite_token_tables", 19},
                                        {"sqlite_named", 1},
                                        {"json_chat", 4},
                                        {"jsonl_generic", 44},
                                        {"log_generic", 1},
                                        {"sqlcipher_encrypted", 1},
                                        {"api_sync", 4},
                                        {"none", 2}}));
  EXPECT_EQ(count_by(use_of),
            (std::map<std::string, int>{{"generic", 53}, {"hand", 19}, {"aggregator", 4}, {"no usage", 5}}));
  // Only one row sets the parsing switches, and it sets both.
  for (const rg::Source& s : rows) {
    EXPECT_EQ(s.cache_in_input, s.id == "qoder") << s.id;
    EXPECT_EQ(s.ratio_is_context, s.id == "qoder") << s.id;
  }
  EXPECT_EQ(
      vireon::core::dump_json(rg::stats()),
      R"({"total":81,"by_status":{"verified":18,"candidate":25,"absent":32,"encrypted":2,"api_only":4},)"
      R"("by_region":{"CN":44,"INTL":37}})");
}

TEST(Registry, PlaceholdersExpandAgainstTheEnvironment) {
  FixtureHome h;
  h.unset("XDG_DATA_HOME");
  h.unset("XDG_CONFIG_HOME");
  // The expanded root is shown with the system's separator.
  const auto shown = [](const fs::path& p) { return vireon::core::path_text(p); };
  EXPECT_EQ(shown(rg::reg_path("{home}/.kimi/sessions")), shown(h.home() / ".kimi/sessions"));
  EXPECT_EQ(shown(rg::reg_path("{appdata}/Doubao")), shown(h.appdata() / "Doubao"));
  EXPECT_EQ(shown(rg::reg_path("{localappdata}/x")), shown(h.local() / "x"));
  EXPECT_EQ(shown(rg::reg_path("{xdg_data}/amp/threads")), shown(h.home() / ".local/share/amp/threads"));
  EXPECT_EQ(shown(rg::reg_path("{xdg_config}/y")), shown(h.home() / ".config/y"));
  EXPECT_EQ(shown(rg::reg_path("D:/Trae")), shown("D:/Trae"));
  // The XDG folders follow their variables when those hold absolute paths.
  h.set("XDG_DATA_HOME", vireon::core::path_text(h.root() / "data"));
  h.set("XDG_CONFIG_HOME", vireon::core::path_text(h.root() / "conf"));
  EXPECT_EQ(shown(rg::reg_path("{xdg_data}/amp/threads")), shown(h.root() / "data/amp/threads"));
  EXPECT_EQ(shown(rg::reg_path("{xdg_config}/y")), shown(h.root() / "conf/y"));
  h.set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(shown(rg::reg_path("{xdg_data}/amp")), shown(h.home() / ".local/share/amp"));
  h.unset("LOCALAPPDATA");
  h.unset("APPDATA");
#ifdef _WIN32
  EXPECT_EQ(shown(rg::reg_path("{localappdata}/x")), shown(h.home() / "AppData/Local/x"));
  EXPECT_EQ(shown(rg::reg_path("{appdata}/x")), shown(h.home() / "AppData/Roaming/x"));
  EXPECT_FALSE(rg::windows_only("{appdata}/x"));
#else
  // Away from Windows an editor's folder is the XDG configuration folder's; other application data
  // folders and drives are Windows places, never looked for.
  EXPECT_EQ(shown(rg::reg_path("{appdata}/Code/User")), shown(h.root() / "conf/Code/User"));
  EXPECT_TRUE(rg::windows_only("{appdata}/Tencent/Yuanbao"));
  EXPECT_TRUE(rg::windows_only("{localappdata}/x"));
  EXPECT_TRUE(rg::windows_only("D:/Trae"));
  EXPECT_FALSE(rg::windows_only("{appdata}/Cursor"));
  EXPECT_FALSE(rg::windows_only("{home}/.x"));
  EXPECT_TRUE(rg::reg_roots("{appdata}/Tencent/Yuanbao").empty());
  h.unset("XDG_CONFIG_HOME");
  // One editor template stands for every editor's folder.
  std::vector<std::string> roots;
  for (const fs::path& r : rg::reg_roots("{appdata}/Code/User/globalStorage/x.y/tasks"))
    roots.push_back(shown(r));
  EXPECT_EQ(roots, (std::vector<std::string>{
                       shown(h.home() / ".config/Code/User/globalStorage/x.y/tasks"),
                       shown(h.home() / ".config/Code - Insiders/User/globalStorage/x.y/tasks"),
                       shown(h.home() / ".config/VSCodium/User/globalStorage/x.y/tasks"),
                       shown(h.home() / ".config/Cursor/User/globalStorage/x.y/tasks"),
                       shown(h.home() / ".config/Windsurf/User/globalStorage/x.y/tasks")}));
#endif
}

TEST(Registry, StarSegmentsMatchNamesInNameOrder) {
  FixtureHome h;
  for (const char* f : {".kimi/sessions/g2/s1/wire.jsonl", ".kimi/sessions/g1/s2/wire.jsonl",
                        ".kimi/sessions/g1/s1/wire.jsonl", ".kimi/sessions/g1/s1/context.jsonl",
                        ".factory/sessions/p/a.settings.json", ".factory/sessions/p/a.jsonl"}) {
    fs::create_directories((h.home() / f).parent_path());
    std::ofstream(h.home() / f) << "{}";
  }
  std::ofstream(h.home() / ".kimi/sessions/loose") << "";  // a file is no folder
  const auto rel = [&](const std::string& templ) {
    std::vector<std::string> out;
    for (const fs::path& r : rg::reg_roots(templ)) out.push_back(fs::relative(r, h.home()).generic_string());
    return out;
  };
  EXPECT_EQ(rel("{home}/.kimi/sessions/*/*/wire.jsonl"),
            (std::vector<std::string>{".kimi/sessions/g1/s1/wire.jsonl", ".kimi/sessions/g1/s2/wire.jsonl",
                                      ".kimi/sessions/g2/s1/wire.jsonl"}));
  EXPECT_EQ(rel("{home}/.factory/sessions/*/*.settings.json"),
            (std::vector<std::string>{".factory/sessions/p/a.settings.json"}));
  EXPECT_TRUE(rel("{home}/.nothing/*/x").empty());
  // The listing reads exactly the matched files.
  rg::Source row = rg::SOURCES()[0];
  row.paths = {"{home}/.kimi/sessions/*/*/wire.jsonl"};
  EXPECT_EQ(rg::list_row(row).json.size(), 3U);
}

TEST(Registry, RowsBecomeScannersOnlyWhereTheirDataExists) {
  FixtureHome h;
  vc::skip_notes::erase("cursor");
  vc::skip_notes::erase("trae");
  // A drive-letter template names nothing on a machine without drives, not a folder below the
  // current one. Where there are drives it names the drive's own folder, which this test leaves be.
  if (!fs::path("D:/Trae").is_absolute()) {
    const fs::path cwd = fs::current_path();
    fs::current_path(h.root());
    fs::create_directories(h.root() / "D:/Trae");
    fs::create_directories(h.root() / "D:/CatPaw");
    EXPECT_TRUE(rg::build_extra_sources(rg::SOURCES()).empty());
    fs::current_path(cwd);
  }
  EXPECT_EQ(vc::skip_notes::get("trae"), std::nullopt);
  EXPECT_EQ(vc::skip_notes::get("cursor"), std::nullopt);

  for (const char* d : {".codeium", ".cursor", ".claude/projects", ".tokscale", ".kimi/sessions/g/s"}) {
    fs::create_directories(h.home() / d);
  }
  std::ofstream(h.home() / ".kimi/sessions/g/s/wire.jsonl") << "";
  fs::create_directories(h.appdata() / "TRAE SOLO CN");
  fs::create_directories(h.home() / ".lmstudio/server-logs");
  // Table order; names are the rows' cn; a folder shared by two rows gives both their scanner.
  EXPECT_EQ(names(rg::build_extra_sources(rg::SOURCES())),
            (std::vector<std::string>{"智谱 CodeGeeX", "月之暗面 Kimi", "Windsurf", "LM Studio",
                                      "字节 TRAE SOLO（可读）"}));
  // No-usage rows with a path get their note and no scanner; rows without paths never do.
  EXPECT_EQ(vc::skip_notes::get("cursor"), rg::NOTE_NO_USAGE);
  EXPECT_EQ(vc::skip_notes::get("trae"), rg::NOTE_NO_USAGE);
  EXPECT_EQ(vc::skip_notes::get("ark"), std::nullopt);
  EXPECT_EQ(vc::skip_notes::get("warp"), std::nullopt);
  vc::skip_notes::erase("cursor");
  vc::skip_notes::erase("trae");
#ifndef _WIN32
  // Away from Windows, a row whose every path is a Windows place says so instead of looking absent.
  h.unset("APPDATA");
  h.unset("LOCALAPPDATA");
  vc::skip_notes::erase("yumbo");
  vc::skip_notes::erase("comate");
  (void)rg::build_extra_sources(rg::SOURCES());
  EXPECT_EQ(vc::skip_notes::get("yumbo"), rg::NOTE_WINDOWS_ONLY);
  EXPECT_EQ(vc::skip_notes::get("comate"), std::nullopt);  // its editor and home folders are Linux places
  for (const rg::Source& s : rg::SOURCES()) vc::skip_notes::erase(s.id);
#endif

  // A row without a cn is named by its id; one without an id is left out.
  rg::Source bare = rg::SOURCES()[12];
  bare.cn.clear();
  rg::Source nameless = bare;
  nameless.id.clear();
  EXPECT_EQ(names(rg::build_extra_sources({bare, nameless})), (std::vector<std::string>{"kimi"}));
  EXPECT_EQ(rg::display_names().at("kimi"), "月之暗面 Kimi");
}

TEST(Registry, ProgramPrintsTheCounts) {
  vireon::testing::Sandbox box("registry");
  vireon::testing::Child child(box, "vireon-registry", {}, "registry");
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(child.out(), vireon::core::dump_json(rg::stats(), 2) + "\n");
  EXPECT_NE(child.out().find("\"by_status\": {\n    \"verified\": 18,"), std::string::npos);
}
