// The generic recognizer on any bytes, in memory: read as a log line by line and as a whole JSON
// document the way the record reader reads a file (the file reader itself is fuzz_records.cpp),
// each record through the usage search, the model, record id and context rules, and the document
// through the same rules on the program's JSON type. A
// recognized usage never has a negative count and always counts something; a total-only usage holds
// its total alone; a day is "unknown" or at most ten characters of valid UTF-8; the reader hands on no more
// records than the input has lines (a log) or objects (a document).
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "collect/logs/scan_log_common.hpp"
#include "collect/recognize/recognize.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

namespace rec = vireon::collect::recognize;
namespace fuzz = vireon::fuzz;

namespace {

constexpr rec::Flags ALL_FLAGS[] = {{false, false}, {true, false}, {false, true}, {true, true}};

void check(const std::optional<rec::Usage>& u) {
  if (!u) return;
  fuzz::require(u->inp >= 0 && u->cw >= 0 && u->cr >= 0 && u->out >= 0 && u->think >= 0);
  fuzz::require(u->inp > 0 || u->cw > 0 || u->cr > 0 || u->out > 0);
  if (u->total_only) fuzz::require(u->cw == 0 && u->cr == 0 && u->out == 0);
}

// A day is "unknown", else the date rule's text: a calendar day, or the first ten characters of a
// text it could not read as one, never empty and always valid UTF-8.
void check(const rec::Context& ctx) {
  const std::string& d = ctx.date;
  fuzz::require(!d.empty() && vireon::core::utf8_valid(d));
  std::size_t chars = 0;
  for (const char c : d) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  fuzz::require(chars <= 10 || d == "unknown");
}

template <typename V>
void through_rules(const V& value) {
  for (const rec::Flags f : ALL_FLAGS) {
    check(rec::find_usage(value, f));
    check(rec::usage_from_dict(value, f));
  }
  check(rec::rec_ctx(value));
  check(rec::rec_ctx(value, "fallback-model"));
  (void)rec::pick_model(value);
  (void)rec::record_id(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vireon::collect::logscan::LineSplitter splitter;
  static vireon::collect::logscan::LineParser parser;
  const std::string_view text = fuzz::text(data, size);
  const std::size_t breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') +
                                                      std::count(text.begin(), text.end(), '\r'));
  const std::size_t objects = static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'));

  // As a log: the lines as the reader takes them (universal ends, objects only, trimmed).
  std::size_t pos = 0, lines = 0;
  splitter.run(
      [&](char* dst, std::size_t cap) {
        const std::size_t n = std::min(cap, text.size() - pos);
        text.copy(dst, n, pos);
        pos += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      vireon::collect::logscan::Ends::universal, true,
      [&](std::string_view raw) {
        const std::string_view line = vireon::core::trim(raw);
        if (line.empty()) return;
        rec::Element v;
        if (!parser.parse(line, v)) return;
        ++lines;
        through_rules(v);
      });
  fuzz::require(lines <= breaks + 1);

  // As a document: its maps, last first.
  rec::Element doc;
  if (parser.parse(text, doc)) {
    std::size_t maps = 0;
    rec::flatten_document(doc, [&](rec::Element v) {
      ++maps;
      fuzz::require(v.is_object());
      through_rules(v);
      return false;
    });
    fuzz::require(maps <= objects);
  }

  const vireon::core::Json json = vireon::core::Json::parse(text, nullptr, false);
  if (!json.is_discarded()) {
    through_rules(json);
    through_rules(rec::alias_keys(json));
    if (json.is_object()) {
      for (const auto& [k, v] : json.items()) through_rules(v);
    }
  }
  return 0;
}
