// The date rule and the two ISO 8601 readers on any text, and the date rule on any JSON value.
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

namespace core = vireon::core;
namespace fuzz = vireon::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const std::string date = core::to_date(text);
  // A day, "unknown", or the fallback of at most ten characters; texts reach the rule as JSON
  // strings, so valid UTF-8 in gives valid UTF-8 out.
  if (core::utf8_valid(text)) {
    fuzz::require(date == "unknown" || (core::utf8_valid(date) && core::utf8_length(date) <= 10));
  }
  (void)core::parse_iso(text);
  (void)core::parse_iso_lenient(text);
  const core::Json v = core::Json::parse(text, nullptr, false);
  if (!v.is_discarded()) (void)core::to_date(v);
  return 0;
}
