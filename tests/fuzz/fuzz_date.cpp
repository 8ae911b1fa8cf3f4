// The date rule and the two ISO 8601 readers on any text, and the date rule on any JSON value.
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "fuzz_support.hpp"

namespace core = vireon::core;
namespace fuzz = vireon::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const std::string date = core::to_date(text);
  // A day, "unknown", or the ten-character fallback: never longer than a day's text.
  fuzz::require(date.size() <= 10 || date == "unknown");
  (void)core::parse_iso(text);
  (void)core::parse_iso_lenient(text);
  const core::Json v = core::Json::parse(text, nullptr, false);
  if (!v.is_discarded()) (void)core::to_date(v);
  return 0;
}
