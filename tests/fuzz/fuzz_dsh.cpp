// A DSH session file (a zstd stream of JSON lines) through the DSH scan, on a home holding just
// that file.
#include <cstdlib>

#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"
#include "fuzz_support.hpp"
#include "platform/env.hpp"

namespace collect = vireon::collect;
namespace fuzz = vireon::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool env = [] {
    vireon::platform::set_env_var(vireon::platform::home_variable(),
                                  vireon::core::path_text(fuzz::scratch() / "home"));
    return true;
  }();
  (void)env;
  fuzz::put("home/.dsh/sessions/s/history.zstd", data, size);
  const auto result = collect::scan_dsh();
  fuzz::require(result.records.size() <= 1);
  return 0;
}
