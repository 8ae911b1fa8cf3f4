/*
 * Builds a JSON list of the registry rows with their path templates resolved on this machine, and
 * lays such a list out as a text table. The two halves meet only in the JSON: the table reads the
 * keys the list writes, with defaults for absent ones. The disk is consulted while the list is
 * built; the table works from its arguments alone. Widths are counted in display columns, because
 * Chinese labels take a different number of bytes than columns.
 */
#include "collect/registry/tool_list.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "collect/registry/listing.hpp"
#include "collect/registry/sources_registry.hpp"
#include "core/figures.hpp"
#include "core/paths.hpp"

namespace vireon::collect::registry {
namespace {

constexpr int DEFAULT_WIDTH = 80;
constexpr int MIN_PLACE_WIDTH = 20;
constexpr int MIN_NAME_WIDTH = 12;
constexpr int GAP = 2;

// Text already as wide as `width` gets no blanks: the max stops a negative difference from
// becoming a huge size_t.
std::string pad(const std::string& s, int width) {
  return s + std::string(static_cast<std::size_t>(std::max(0, width - core::figures::display_width(s))), ' ');
}

}  // namespace

// A status outside the five known ones is shown as it stands.
std::string status_label(std::string_view status) {
  if (status == "verified") return "已验证";
  if (status == "candidate") return "待验证";
  if (status == "encrypted") return "本地数据加密";
  if (status == "api_only") return "仅服务端";
  if (status == "absent") return "本机未见";
  return std::string(status);
}

core::Json tool_list() {
  core::Json out = core::Json::array();
  for (const Source& row : SOURCES()) {
    core::Json paths = core::Json::array();
    bool any = false;
    for (const std::string& templ : row.paths) {
      // A template with "*" segments or editor variants names several roots: the first that is
      // there stands for it, else its plain expansion.
      fs::path p = reg_path(templ);
      bool found = false;
      for (const fs::path& root : reg_roots(templ)) {
        std::error_code ec;
        // The error_code form keeps a root that cannot be checked from throwing and ending the
        // whole list.
        if (fs::exists(root, ec)) {
          p = root;
          found = true;
          break;
        }
      }
      any = any || found;
      paths.push_back(core::Json{{"template", templ}, {"path", core::path_text(p)}, {"found", found}});
    }
    out.push_back(core::Json{{"id", row.id},
                             {"name", row.cn.empty() ? row.id : row.cn},
                             {"en", row.en},
                             {"vendor", row.vendor},
                             {"region", row.region},
                             {"form", row.form},
                             {"format", row.fmt},
                             {"status", row.status},
                             {"note", row.note},
                             {"paths", std::move(paths)},
                             {"found", any}});
  }
  return out;
}

std::string tool_table(const core::Json& tools, int width) {
  if (width <= 0) width = DEFAULT_WIDTH;
  struct Line {
    std::string name, id, vendor, form, status, place;
  };
  std::vector<Line> lines;
  int found = 0;
  for (const core::Json& t : tools) {
    std::string place = "未找到";
    // The first path marked found fills the cell; further ones are left to the JSON.
    for (const core::Json& p : t.value("paths", core::Json::array())) {
      if (p.value("found", false)) {
        place = "找到 " + p.value("path", std::string());
        break;
      }
    }
    if (t.value("paths", core::Json::array()).empty()) place = "无本地数据";
    if (t.value("found", false)) ++found;
    lines.push_back({t.value("name", std::string()), t.value("id", std::string()),
                     t.value("vendor", std::string()), t.value("form", std::string()),
                     status_label(t.value("status", std::string())), place});
  }
  const Line head{"工具", "ID", "厂商", "形态", "状态", "本机"};
  // The place is not among the fixed columns: it comes last, takes the room left over and is never
  // dropped.
  constexpr std::size_t FIXED_COLUMNS = 5;
  const auto cells = [](const Line& l) {
    return std::array<const std::string*, FIXED_COLUMNS>{&l.name, &l.id, &l.vendor, &l.form, &l.status};
  };
  std::array<int, FIXED_COLUMNS> w{};
  for (const Line* l : {&head}) {
    for (std::size_t i = 0; i < FIXED_COLUMNS; ++i) w[i] = core::figures::display_width(*cells(*l)[i]);
  }
  for (const Line& l : lines) {
    for (std::size_t i = 0; i < FIXED_COLUMNS; ++i)
      w[i] = std::max(w[i], core::figures::display_width(*cells(l)[i]));
  }
  // Narrow terminals: the form goes first, then the vendor, then the names are cut in the middle.
  std::array<bool, FIXED_COLUMNS> shown{true, true, true, true, true};
  // Recomputed from the current `w` and `shown` at each call, so every step below sees what the
  // earlier ones saved.
  const auto fixed = [&] {
    int sum = 0;
    for (std::size_t i = 0; i < FIXED_COLUMNS; ++i) sum += shown[i] ? w[i] + GAP : 0;
    return sum;
  };
  // With columns 20, 16, 10, 8 and 12 wide, fixed() is 76. At width 80, 76 + 20 is too much, so
  // the form goes (66); 86 is still too much, so the vendor goes (54), and 74 fits.
  for (std::size_t drop : {std::size_t{3}, std::size_t{2}}) {
    if (fixed() + MIN_PLACE_WIDTH > width) shown[drop] = false;
  }
  // The name gives way before the ID, each by the excess but not below 12. At width 64 the 74
  // above is 10 too wide: the name goes from 20 to 12, then the ID from 16 to 14.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}}) {
    if (fixed() + MIN_PLACE_WIDTH > width)
      w[cut] = std::max(MIN_NAME_WIDTH, w[cut] - (fixed() + MIN_PLACE_WIDTH - width));
  }
  int longest_place = 0;
  for (const Line& l : lines) longest_place = std::max(longest_place, core::figures::display_width(l.place));
  // In a very narrow terminal the room left can be negative, hence the minimum; the longest place
  // caps the column so the dashes do not run past the text.
  const int place_width = std::min(longest_place, std::max(MIN_PLACE_WIDTH, width - fixed()));
  std::string out;
  const auto emit = [&](const Line& l) {
    std::string text;
    for (std::size_t i = 0; i < FIXED_COLUMNS; ++i) {
      if (shown[i]) text += pad(core::figures::cut_middle(*cells(l)[i], w[i]), w[i] + GAP);
    }
    text += core::figures::cut_middle(l.place, place_width);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  };
  emit(head);
  out += std::string(static_cast<std::size_t>(std::min(width, fixed() + place_width)), '-') + "\n";
  for (const Line& l : lines) emit(l);
  out += fmt::format("共 {} 个工具，本机找到 {} 个的数据位置。\n", lines.size(), found);
  return out;
}

}  // namespace vireon::collect::registry
