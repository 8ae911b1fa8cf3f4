// last-build.json through the acceptance checks of the stored build: either refused whole or a
// payload object with its build time.
#include "fuzz_support.hpp"
#include "refresher/store.hpp"

namespace fuzz = vireon::fuzz;
namespace refresher = vireon::refresher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const refresher::StoredSnapshot snap = refresher::parse_snapshot(std::string(fuzz::text(data, size)));
  fuzz::require(!snap.data || snap.data->is_object());
  return 0;
}
