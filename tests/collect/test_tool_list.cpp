// The list of supported tools: every registry row with its paths resolved on this machine and
// whether they exist, and the table vireon-registry --list prints.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "collect/registry/sources_registry.hpp"
#include "collect/registry/tool_list.hpp"
#include "core/figures.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::collect::registry {
namespace {

// Plants a single tool's log in an otherwise empty home, so one row must come out found and the
// others not, then checks the same rows as JSON and as the printed table.
TEST(ToolList, EveryRowWithItsPlacesOnThisMachine) {
  testing::FixtureHome h;
  h.write(".kimi/sessions/g/s/wire.jsonl", "{}\n");
  const core::Json tools = tool_list();
  ASSERT_EQ(tools.size(), SOURCES().size());
  int found = 0;
  for (const core::Json& t : tools) {
    for (const char* member : {"id", "name", "vendor", "form", "status"}) EXPECT_TRUE(t[member].is_string());
    // Counted before the `continue` below, so the total covers every row and not just Kimi's.
    if (t["found"] == true) ++found;
    if (t["id"] != "kimi") continue;
    EXPECT_EQ(t["paths"][0]["template"], "{home}/.kimi/sessions/*/*/wire.jsonl");
    EXPECT_EQ(t["paths"][0]["path"], (h.home() / ".kimi" / "sessions" / "g" / "s" / "wire.jsonl").string());
    EXPECT_EQ(t["paths"][0]["found"], true);
    // The second place has no match, yet the tool counts as found: one existing place is enough.
    EXPECT_EQ(t["paths"][1]["found"], false);
    EXPECT_EQ(t["found"], true);
  }
  EXPECT_EQ(found, 1);

  const std::string table = tool_table(tools, 80);
  std::istringstream lines(table);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // Measured in display columns, since the Chinese names take more bytes than columns.
    EXPECT_LE(core::figures::display_width(line), 80) << line;
  }
  EXPECT_EQ(n, tools.size() + 3);  // header, rule, rows, count
  const auto kimi = table.find("月之暗面 Kimi");
  // Must stop the test here: `substr` throws when its start is `npos`.
  ASSERT_NE(kimi, std::string::npos) << table;
  // Cut at the line's end, so the checks below cannot be met by another tool's row.
  const std::string kimi_line = table.substr(kimi, table.find('\n', kimi) - kimi);
  EXPECT_NE(kimi_line.find("找到 "), std::string::npos) << kimi_line;
  EXPECT_NE(kimi_line.find("ire.jsonl"), std::string::npos) << "the path's end is kept: " << kimi_line;
  // With room to spare the path is printed whole.
  EXPECT_NE(tool_table(tools, 1000)
                .find("找到 " + (h.home() / ".kimi" / "sessions" / "g" / "s" / "wire.jsonl").string()),
            std::string::npos);
  EXPECT_NE(table.find("共 " + std::to_string(tools.size()) + " 个工具，本机找到 1 个"), std::string::npos);
  EXPECT_EQ(status_label("api_only"), "仅服务端");
}

}  // namespace
}  // namespace vireon::collect::registry
