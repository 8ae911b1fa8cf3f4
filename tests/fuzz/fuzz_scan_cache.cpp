// scan-cache.json as the service reads it at start. Whatever the file holds, what the loader keeps
// must survive a save and a fresh load unchanged: the saved file is JSON that another parser reads,
// every entry it lists is found again with its stored values, records carry no negative count, and
// saving the reloaded store writes the same bytes.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "collect/cache/scan_cache.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "fuzz_support.hpp"
#include "platform/env.hpp"

namespace cache = vireon::collect::scan_cache;
namespace fuzz = vireon::fuzz;
using vireon::core::Json;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Marks the store changed without changing what it holds, so that save writes the file.
void touch() {
  const std::string probe = "\x1f fuzz probe";
  cache::put_file(probe, 0, 0, 0, {}, std::nullopt);
  cache::drop_file(probe);
}

bool tuple_ok(const vireon::collect::RecordTuple& t) {
  return t.inp >= 0 && t.cw >= 0 && t.cr >= 0 && t.out >= 0 && t.think >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool env = [] {
    vireon::platform::set_env_var("LOCALAPPDATA", vireon::core::path_text(fuzz::scratch() / "lad"));
    return true;
  }();
  (void)env;
  fuzz::put("lad/Vireon/scan-cache.json", data, size);
  cache::testing::restart();
  const cache::Stats first = cache::stats();

  touch();
  fuzz::require(cache::save());
  const std::string saved = slurp(cache::cache_file());
  const Json doc = Json::parse(saved, nullptr, false);
  fuzz::require(doc.is_object() && doc.value("fmt", 0) == cache::FMT);
  fuzz::require(doc["sources"].size() == first.sources && doc["verdicts"].size() == first.verdicts &&
                doc["files"].size() == first.files);

  cache::testing::restart();
  const cache::Stats again = cache::stats();
  fuzz::require(again.sources == first.sources && again.verdicts == first.verdicts &&
                again.files == first.files && again.records == first.records);
  std::size_t records = 0;
  for (const auto& [key, e] : doc["sources"].items()) {
    const auto recs = cache::get_records(key, e["fp"].get<std::string>());
    fuzz::require(recs && recs->size() == e["recs"].size());
    for (const auto& t : *recs) fuzz::require(tuple_ok(t));
    records += recs->size();
  }
  fuzz::require(records == first.records);
  for (const auto& [key, e] : doc["verdicts"].items()) {
    const auto note = cache::get_verdict(key, e["fp"].get<std::string>());
    fuzz::require(note && *note == e["note"].get<std::string>());
    fuzz::require(!cache::get_records(key, e["fp"].get<std::string>()));
  }
  for (const auto& [path, e] : doc["files"].items()) {
    const auto f = cache::get_file(path);
    fuzz::require(f && f->m == e["m"].get<std::int64_t>() && f->s == e["s"].get<std::int64_t>() &&
                  f->n == e["n"].get<std::int64_t>() && f->recs.size() == e["recs"].size());
    for (const auto& t : f->recs) fuzz::require(tuple_ok(t));
    fuzz::require(f->state.has_value() == e.contains("st"));
  }

  touch();
  fuzz::require(cache::save());
  fuzz::require(slurp(cache::cache_file()) == saved);
  return 0;
}
