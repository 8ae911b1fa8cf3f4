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

}  // namespace vireon::core
