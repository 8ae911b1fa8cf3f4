// The record reader on files: the input as a log (.jsonl, and .NDJSON for the name's case) and as
// a whole JSON document. A log gives no more records than it has lines and a document no more
// than it has objects, every record of a document is a map, and a callback that returns true
// stops the reader at once. Each record goes through the usage search and the context rules.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "collect/recognize/recognize.hpp"
#include "fuzz_support.hpp"

namespace rec = vireon::collect::recognize;
namespace fuzz = vireon::fuzz;

namespace {

void check(const std::optional<rec::Usage>& u) {
  if (!u) return;
  fuzz::require(u->inp >= 0 && u->cw >= 0 && u->cr >= 0 && u->out >= 0 && u->think >= 0);
}

void through_rules(rec::Element v) {
  check(rec::find_usage(v, {true, true}));
  (void)rec::rec_ctx(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const std::size_t breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') +
                                                      std::count(text.begin(), text.end(), '\r'));
  const std::size_t objects = static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'));
  for (const char* name : {"r.jsonl", "r.NDJSON"}) {
    std::size_t n = 0;
    rec::iter_records(fuzz::put(name, data, size), [&](rec::Element v) {
      ++n;
      through_rules(v);
      return false;
    });
    fuzz::require(n <= breaks + 1);
  }
  std::size_t maps = 0;
  const auto doc = fuzz::put("r.json", data, size);
  rec::iter_records(doc, [&](rec::Element v) {
    ++maps;
    fuzz::require(v.is_object());
    through_rules(v);
    return false;
  });
  fuzz::require(maps <= objects);
  std::size_t stopped = 0;
  rec::iter_records(doc, [&](rec::Element) { return ++stopped > 0; });
  fuzz::require(stopped == std::min<std::size_t>(maps, 1));
  return 0;
}
