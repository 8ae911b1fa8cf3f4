// One price file read as each kind the pricing takes: the bundled snapshot, a cached catalogue
// file and the user's custom-pricing.json.
#include "fuzz_support.hpp"
#include "pricing/pricing.hpp"

namespace fuzz = vireon::fuzz;
namespace pricing = vireon::pricing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::put("prices.json", data, size);
  std::string error;
  vireon::core::Json meta;
  (void)pricing::load_bundled(path, &error, &meta);
  (void)pricing::load_cache_file(path);
  (void)pricing::load_custom({path});
  return 0;
}
