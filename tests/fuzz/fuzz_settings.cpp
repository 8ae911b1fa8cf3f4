// settings.json as the program reads it at start, and any JSON body as the settings route takes
// it: the result is always within the documented range.
#include "fuzz_support.hpp"
#include "refresher/store.hpp"

namespace fuzz = vireon::fuzz;
namespace refresher = vireon::refresher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::put("state/settings.json", data, size);
  const auto dir = [] { return fuzz::scratch() / "state"; };
  const refresher::Settings s = refresher::load_settings(dir);
  fuzz::require(s.refresh_minutes >= 0 && s.refresh_minutes <= 720);
  const vireon::core::Json body = vireon::core::Json::parse(fuzz::text(data, size), nullptr, false);
  if (!body.is_discarded()) {
    const refresher::Settings changed = refresher::apply_change(s, refresher::settings_change(body));
    fuzz::require(changed.refresh_minutes >= 0 && changed.refresh_minutes <= 720);
  }
  return 0;
}
