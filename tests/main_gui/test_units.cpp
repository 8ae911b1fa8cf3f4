// The desktop side's pure parts: the icon file reader and resampler, the URL rules of the page
// bridge, and the title-bar attribute values.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "main/bridge.hpp"
#include "main/icon.hpp"
#include "main/tray.hpp"
#include "main/window.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::shell {
namespace {

std::string icon_bytes() {
  const auto bytes = core::read_file(VIREON_TEST_ICON);
  if (!bytes) throw std::runtime_error("test icon missing");
  return *bytes;
}

// An icon directory with the given (width byte, bit count) entries, each pointing at 4 bytes.
std::string directory(const std::vector<std::pair<int, int>>& entries) {
  std::string out = {0, 0, 1, 0, static_cast<char>(entries.size()), 0};
  const std::size_t data_at = 6 + 16 * entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto [w, bits] = entries[i];
    const std::uint32_t off = static_cast<std::uint32_t>(data_at + 4 * i);
    out += {static_cast<char>(w), static_cast<char>(w), 0, 0, 1, 0, static_cast<char>(bits), 0, 4, 0, 0, 0};
    out += {static_cast<char>(off & 0xFF), static_cast<char>(off >> 8), 0, 0};
  }
  out += std::string(4 * entries.size(), '\0');
  return out;
}

std::uint8_t alpha_at(const RgbaImage& img, int x, int y) {
  return img.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + x) * 4 + 3];
}

TEST(IconFile, TheProgramIconCarriesSixteenToTwoHundredFiftySix) {
  const std::string bytes = icon_bytes();
  const auto entries = read_ico_directory(bytes);
  std::vector<int> widths;
  for (const auto& e : entries) widths.push_back(e.width);
  EXPECT_EQ(widths.front(), 16);
  EXPECT_EQ(largest_entry(entries).width, 256);
  EXPECT_EQ(largest_entry(entries).height, 256);

  // Both kinds of stored image decode: the 256 px one is PNG data, the smaller ones bitmaps.
  for (const auto& e : entries) {
    SCOPED_TRACE(e.width);
    const RgbaImage img = decode_ico_entry(bytes, e);
    ASSERT_EQ(img.width, e.width);
    ASSERT_EQ(img.height, e.height);
    EXPECT_EQ(alpha_at(img, 0, 0), 0) << "rounded corner is transparent";
    EXPECT_EQ(alpha_at(img, e.width / 2, e.height / 2), 255) << "centre is opaque";
  }
}

TEST(IconFile, LoadIconGivesTheRequestedSquare) {
  const RgbaImage img = load_icon(VIREON_TEST_ICON, 64);
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  ASSERT_EQ(img.pixels.size(), 64u * 64u * 4u);
  EXPECT_EQ(alpha_at(img, 0, 0), 0);
  EXPECT_EQ(alpha_at(img, 32, 32), 255);
  EXPECT_THROW(load_icon("/nonexistent/icon.ico", 64), std::runtime_error);
}

TEST(IconFile, LargestEntryPrefersPixelsThenDepth) {
  const std::string bytes = directory({{32, 32}, {0, 8}, {48, 32}, {0, 32}});
  const auto entries = read_ico_directory(bytes);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].width, 256) << "a stored 0 means 256";
  const IcoEntry& best = largest_entry(entries);
  EXPECT_EQ(best.width, 256);
  EXPECT_EQ(best.bit_count, 32);
  EXPECT_EQ(best.offset, entries[3].offset);
}

TEST(IconFile, MalformedFilesAreRefused) {
  std::string out_of_file = directory({{16, 32}});
  out_of_file[6 + 12] = 100;  // offset past the end
  std::string cut = directory({{16, 32}, {32, 32}});
  cut.resize(20);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"cursor type", std::string("\0\0\2\0\1\0", 6) + std::string(16, '\0')},
      {"no images", std::string("\0\0\1\0\0\0", 6)},
      {"directory cut short", cut},
      {"image outside the file", out_of_file},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(read_ico_directory(bytes), std::runtime_error);
  }
  const std::string garbage = directory({{16, 32}});
  EXPECT_THROW(decode_ico_entry(garbage, read_ico_directory(garbage).front()), std::runtime_error);
}

RgbaImage filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  RgbaImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, a});
  return img;
}

TEST(Lanczos, FlatColourStaysFlatWhenShrinkingAndGrowing) {
  for (int from : {256, 48, 16}) {
    SCOPED_TRACE(from);
    const RgbaImage out = resample_lanczos(filled(from, from, 47, 212, 176, 255), 64, 64);
    ASSERT_EQ(out.width, 64);
    ASSERT_EQ(out.pixels.size(), 64u * 64u * 4u);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_EQ(out.pixels[i], 47);
      ASSERT_EQ(out.pixels[i + 1], 212);
      ASSERT_EQ(out.pixels[i + 2], 176);
      ASSERT_EQ(out.pixels[i + 3], 255);
    }
  }
}

