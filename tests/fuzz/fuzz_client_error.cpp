// A client-error body as the route reads it: within the body bounds, then its msg and src as log
// text. However large or nested a member is, its text is made only as far as the cut reaches, and
// once cut it is the text a whole dump gives, cut (containers deeper than the text's depth bound
// excepted); the line stays within its range.
#include <string>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "server/client_error.hpp"
#include "server/http.hpp"

namespace fuzz = vireon::fuzz;
namespace server = vireon::server;
namespace core = vireon::core;
using nlohmann::json;

namespace {

std::size_t depth_of(const json& v) {
  if (!v.is_structured() || v.empty()) return 0;
  std::size_t d = 0;
  for (const auto& item : v) d = std::max(d, depth_of(item));
  return d + 1;
}

// What the route writes of a member: its text, repaired and cut.
std::string shown(const std::string& text, std::size_t chars) {
  return core::cut_chars(core::utf8_repair(text), chars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json body;
  if (server::read_json_body(fuzz::text(data, size), body) != core::JsonRead::ok || !body.is_object())
    return 0;
  const long long line = server::client_line(body);
  fuzz::require(line >= 0 && line <= server::CLIENT_LINE_MAX);
  for (const auto& [key, chars] :
       {std::pair{"msg", server::CLIENT_MSG_CHARS}, std::pair{"src", server::CLIENT_SRC_CHARS}}) {
    const std::string text = server::client_text(body, key, chars);
    const auto it = body.find(key);
    if (it == body.end() || !it->is_structured() || it->empty()) continue;
    // Bounded: at most the bound, one last scalar and the closing brackets beyond it.
    fuzz::require(text.size() <= chars * 4 + 4 + size + 2 * server::CLIENT_TEXT_DEPTH);
    if (depth_of(*it) <= server::CLIENT_TEXT_DEPTH) {
      const std::string whole = it->dump(-1, ' ', false, json::error_handler_t::replace);
      fuzz::require(shown(text, chars) == shown(whole, chars));
    }
  }
  return 0;
}
