// A POST /api/settings body as the route reads it: within the body bounds (checked in one pass, so
// no body costs more than linear time) the value is the one a plain parse gives, and the change it
// makes keeps the settings within their range.
#include "fuzz_support.hpp"
#include "refresher/store.hpp"
#include "server/http.hpp"

namespace fuzz = vireon::fuzz;
namespace refresher = vireon::refresher;
using vireon::core::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  Json body;
  const auto read = vireon::server::read_json_body(text, body);
  if (read == vireon::core::JsonRead::invalid) {
    fuzz::require(Json::parse(text.begin(), text.end(), nullptr, false).is_discarded());
    return 0;
  }
  if (read != vireon::core::JsonRead::ok) return 0;
  fuzz::require(body == Json::parse(text.begin(), text.end(), nullptr, false));
  const refresher::Settings s =
      refresher::apply_change(refresher::Settings{}, refresher::settings_change(body));
  fuzz::require(s.refresh_minutes >= 0 && s.refresh_minutes <= refresher::MAX_REFRESH);
  return 0;
}