TEST(Lanczos, TransparentNeighboursLeaveNoDarkFringe) {
  // Left half opaque red, right half transparent black: colour must not darken at the edge.
  RgbaImage img = filled(32, 32, 0, 0, 0, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 16; ++x) {
      auto* p = &img.pixels[(static_cast<std::size_t>(y) * 32 + x) * 4];
      p[0] = 255;
      p[3] = 255;
    }
  }
  const RgbaImage out = resample_lanczos(img, 64, 64);
  bool saw_partial = false;
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    const int a = out.pixels[i + 3];
    if (a < 8) continue;  // near-invisible pixels carry no visible colour
    saw_partial = saw_partial || a < 250;
    EXPECT_GE(out.pixels[i], 240) << "pixel " << i / 4 << " alpha " << a;
  }
  EXPECT_TRUE(saw_partial) << "the edge should be soft, not a hard cut";
  EXPECT_EQ(out.pixels[(10 * 64 + 63) * 4 + 3], 0) << "far right stays transparent";
}

TEST(Lanczos, RefusesEmptySizes) {
  EXPECT_THROW(resample_lanczos(filled(4, 4, 1, 2, 3, 4), 0, 64), std::invalid_argument);
  EXPECT_THROW(resample_lanczos(RgbaImage{}, 64, 64), std::invalid_argument);
}

