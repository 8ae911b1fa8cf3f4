// The console audit: its text helpers, a whole report on a fixture home with every source compared
// with a golden file, and the report of a machine without the tools.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/audit/audit.hpp"
#include "tests/collect/db_fixtures.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::collect {
namespace {

namespace fs = std::filesystem;
using testing::FixtureHome;

TEST(AuditText, PaddingCountsCharactersAndNumbersGroup) {
  EXPECT_EQ(audit_text::ljust("模型", 5), "模型   ");
  EXPECT_EQ(audit_text::rjust("成本(USD)", 12), "     成本(USD)");
  EXPECT_EQ(audit_text::ljust("too long", 3), "too long");  // never cut
  EXPECT_EQ(audit_text::rjust(audit_text::thousands(1234567), 10), " 1,234,567");
  struct Case {
    double v;
    int decimals;
    std::string want;
  };
  const Case cases[] = {{0, 2, "0.00"},           {1234.5, 2, "1,234.50"},
                        {999.999, 2, "1,000.00"}, {1234567.4, 0, "1,234,567"},
                        {-9876.5, 1, "-9,876.5"}, {12.345, 0, "12"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(audit_text::fixed_thousands(c.v, c.decimals), c.want);
  }
}

TEST(AuditText, ScanMetaValues) {
  struct Case {
    Json in;
    std::string want;
  };
  const Case cases[] = {
      {"目录不存在", "目录不存在"},
      {42, "42"},
      {16.9, "16.9"},
      {0.0, "0.0"},
      {3.0, "3.0"},
      {1e16, "1e+16"},
      {Json::parse(R"({"opencode": 3, "it's": 1, "a\\b": 2})"), R"({'opencode': 3, "it's": 1, 'a\\b': 2})"},
      {Json::object(), "{}"},
      {Json::parse(R"({"n": null, "t": true, "l": [1, "x"]})"), "{'n': None, 't': True, 'l': [1, 'x']}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(audit_text::meta_value(c.in), c.want);
  }
}

// Runs the report with standard output sent to a file, as the program prints it; anything a
// scanner wrote to standard output itself would land in the middle of it.
std::string capture_audit(const fs::path& into) {
  std::cout.flush();
  std::fflush(stdout);
  const int saved = ::dup(1);
#ifdef _WIN32
  const int fd = ::_wopen(into.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
  if (saved < 0 || fd < 0) return "cannot capture standard output";
  ::dup2(fd, 1);
  ::close(fd);
  run_audit(std::cout);
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::ifstream in(into, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifndef _WIN32
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}
#endif

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A fixture home with every source: the log fixtures' home/ and appdata/ trees, and the
// database fixtures. Prices come from the fixtures' CC Switch table and a custom price file.
void build_full_home(const FixtureHome& h) {
  const fs::path fixtures(VIREON_FIXTURES);
  for (const auto& source : fs::directory_iterator(fixtures)) {
    for (const auto& [part, target] : {std::pair{"home", h.home()}, std::pair{"appdata", h.appdata()}}) {
      if (fs::is_directory(source.path() / part)) {
        fs::copy(source.path() / part, target,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      }
    }
  }
  testing::make_db_fixtures(h.home(), h.appdata());
  fs::create_directories(h.local() / "Vireon");
  fs::copy_file(fixtures / "audit" / "custom-pricing.json", h.local() / "Vireon" / "custom-pricing.json");
}

TEST(Audit, WholeReportMatchesTheGoldenFile) {
  FixtureHome h;
  build_full_home(h);
  fs::create_directories(h.root() / "resources");
  h.set("VIREON_RESOURCE_DIR", (h.root() / "resources").string());  // no bundled price snapshot

  std::string got = capture_audit(h.root() / "stdout.txt");
#ifndef _WIN32
  replace_all(got, h.home().string(), "{home}");
  replace_all(got, h.appdata().string(), "{appdata}");
#endif

  const fs::path golden = fs::path(VIREON_FIXTURES) / "audit" / "expected.txt";
  if (const char* update = std::getenv("VIREON_UPDATE_GOLDEN");
      update != nullptr && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary) << got;
    GTEST_SKIP() << "golden file rewritten: " << golden;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << golden << " (run with VIREON_UPDATE_GOLDEN=1 to create it)";
  std::ostringstream want_s;
  want_s << in.rdbuf();
#ifdef _WIN32
  // Paths are shown with '\\' there: the golden text is filled in the same way.
  const std::string want = h.fill_placeholders(want_s.str(), /*json=*/false);
#else
  const std::string want = want_s.str();
#endif
  if (got == want) return;

  const auto a = split_lines(want), b = split_lines(got);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  ADD_FAILURE() << "audit output differs from " << golden << " at line " << i + 1
                << "\n  expected: " << (i < a.size() ? a[i] : "<end>")
                << "\n  actual:   " << (i < b.size() ? b[i] : "<end>")
                << "\n(rerun with VIREON_UPDATE_GOLDEN=1 to accept the new output)\n--- actual output ---\n"
                << got;
}

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

TEST(Audit, MachineWithoutToolsAndAFailingScanner) {
  FixtureHome h;
  // OpenCode's database is not SQLite: its scanner fails, the report notes it and goes on.
  h.write(".local/share/opencode/opencode.db", "this is not a database");
  const auto lines = split_lines(capture_audit(h.root() / "stdout.txt"));

  for (const char* title :
       {"一、原有 5 源（Claude Code、Codex、ZCode、OpenCode、Hermes）",
        "二、新增源（Agnes、OpenClaw AutoClaw、MHAgent、DSH、WorkBuddy、WorkBuddy AI、Kilo、Gemini "
        "CLI、Cline；已确认无重叠，计入总量）",
        "三、存疑源（MiniMax、ModexData、CC Switch：与本机其他日志可能重叠，单列不并入总量）",
        "四、合并总量（第一、二节的源；面板另加注册表工具，见本节末行）", "五、按 Agent（第一、二节的源）"}) {
    EXPECT_TRUE(has_line(lines, title)) << title;
  }
  // No price source of any kind, no registry tool with usage, and none of the reference sources:
  // the headings say so, and the reference section is left out.
  EXPECT_TRUE(has_line(lines, "六、成本估算（没有可用的价格来源，全部不计价）"));
  EXPECT_TRUE(has_line(lines, "  （面板另加注册表工具：本机没有找到它们的用量）"));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("七、"), std::string::npos) << line;
    EXPECT_EQ(line.find("LiteLLM"), std::string::npos) << line;
  }
  for (const char* name : {"Claude Code", "Codex", "ZCode", "OpenCode", "Hermes"}) {
    EXPECT_TRUE(has_line(lines, "  " + audit_text::ljust(name, 18) + "       0 条                 0 tok"))
        << name;
  }
  const auto failed =
      std::find(lines.begin(), lines.end(), "  OpenCode                 0 条                 0 tok");
  ASSERT_NE(failed, lines.end());
  ASSERT_NE(failed + 1, lines.end());
  EXPECT_EQ((failed + 1)->rfind("     ⚠ 扫描失败: ", 0), 0U) << *(failed + 1);
  EXPECT_TRUE(has_line(lines, "  【MiniMax】无可纳入 0 条  0 tok"));
  EXPECT_TRUE(has_line(lines, "  缓存命中率           :             0.0%"));
  EXPECT_TRUE(has_line(lines, "  记录总数             :                0"));
  EXPECT_TRUE(has_line(lines, "  （另有存疑源 0 tok 未计入，见第三节）"));
  // Section five has no rows: the next header follows its own at once.
  const auto agents = std::find(lines.begin(), lines.end(), "五、按 Agent（第一、二节的源）");
  ASSERT_NE(agents, lines.end());
  ASSERT_GE(lines.end() - agents, 4);
  EXPECT_EQ(*(agents + 1), std::string(78, '='));
  EXPECT_EQ(*(agents + 2), "");
  EXPECT_EQ(lines.back(), "  月份                   Tokens      成本(USD)")
      << "the cost section ends the report";
}

}  // namespace
}  // namespace vireon::collect
