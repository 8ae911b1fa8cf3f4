#pragma once
// The one JSON type of the program: objects keep their members in document order, and every text the
// program writes goes out through dump_json, which writes broken UTF-8 as U+FFFD instead of throwing.
#include <string>

#include <nlohmann/json.hpp>

namespace vireon::core {

using Json = nlohmann::ordered_json;

// Compact (indent < 0) or indented JSON text; invalid UTF-8 in texts becomes U+FFFD.
inline std::string dump_json(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The member `name` of an object when it is a text, else "" (missing, null, a number, not an
// object).
inline std::string text_member(const Json& obj, const char* name) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace vireon::core