// The tray image of a budget level: the icon as it is at 0, an amber dot at 80 and a red one at
// 100 in the lower right corner, the rest of the icon untouched.
TEST(BudgetIcon, LevelsColourTheCornerOnly) {
  const RgbaImage icon = load_icon(VIREON_TEST_ICON, TRAY_ICON_SIZE);
  EXPECT_EQ(budget_icon(icon, 0).pixels, icon.pixels);
  const auto pixel = [](const RgbaImage& img, int x, int y) {
    const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const int dot = TRAY_ICON_SIZE - TRAY_ICON_SIZE / 6;  // inside the dot, clear of its ring
  EXPECT_EQ(pixel(budget_icon(icon, 80), dot, dot), (std::array<int, 4>{0xF5, 0x9E, 0x0B, 0xFF}));
  EXPECT_EQ(pixel(budget_icon(icon, 100), dot, dot), (std::array<int, 4>{0xDC, 0x26, 0x26, 0xFF}));
  const RgbaImage red = budget_icon(icon, 100);
  for (const auto& [x, y] :
       {std::pair{2, 2}, std::pair{TRAY_ICON_SIZE / 2, 4}, std::pair{4, TRAY_ICON_SIZE - 4}})
    EXPECT_EQ(pixel(red, x, y), pixel(icon, x, y)) << x << "," << y;
  EXPECT_TRUE(budget_icon(RgbaImage{}, 100).pixels.empty());
}

TEST(Bridge, OnlyAbsoluteWebUrlsGoToTheBrowser) {
  struct Case {
    const char* url;
    bool web;
  };
  const Case cases[] = {
      {"https://example.com/x?y=1#z", true},
      {"HTTP://Example.com", true},
      {"http://127.0.0.1:8420/", true},
      {"", false},
      {"/relative/path", false},
      {"example.com", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"mailto:a@b.c", false},
      {"ftp://example.com/", false},
      {"https://", false},
      {"https:///path-only", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\n--flag", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_web_url(c.url), c.web);
  }

  std::vector<std::string> launched;
  set_browser_launcher([&](const std::string& url) { launched.push_back(url); });
  for (const auto& c : cases) open_external(c.url);
  set_browser_launcher([](const std::string&) { throw std::runtime_error("no browser"); });
  EXPECT_NO_THROW(open_external("https://example.com/"));
  reset_browser_launcher();
  EXPECT_EQ(launched, (std::vector<std::string>{"https://example.com/x?y=1#z", "HTTP://Example.com",
                                                "http://127.0.0.1:8420/"}));
}

TEST(Bridge, OriginRules) {
  EXPECT_EQ(origin_of("http://127.0.0.1:8420/"), "http://127.0.0.1:8420");
  EXPECT_EQ(origin_of("http://127.0.0.1:8420"), "http://127.0.0.1:8420");
  EXPECT_EQ(origin_of("http://127.0.0.1:8420?x"), "http://127.0.0.1:8420");
  EXPECT_EQ(origin_of("no-scheme"), "");
  const char* origin = "http://127.0.0.1:8420";
  struct Case {
    const char* uri;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8420/", true},
      {"http://127.0.0.1:8420", true},
      {"http://127.0.0.1:8420/static/x", true},
      {"http://127.0.0.1:8420#top", true},
      {"http://127.0.0.1:84201/", false},
      {"http://127.0.0.1:8420@evil.example/", false},
      {"http://127.0.0.1:8421/", false},
      {"https://127.0.0.1:8420/", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(same_origin(c.uri, origin), c.same);
  }
}

TEST(TrayTooltip, TodaysRowsOnly) {
  const char* today = "2026-03-02";
  const auto row = [](const char* date, double tokens, double cost, int requests, int unpriced,
                      const char* model = "claude-sonnet-4-5") {
    return core::Json{{"date", date}, {"model", model},       {"tokens", tokens},
                      {"cost", cost}, {"requests", requests}, {"unpriced", unpriced}};
  };
  struct Case {
    const char* name;
    core::Json matrix;
    const char* tooltip;
  };
  const Case cases[] = {
      {"no rows", core::Json::array(), "Vireon\n今日暂无用量"},
      {"only other days and undated",
       core::Json::array({row("2026-03-01", 5e6, 3, 9, 0), row("unknown", 10, 0, 1, 1)}),
       "Vireon\n今日暂无用量"},
      {"summed over today's rows",
       core::Json::array({row(today, 1200000, 1.5, 3, 0), row("2026-03-01", 9e9, 99, 1, 0),
                          row(today, 34567, 1234.0, 2, 0)}),
       "Vireon\n今日 1.23M Token · $1,235.50"},
      {"small figures", core::Json::array({row(today, 999, 0.004, 1, 0)}),
       "Vireon\n今日 999 Token · $0.0040"},
      {"rounding up to the next unit", core::Json::array({row(today, 999999, 0, 1, 0)}),
       "Vireon\n今日 1M Token · $0.00"},
      {"partly unpriced", core::Json::array({row(today, 2500, 0.01, 2, 1)}),
       "Vireon\n今日 2.5K Token · $0.01（部分未计价）"},
      {"all unpriced", core::Json::array({row(today, 12000, 0, 4, 4)}), "Vireon\n今日 12K Token · 未计价"},
      {"plan usage is not unpriced",
       core::Json::array({row(today, 3000, 0, 2, 2, "glm-4.6"), row(today, 1000, 0.5, 1, 0)}),
       "Vireon\n今日 4K Token · $0.50（含套餐）"},
      {"only plan usage", core::Json::array({row(today, 3000, 0, 2, 2, "glm-4.6")}),
       "Vireon\n今日 3K Token · 套餐"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Json payload{{"matrix", c.matrix},
                             {"kpi_all", {{"plan_models", core::Json::array({"glm-4.6"})}}}};
    EXPECT_EQ(usage_tooltip(payload, today), c.tooltip);
  }
  EXPECT_EQ(usage_tooltip(core::Json{{"building", true}}, today), "Vireon\n今日暂无用量") << "a placeholder";
  // The menu's line in the display currency.
  const core::Json cny{{"matrix", core::Json::array({row(today, 2000, 2, 1, 0)})}};
  EXPECT_EQ(usage_status(cny, today, {"CNY", 7.1}), "今日 2K Token · ¥14.20");
}

// What an export becomes once the dialog answered: the file written whole, or why not.
TEST(SaveExport, WritesTheChosenFileOrSaysWhyNot) {
  vireon::testing::FixtureHome h;
  const std::filesystem::path target = h.root() / "导出.csv";
  const auto choose = [](std::optional<std::filesystem::path> p) {
    return [p](const platform::SaveDialog&) { return p; };
  };
  EXPECT_EQ(save_export("a.csv", "\xEF\xBB\xBF日期\r\n", "csv", choose(target)),
            (core::Json{{"ok", true}, {"path", core::path_text(target)}}));
  EXPECT_EQ(core::read_file(target), "\xEF\xBB\xBF日期\r\n");
  EXPECT_EQ(save_export("a.csv", "new", "csv", choose(target))["ok"], true)
      << "the dialog asked before replacing";
  EXPECT_EQ(core::read_file(target), "new");
  EXPECT_EQ(save_export("a.csv", "x", "csv", choose(std::nullopt)),
            (core::Json{{"ok", false}, {"cancelled", true}}));
  const core::Json failed = save_export("a.csv", "x", "csv", choose(h.root() / "missing" / "a.csv"));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"].get<std::string>().rfind("无法写入 ", 0), 0u) << failed.dump();
  EXPECT_NE(failed["error"].get<std::string>().find('\n'), std::string::npos) << "the detail on its own line";

  struct Case {
    const char* name;
    const char* kind;
    const char* offered;
    const char* pattern;
  };
  const Case cases[] = {{"vireon-all-20250131-140509.csv", "csv", "vireon-all-20250131-140509.csv", "*.csv"},
                        {"../../etc/x.json", "json", "_.._etc_x.json", "*.json"},
                        {"a\\b:c\n.txt", "other", "a_b_c_.txt", ""},
                        {"...", "csv", "vireon-export", "*.csv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::SaveDialog d = export_dialog(c.name, c.kind);
    EXPECT_EQ(d.default_name, c.offered);
    EXPECT_EQ(d.pattern, c.pattern);
  }
}

TEST(Titlebar, AttributeValuesInOrder) {
  using Seq = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(titlebar_attributes(true), (Seq{{20, 1}, {35, 1184017}, {36, 7829368}, {34, 4294967294u}}));
  EXPECT_EQ(titlebar_attributes(false), (Seq{{20, 0}, {35, 16448251}, {36, 7237238}, {34, 4294967294u}}));
}

}  // namespace
}  // namespace vireon::shell
