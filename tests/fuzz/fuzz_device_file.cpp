// Another machine's device file as the sync exchange reads it: a refusal or records that keep the
// record rules, and what a file decodes to writes back to the same records.
#include "fuzz_support.hpp"
#include "sync/device_file.hpp"

namespace fuzz = vireon::fuzz;
namespace devsync = vireon::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text(data, size));
  const devsync::DecodeResult r = devsync::decode_device_file(text);
  if (r.problem != devsync::DecodeProblem::none) {
    fuzz::require(!r.why.empty());
    return 0;
  }
  fuzz::require(r.device.records.size() == r.device.header.records);
  for (const vireon::core::R& rec : r.device.records) {
    fuzz::require(rec.inp >= 0 && rec.cw >= 0 && rec.cr >= 0 && rec.out >= 0 && rec.think >= 0);
    fuzz::require(rec.cw_1h >= 0 && rec.cw_1h <= rec.cw);
    fuzz::require(!rec.tool_cost || *rec.tool_cost >= 0);
  }
  const devsync::DecodeResult again =
      devsync::decode_device_file(devsync::encode_device_file(r.device.header, r.device.records));
  fuzz::require(again.problem == devsync::DecodeProblem::none && again.device.records == r.device.records);
  return 0;
}
