#pragma once
// The source registry: the AI coding tools whose local data the collection knows about, as data.
// A new tool is one more row of the table in sources_registry.cpp; no code reads a row by name.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vireon::collect::registry {

// Notations a row's data is written in. Only the three no-usage values change what is done.
inline constexpr char FMT_CLAUDE_LIKE[] = "jsonl_claude_like";
inline constexpr char FMT_CODEX_ROLL[] = "jsonl_codex_rollout";
inline constexpr char FMT_SQL_TABLES[] = "sqlite_token_tables";
inline constexpr char FMT_SQL_NAMED[] = "sqlite_named";
inline constexpr char FMT_JSON_CHAT[] = "json_chat";
inline constexpr char FMT_JSONL_GEN[] = "jsonl_generic";
inline constexpr char FMT_LOG[] = "log_generic";
inline constexpr char FMT_ENC[] = "sqlcipher_encrypted";
// (FMT_API itself is a macro of the formatting library.)
inline constexpr char FMT_API_SYNC[] = "api_sync";
inline constexpr char FMT_NONE[] = "none";

struct Source {
  std::string id;      // unique, lower case with hyphens: the agent id of the row's records
  std::string cn;      // Chinese display name
  std::string en;      // English name
  std::string vendor;  // maker of the tool
  std::string region;  // "CN" or "INTL"
  std::string form;    // "cli", "cli-desktop", "ide", "plugin", "desktop", "api" or "dir"
  // Path templates with "/" separators and the placeholders {home}, {appdata}, {localappdata},
  // {xdg_data} and {xdg_config}; a template without one is absolute ("D:/Trae"). A "*" in a
  // segment matches any run of characters in a name ("{home}/.kimi/sessions/*/*/wire.jsonl").
  std::vector<std::string> paths;
  std::string fmt;
  std::string status;             // "verified", "candidate", "encrypted", "api_only" or "absent"
  std::string note;               // free remarks
  bool cache_in_input = false;    // input_tokens already include cache_read_input_tokens
  bool ratio_is_context = false;  // zero counts, the size in context_usage_ratio
};

// The rows in table order, fixed at load.
const std::vector<Source>& SOURCES();

// {"total", "by_status", "by_region"}, the inner maps in order of first appearance.
core::Json stats();

}  // namespace vireon::collect::registry
