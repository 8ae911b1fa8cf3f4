#pragma once
// The list of supported tools as a person asks for it: every registry row with where its data is
// looked for on this machine and whether anything is there.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vireon::collect::registry {

inline constexpr std::string_view REGISTRY_USAGE =
    "用法: vireon-registry               注册表的计数（JSON）\n"
    "      vireon-registry --list        每个支持的工具及其在本机查找的位置\n"
    "      vireon-registry --list --json 同上，JSON\n"
    "      vireon-registry --version\n";

// One object per row in table order: {"id", "name", "en", "vendor", "region", "form", "format",
// "status", "note", "paths": [{"template", "path", "found"}], "found"}; `path` is the template
// resolved on this machine, `found` whether it exists (for the row: whether any path does).
core::Json tool_list();

// The status as the list shows it: "已验证", "待验证", "本地数据加密", "仅服务端", "本机未见".
std::string status_label(std::string_view status);

// `tools` (from tool_list) as an aligned table for a terminal `width` columns wide (80 when 0 or
// less), with a closing count line.
std::string tool_table(const core::Json& tools, int width);

}  // namespace vireon::collect::registry
