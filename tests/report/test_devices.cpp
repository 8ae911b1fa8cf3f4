// Two machines through one sync folder: two homes, each with its own settings and state folder,
// run vireon-report in turn; each then shows both machines' totals, and a copy the sync tool made,
// a file cut short or one of a newer format never adds anything twice or breaks the build.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using vireon::core::Json;
using vireon::testing::run_program;

std::string claude_line(const char* id, int inp, int out) {
  return std::string(
             R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","sessionId":"sess-devices-1",)") +
         R"("message":{"id":")" + id + R"(","model":"claude-sonnet-4-20250514","usage":{"input_tokens":)" +
         std::to_string(inp) + R"(,"output_tokens":)" + std::to_string(out) + "}}}\n";
}

class Machine : public vireon::testing::Sandbox {
 public:
  Machine(const fs::path& sync, const char* name, const std::string& lines)
      : vireon::testing::Sandbox("devices") {
    write(".claude/projects/demo/session.jsonl", lines);
    set("VR_WORKERS", std::nullopt);
    set("COLUMNS", std::nullopt);
    write(res() / "pricing-bundled.json.gz",
          vireon::testing::slurp(vireon::testing::bin_dir() / "pricing-bundled.json.gz"));
    Json settings = {{"sync_folder", sync.string()}, {"device_name", name}};
    write(local() / "Vireon" / "settings.json", settings.dump());
  }
  std::string id() const { return vireon::testing::slurp(local() / "Vireon" / "device-id"); }

  struct Report {
    int code = 0;
    Json doc;
    std::string err;
  };
  // The devices view as JSON, with the report's other arguments.
  Report devices(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"devices", "--json"});
    const auto f = run_program(*this, "vireon-report", args, "report");
    return Report{f.code.value_or(-1), Json::parse(f.out, nullptr, false), f.err};
  }
};

std::map<std::string, std::int64_t> tokens_by_device(const Json& doc) {
  std::map<std::string, std::int64_t> out;
  for (const Json& r : doc.value("rows", Json::array())) out[r.value("device", "")] = r.value("tokens", 0);
  return out;
}

TEST(Devices, TwoMachinesShareOneFolderAndNothingCountsTwice) {
  vireon::testing::Sandbox shared("sync");
  const fs::path sync = shared.root() / "Sync";
  fs::create_directories(sync);
  const Machine a(sync, "laptop-a", claude_line("ma", 100, 50));
  const Machine b(sync, "desk-b", claude_line("mb", 1000, 500));
  using Tokens = std::map<std::string, std::int64_t>;

  // A alone, then B sees A, then A sees B.
  Machine::Report r = a.devices();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(tokens_by_device(r.doc), (Tokens{{"本机", 150}}));
  r = b.devices();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(tokens_by_device(r.doc), (Tokens{{"本机", 1500}, {"laptop-a", 150}}));
  r = a.devices();
  EXPECT_EQ(tokens_by_device(r.doc), (Tokens{{"本机", 150}, {"desk-b", 1500}}));
  EXPECT_EQ(r.doc["totals"]["tokens"], 1650);

  // The device filter, by name and as this machine; a name the data does not have.
  r = a.devices({"--device", "DESK-B"});
  EXPECT_EQ(r.doc["totals"]["tokens"], 1500);
  r = a.devices({"--device", "本机"});
  EXPECT_EQ(r.doc["totals"]["tokens"], 150);
  const auto unknown = run_program(a, "vireon-report", {"--device", "nas"}, "unknown");
  EXPECT_EQ(unknown.code, std::optional<int>(2));
  EXPECT_NE(unknown.err.find("未知的设备"), std::string::npos) << unknown.err;

  // The sync tool's copies of A's file (conflict copies, a second copy): A counts once at B, and A
  // never reads its own copies back.
  const fs::path a_file = sync / (a.id() + ".vireon");
  ASSERT_TRUE(fs::exists(a_file));
  fs::copy_file(a_file, sync / (a.id() + " (1).vireon"));
  fs::copy_file(a_file, sync / (a.id() + ".sync-conflict-20250301-120000-ABCDEF.vireon"));
  fs::copy_file(a_file, sync / "copy-of-laptop.vireon");
  r = b.devices();
  EXPECT_EQ(tokens_by_device(r.doc), (Tokens{{"本机", 1500}, {"laptop-a", 150}}));
  r = a.devices();
  EXPECT_EQ(tokens_by_device(r.doc), (Tokens{{"本机", 150}, {"desk-b", 1500}}));
  for (const char* extra : {" (1).vireon", ".sync-conflict-20250301-120000-ABCDEF.vireon"})
    fs::remove(sync / (a.id() + extra));
  fs::remove(sync / "copy-of-laptop.vireon");

  // B's file cut short (a sync tool still copying): A skips it with a note and reads it again
  // once it is whole. A file of a newer format is skipped with a note too.
  const fs::path b_file = sync / (b.id() + ".vireon");
  const std::string whole = vireon::testing::slurp(b_file);
  { std::ofstream(b_file, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 8); }
  { std::ofstream(sync / "00000000000000ff.vireon", std::ios::binary) << "VIREON-DEVICE\t9\n{}\n"; }
  r = a.devices();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(tokens_by_device(r.doc), (Tokens{{"本机", 150}}));
  EXPECT_NE(r.err.find(b.id() + ".vireon: 设备文件损坏或不完整"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("00000000000000ff.vireon: 设备文件格式 9 比本程序支持的 1 新"), std::string::npos)
      << r.err;
  { std::ofstream(b_file, std::ios::binary | std::ios::trunc) << whole; }
  r = a.devices();
  EXPECT_EQ(tokens_by_device(r.doc), (Tokens{{"本机", 150}, {"desk-b", 1500}}));
}

}  // namespace
