// The Windows build with WSL distributions, through the whole dashboard build: the distributions
// registered under a test key, a stand-in wsl.exe that says which run, and a folder standing for
// the \\wsl.localhost share with a Claude Code and a Codex home inside (the test hooks
// VIREON_TEST_WSL_KEY and VIREON_TEST_WSL_ROOT). The running distribution's tools are counted under
// their own agents and shown with their distribution in places; the stopped one is skipped with its
// note and never started; the setting off removes them.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/paths.hpp"
#include "platform/win32/wide.hpp"
#include "refresher/build.hpp"
#include "refresher/refresher.hpp"
#include "refresher/wiring.hpp"
#include "tests/support/fixture_home.hpp"

namespace rf = vireon::refresher;
namespace fs = std::filesystem;
namespace vt = vireon::testing;
using vireon::core::Json;

namespace {

const fs::path FIXTURES = VIREON_FIXTURES;

void copy_home(const std::string& fixture, const fs::path& home) {
  fs::create_directories(home);
  fs::copy(FIXTURES / fixture / "home", home,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::int64_t> requests_of(const Json& payload) {
  std::map<std::string, std::int64_t> out;
  for (const Json& a : payload["agents"])
    out[a["name"].get<std::string>()] = a["requests"].get<std::int64_t>();
  return out;
}

std::map<std::string, Json> wsl_places(const Json& payload) {
  std::map<std::string, Json> out;
  for (const Json& item : payload["places"])
    if (item.contains("wsl")) out[item["name"].get<std::string>()] = item;
  return out;
}

class WslBuild : public ::testing::Test {
 protected:
  vt::FixtureHome home;
  fs::path share = home.root() / "wsl";
  std::wstring key = L"Software\\Vireon-tests\\Lxss-" + vireon::platform::win32_impl::widen(vt::unique_tag());

  void SetUp() override {
    copy_home("claude", share / "Ubuntu" / "home" / "dev");
    copy_home("codex", share / "Ubuntu" / "home" / "dev");
    // The stopped distribution holds logs too: reading them would mean it was entered.
    copy_home("claude", share / "Debian" / "home" / "dev");
    register_distribution(L"{00000000-0000-0000-0000-000000000001}", L"Ubuntu");
    register_distribution(L"{00000000-0000-0000-0000-000000000002}", L"Debian");
    // The build's path of the program, as wine names it.
    fs::copy_file(fs::path("Z:" + std::string(VR_WSL_STANDIN)).make_preferred(), share / "wsl.exe");
    std::ofstream(share / "running.txt") << "Ubuntu\n";
    home.set("VIREON_TEST_WSL_ROOT", vireon::core::path_text(share));
    home.set("VIREON_TEST_WSL_KEY", vireon::platform::win32_impl::narrow(key));
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Vireon-tests");  // once no other test's key is left
  }

  void register_distribution(const std::wstring& id, const wchar_t* name) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (key + L"\\" + id).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    const DWORD installed = 1;
    RegSetValueExW(h, L"DistributionName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                   static_cast<DWORD>((std::wcslen(name) + 1) * sizeof(wchar_t)));
    RegSetValueExW(h, L"State", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&installed), sizeof(installed));
    RegCloseKey(h);
  }

  static Json build() { return rf::build(rf::collection_build_deps(2, 7.1), nullptr); }
};

TEST_F(WslBuild, RunningDistributionsToolsAreCountedWithTheirPlacesAndTheSettingOffRemovesThem) {
  rf::Refresher::Options options;
  options.dir = [this] { return home.local(); };
  rf::Refresher refresher([](const rf::Refresher::PublishFn&) { return Json::object(); }, nullptr, options);
  Json status = refresher.status();
  EXPECT_EQ(status["has_wsl"], true);
  EXPECT_FALSE(status["settings"].contains("wsl_sources")) << "on by default, said only when off";

  const Json on = build();
  // The fixtures' record counts (their expected.json): the distribution's Claude Code and Codex,
  // nothing of this machine's empty home, nothing of the stopped distribution.
  const auto requests = requests_of(on);
  EXPECT_EQ(requests.count("claude-code") ? requests.at("claude-code") : 0, 3);
  EXPECT_EQ(requests.count("codex") ? requests.at("codex") : 0, 6);
  auto places = wsl_places(on);
  ASSERT_TRUE(places.count("Claude Code（WSL: Ubuntu）")) << on["places"].dump();
  EXPECT_EQ(places["Claude Code（WSL: Ubuntu）"]["wsl"], "Ubuntu");
  const std::string first = places["Claude Code（WSL: Ubuntu）"]["places"][0]["path"].get<std::string>();
  EXPECT_EQ(first.rfind(vireon::core::path_text(share / "Ubuntu" / "home" / "dev"), 0), 0U) << first;
  EXPECT_TRUE(places.count("Codex（WSL: Ubuntu）"));
  ASSERT_TRUE(places.count("WSL: Debian"));
  EXPECT_EQ(places["WSL: Debian"]["note"], "WSL 发行版 Debian 未运行，已跳过");
  EXPECT_FALSE(places.count("Claude Code（WSL: Debian）"));
  // wsl.exe was only ever asked which distributions run.
  const std::string calls = read_text(share / "calls.txt");
  EXPECT_FALSE(calls.empty());
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_EQ(line, "--list --running --quiet");
  }

  // The history is off here: it would keep the distributions' usage counted as usage whose logs
  // are gone, and this test is about what the collection reads.
  refresher.change_settings(
      rf::settings_change(Json::parse(R"({"wsl_sources": false, "keep_history": false})")));
  status = refresher.status();
  EXPECT_EQ(status["settings"]["wsl_sources"], false);
  EXPECT_EQ(status["has_wsl"], true) << "the setting stays offered while it is off";
  const Json off = build();
  EXPECT_TRUE(requests_of(off).empty()) << off["agents"].dump();
  EXPECT_TRUE(wsl_places(off).empty());
  EXPECT_EQ(read_text(share / "calls.txt"), calls) << "off, nothing is asked";
  // The file keeps it for the next start.
  EXPECT_EQ(rf::Refresher([](const rf::Refresher::PublishFn&) { return Json::object(); }, nullptr, options)
                .status()["settings"]["wsl_sources"],
            false);
  refresher.change_settings(rf::settings_change(Json::parse(R"({"wsl_sources": true})")));
  EXPECT_EQ(requests_of(build()), requests) << "on again, the same records";
}

TEST_F(WslBuild, WithNoDistributionRunningAllAreSkippedWithTheirNotes) {
  fs::remove(share / "running.txt");  // wsl.exe then fails, as it does with none running
  const Json payload = build();
  EXPECT_TRUE(requests_of(payload).empty());
  auto places = wsl_places(payload);
  EXPECT_EQ(places["WSL: Ubuntu"]["note"], "WSL 发行版 Ubuntu 未运行，已跳过");
  EXPECT_EQ(places["WSL: Debian"]["note"], "WSL 发行版 Debian 未运行，已跳过");
  EXPECT_EQ(places.size(), 2U);
}

}  // namespace
