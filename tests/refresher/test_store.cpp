/*
 * Pins down how settings and the last build's snapshot pass between JSON files and memory: what
 * loading accepts, normalises or refuses, and the exact text that saving leaves. Most tests put
 * raw text into a temporary folder, load it through a folder function and compare the result with
 * a table of cases. Edits take two steps: settings_change turns a JSON body into a change, and
 * apply_change merges that into existing Settings; saving is a separate call that reports failure
 * through its result. The last test covers the folders used when no folder function is supplied.
 */
#include "refresher/store.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "core/files.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::refresher {
namespace {

namespace fs = std::filesystem;

// home must stay declared before dir: members are initialised in declaration order, and dir is
// computed from home.root(). The constructor creates the folder up front because the tests write
// files straight into it.
struct Folder {
  vireon::testing::FixtureHome home;
  fs::path dir = home.root() / "state";
  Folder() { fs::create_directories(dir); }
  DirFn fn() const {
    // The path is captured by value, so the returned function does not refer back to this Folder.
    return [d = dir] { return d; };
  }
  void write(const char* name, std::string_view text) const { home.write(dir / name, text); }
  // The marker keeps an absent file distinct from an empty one, so a comparison fails with a
  // readable text instead of matching "".
  std::string read(const char* name) const { return core::read_file(dir / name).value_or("<missing>"); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted before tests compare the
    // whole list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Fractions are cut toward zero before the range applies: 2.9 gives 2, and -0.5 gives 0, which is
// kept as a value of its own. Other negatives rise to 1 and large values stop at 720, even those
// too big for an integer type. Text counts only if it is a whole integer after trimming: " -7 "
// becomes -7 and then 1, while "2.5" falls back to the default 5. A boolean is not taken as a
// number, so true gives 5, not 1.
TEST(Settings, FileValuesAreNormalised) {
  struct Case {
    const char* file;
    int want;
  };
  const Case cases[] = {
      {R"({"refresh_minutes": 0})", 0},
      {R"({"refresh_minutes": -3})", 1},
      {R"({"refresh_minutes": 721})", 720},
      {R"({"refresh_minutes": "15"})", 15},
      {R"({"refresh_minutes": " -7 "})", 1},
      {R"({"refresh_minutes": 2.9})", 2},
      {R"({"refresh_minutes": -0.5})", 0},
      {R"({"refresh_minutes": "abc"})", 5},
      {R"({"refresh_minutes": "2.5"})", 5},
      {R"({"refresh_minutes": null})", 5},
      {R"({"refresh_minutes": [10]})", 5},
      {R"({"refresh_minutes": {"v": 10}})", 5},
      {R"({"refresh_minutes": true})", 5},
      {R"({"refresh_minutes": 1e400})", 5},  // not valid JSON for the parser: defaults
      {R"({"refresh_minutes": 1e300})", 720},
      {R"({"refresh_minutes": 123456789012345678901234567890})", 720},
      {R"({"refresh_minutes": "99999999999999999999999"})", 720},
      {R"({"refresh_minutes": -99999999999999999999999})", 1},
      {R"({"refresh_minutes": Infinity})", 5},
      {R"({"other": 3})", 5},
      {R"([1, 2])", 5},
      {"not json", 5},
      {"", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Folder f;
    f.write("settings.json", c.file);
    const Settings s = load_settings(f.fn());
    EXPECT_EQ(settings_json(s)["refresh_minutes"], c.want);
  }
  Folder none;
  EXPECT_EQ(load_settings(none.fn()).refresh_minutes, 5);
  // JSON text cannot express infinity or NaN, so these two go directly to clamp_refresh; both give
  // the default rather than the upper limit.
  EXPECT_EQ(clamp_refresh(Json(std::numeric_limits<double>::infinity())), 5);
  EXPECT_EQ(clamp_refresh(Json(std::numeric_limits<double>::quiet_NaN())), 5);
}

// CNY has a built-in rate of 7.1, while JPY needs one in the file. Currency and rate stand or fall
// together: when either is unusable the result is USD at 1, never the named currency with a
// made-up rate. The code is matched without regard to case and stored in capitals.
TEST(Settings, DisplayCurrencyFromTheFile) {
  struct Case {
    std::string_view file;
    std::string_view currency;
    double rate;
  };
  const Case cases[] = {
      {R"({"refresh_minutes": 5})", "USD", 1},
      {R"({"currency": "CNY"})", "CNY", 7.1},
      {R"({"currency": "cny", "currency_rate": 7.25})", "CNY", 7.25},
      {R"({"currency": "JPY", "currency_rate": 150})", "JPY", 150},
      {R"({"currency": "JPY"})", "USD", 1},                           // no rate: refused
      {R"({"currency": "KRW", "currency_rate": "lots"})", "USD", 1},  // no usable rate
      {R"({"currency": "TWD", "currency_rate": 1e9})", "USD", 1},     // beyond any real rate
      {R"({"currency": "BTC", "currency_rate": 1})", "USD", 1},       // not offered
      {R"({"currency": "USD", "currency_rate": 3})", "USD", 1},       // the dollar is 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Folder f;
    f.write("settings.json", c.file);
    const Settings s = load_settings(f.fn());
    EXPECT_EQ(s.currency, c.currency);
    EXPECT_EQ(s.currency_rate, c.rate);
  }
  // A rate alone applies to the currency in force.
  Settings hkd =
      apply_change(Settings{}, settings_change(Json::parse(R"({"currency":"HKD","currency_rate":7.8})")));
  // This change names no currency, so HKD stays and only its rate moves from 7.8 to 7.75.
  hkd = apply_change(hkd, settings_change(Json::parse(R"({"currency_rate":7.75})")));
  EXPECT_EQ(
      settings_json(hkd),
      Json::parse(R"({"refresh_minutes":5,"auto_update_check":true,"currency":"HKD","currency_rate":7.75})"));
}

TEST(Settings, WrittenIndentedWithoutFinalBreakAndExtraKeysDropped) {
  Folder f;
  f.write("settings.json", R"({"extra": "字", "refresh_minutes": "15"})");
  const Settings s = load_settings(f.fn());
  EXPECT_TRUE(save_settings(s, f.fn()));
  EXPECT_EQ(settings_json(s), Json::parse(R"({"refresh_minutes":15,"auto_update_check":true})"));
  // Comparing raw text also fixes the member order and the two-space indent, and shows that the
  // string "15" was written back as a number.
  EXPECT_EQ(f.read("settings.json"), "{\n  \"refresh_minutes\": 15,\n  \"auto_update_check\": true\n}");
  EXPECT_EQ(f.files(), std::vector<std::string>{"settings.json"});  // no temporary file left
}

TEST(Settings, FailedWriteKeepsTheNormalisedValue) {
  Folder f;
  // Two missing levels: saving must neither create the parents nor throw, only return false.
  const DirFn missing = [d = f.dir / "gone" / "deeper"] { return d; };
  // The limit is applied while merging, before any write, so 900 is already 720 when the save
  // fails.
  const Settings s = apply_change(Settings{}, settings_change(Json::parse(R"({"refresh_minutes": 900})")));
  EXPECT_EQ(s.refresh_minutes, 720);
  EXPECT_FALSE(save_settings(s, missing));
  EXPECT_FALSE(fs::exists(f.dir / "gone"));
}

TEST(Settings, AChangeReplacesOnlyTheMembersItNames) {
  const Settings ten{10};
  EXPECT_EQ(apply_change(ten, settings_change(Json::object())), ten);
  EXPECT_EQ(apply_change(ten, settings_change(Json::parse(R"({"other": 3})"))), ten);
  // A body that is not an object names no members, so it acts like an empty change.
  EXPECT_EQ(apply_change(ten, settings_change(Json::parse("[1, 2]"))), ten);
  // A named member that is unusable gives the default, not the old value.
  EXPECT_EQ(apply_change(ten, settings_change(Json::parse(R"({"refresh_minutes": null})"))).refresh_minutes,
            5);
  EXPECT_EQ(apply_change(ten, settings_change(Json::parse(R"({"refresh_minutes": 0})"))).refresh_minutes, 0);
  // The automatic update check changes only for a true or false value.
  for (const char* text :
       {R"({"auto_update_check": "no"})", R"({"auto_update_check": 0})", R"({"auto_update_check": null})"}) {
    // The starting value is true, so treating "no", 0 or null as false would show up here.
    EXPECT_TRUE(apply_change(ten, settings_change(Json::parse(text))).auto_update_check) << text;
  }
  const Settings off = apply_change(ten, settings_change(Json::parse(R"({"auto_update_check": false})")));
  EXPECT_FALSE(off.auto_update_check);
  EXPECT_EQ(off.refresh_minutes, 10);
  EXPECT_EQ(settings_json(off), Json::parse(R"({"refresh_minutes":10,"auto_update_check":false})"));
}

TEST(Settings, SyncFolderAndDeviceName) {
  // Built with fs::absolute so that the path counts as absolute on whichever platform runs the
  // test; the folder itself is not created.
  const std::string abs_folder = fs::absolute(fs::path("sync")).string();
  const Settings set = apply_change(Settings{}, settings_change(Json{{"sync_folder", " " + abs_folder + " "},
                                                                     {"device_name", " 书房 desk "}}));
  EXPECT_EQ(set.sync_folder, abs_folder);
  EXPECT_EQ(set.device_name, "书房 desk");
  // Appended after the other members, and only while set.
  EXPECT_EQ(settings_json(set).dump(), Json({{"refresh_minutes", 5},
                                             {"auto_update_check", true},
                                             {"sync_folder", abs_folder},
                                             {"device_name", "书房 desk"}})
                                           .dump());
  EXPECT_EQ(settings_json(Settings{}).size(), 2u);
  // An empty string is a valid value that clears the folder, unlike the refused values below.
  EXPECT_EQ(apply_change(set, settings_change(Json{{"sync_folder", ""}})).sync_folder, "");
  // An overlong name is shortened, not refused: 80 letters become 64.
  EXPECT_EQ(
      apply_change(Settings{}, settings_change(Json{{"device_name", std::string(80, 'n')}})).device_name,
      std::string(64, 'n'));

  // Refused, changing nothing: a relative path, a control character, a value that is no text.
  for (const Json& bad :
       {Json{{"sync_folder", "relative/dir"}}, Json{{"sync_folder", abs_folder + "/a\nb"}},
        Json{{"sync_folder", 3}}, Json{{"device_name", "a\tb"}}, Json{{"device_name", nullptr}}}) {
    // Refused sync values are reported in sync_error, apart from error, and the change then leaves
    // the whole Settings equal to what it was.
    const SettingsChange c = settings_change(bad);
    EXPECT_TRUE(c.sync_error) << bad.dump();
    EXPECT_FALSE(c.error) << bad.dump();
    EXPECT_EQ(apply_change(set, c), set) << bad.dump();
  }
  // In the file, an unusable sync value costs only itself.
  Folder f;
  f.write("settings.json", R"({"currency": "CNY", "sync_folder": "not/absolute", "device_name": "x"})");
  const Settings loaded = load_settings(f.fn());
  EXPECT_EQ(loaded.currency, "CNY");
  EXPECT_EQ(loaded.sync_folder, "");
}

TEST(Snapshot, AcceptanceChecks) {
  // This part is valid, so a rejected case that uses it can fail only because of its fmt or
  // built_at.
  const std::string good_data = R"({"matrix":[],"agents":[],"range":{"min":null,"max":null}})";
  struct Case {
    std::string text;
    bool accepted;
  };
  // fmt must be a number equal to 1, so 1.0 passes but "1" and true do not. built_at must be a
  // string, though its content is not checked: "t" passes. Inside data, matrix and agents must be
  // arrays and range an object.
  const Case cases[] = {
      {R"({"fmt":1,"built_at":"2025-01-31T14:05:09+08:00","data":)" + good_data + "}", true},
      {R"({"fmt":1.0,"built_at":"t","data":)" + good_data + "}", true},
      {R"({"fmt":2,"built_at":"t","data":)" + good_data + "}", false},
      {R"({"fmt":"1","built_at":"t","data":)" + good_data + "}", false},
      {R"({"fmt":true,"built_at":"t","data":)" + good_data + "}", false},
      {R"({"built_at":"t","data":)" + good_data + "}", false},
      {R"({"fmt":1,"built_at":5,"data":)" + good_data + "}", false},
      {R"({"fmt":1,"data":)" + good_data + "}", false},
      {R"({"fmt":1,"built_at":"t","data":[]})", false},
      {R"({"fmt":1,"built_at":"t","data":{"matrix":[],"agents":[]}})", false},
      {R"({"fmt":1,"built_at":"t","data":{"matrix":[],"agents":{},"range":{}}})", false},
      {R"({"fmt":1,"built_at":"t","data":{"matrix":{},"agents":[],"range":{}}})", false},
      {R"({"fmt":1,"built_at":"t","data":{"matrix":[],"agents":[],"range":[]}})", false},
      {R"([{"fmt":1}])", false},
      {R"({"fmt":1,"built_at":"t","data":{"matrix":[],"agents":[],"ra)", false},  // truncated
      {"", false},
      {"\xff\xfe garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Folder f;
    f.write("last-build.json", c.text);
    const StoredSnapshot s = load_snapshot(f.fn());
    // Loading is all or nothing: a rejected file yields neither data nor a build time.
    EXPECT_EQ(s.data != nullptr, c.accepted);
    EXPECT_EQ(s.built_at.has_value(), c.accepted);
  }
  Folder none;
  EXPECT_EQ(load_snapshot(none.fn()).data, nullptr);
}

TEST(Snapshot, WrittenCompactAndReadBack) {
  Folder f;
  const Json data =
      Json::parse(R"({"matrix":[{"agent":"代理"}],"agents":[],"range":{"min":null,"max":null}})");
  ASSERT_TRUE(save_snapshot(data, "2025-01-31T14:05:09+08:00", f.fn()));
  EXPECT_EQ(
      f.read("last-build.json"),
      R"({"fmt":1,"built_at":"2025-01-31T14:05:09+08:00","data":{"matrix":[{"agent":"代理"}],"agents":[],)"
      R"("range":{"min":null,"max":null}}})");
  const StoredSnapshot s = load_snapshot(f.fn());
  ASSERT_NE(s.data, nullptr);
  EXPECT_EQ(*s.data, data);
  EXPECT_EQ(s.built_at, "2025-01-31T14:05:09+08:00");
  EXPECT_EQ(f.files(), std::vector<std::string>{"last-build.json"});
}

TEST(Snapshot, InvalidUtf8IsReplacedNotFatal) {
  Folder f;
  Json data = Json::parse(R"({"matrix":[],"agents":[],"range":{}})");
  // The byte 0xFF cannot occur in UTF-8, and the JSON library's default dump throws on it. Saving
  // has to replace it with U+FFFD, the three bytes EF BF BD expected below, or one bad string
  // would cost the whole snapshot.
  data["note"] = std::string("bad \xff byte");
  ASSERT_TRUE(save_snapshot(data, "t", f.fn()));
  const StoredSnapshot s = load_snapshot(f.fn());
  ASSERT_NE(s.data, nullptr);
  EXPECT_EQ((*s.data)["note"], "bad \xEF\xBF\xBD byte");
}

TEST(StateFolder, LocalAppDataElseTheStateAndConfigFolders) {
  vireon::testing::FixtureHome home;
  // The second pair of parentheses calls the folder function that default_dir returns. With
  // LOCALAPPDATA set, state and settings share one folder; without it they part.
  EXPECT_EQ(default_dir()(), home.local() / "Vireon");
  EXPECT_EQ(default_settings_dir()(), home.local() / "Vireon");
  home.unset("LOCALAPPDATA");
  // The XDG variables are cleared as well, since a value in them would take precedence over the
  // folders under the home directory.
  home.unset("XDG_STATE_HOME");
  home.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(default_dir()(), home.home() / ".local" / "state" / "vireon");
  EXPECT_EQ(default_settings_dir()(), home.home() / ".config" / "vireon");
}

}  // namespace
}  // namespace vireon::refresher
