// The log line splitter in memory, fed the input whole and in small pieces: with either kind of
// line end the lines are exactly those of a plain split of the bytes (LF, CR LF and CR, or LF
// alone), whatever the pieces, so an end that falls between two reads (a CR before its LF) is
// never lost or doubled. Every non-blank line then goes through the line parser, which repairs
// undecodable bytes and lone surrogates, and its members through the date and count rules.
#include <string>
#include <string_view>
#include <vector>

#include "collect/logs/scan_log_common.hpp"
#include "fuzz_support.hpp"

namespace logscan = vireon::collect::logscan;
namespace fuzz = vireon::fuzz;

namespace {

std::vector<std::string> plain_split(std::string_view s, logscan::Ends ends) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool cr = ends == logscan::Ends::universal && s[i] == '\r';
    if (s[i] != '\n' && !cr) continue;
    out.emplace_back(s.substr(start, i - start));
    if (cr && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split(logscan::LineSplitter& splitter, std::string_view s, std::size_t piece,
                               logscan::Ends ends, bool objects_only) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  const bool ok = splitter.run(
      [&](char* dst, std::size_t cap) {
        const std::size_t n = std::min({cap, piece, s.size() - pos});
        s.copy(dst, n, pos);
        pos += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      ends, objects_only, [&](std::string_view line) { out.emplace_back(line); });
  fuzz::require(ok && pos == s.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static logscan::LineSplitter splitter;
  static logscan::LineParser parser;
  const std::string_view text = fuzz::text(data, size);
  for (const auto ends : {logscan::Ends::universal, logscan::Ends::lf_only}) {
    const std::vector<std::string> want = plain_split(text, ends);
    // Pieces of 1, 2 and 3 bytes put every end at every place of a read (larger pieces for a large
    // input, which would otherwise cost a read per byte); the last is the input whole.
    const bool small = size <= 512;
    for (const std::size_t piece :
         {small ? std::size_t{1} : std::size_t{509}, small ? std::size_t{2} : std::size_t{1021},
          small ? std::size_t{3} : std::size_t{4093}, size + 1}) {
      fuzz::require(split(splitter, text, piece, ends, false) == want);
    }
    // Lines far below the length limit: asking for objects only drops nothing.
    fuzz::require(split(splitter, text, size + 1, ends, true) == want);
  }
  for (const std::string& raw : plain_split(text, logscan::Ends::universal)) {
    const std::string_view line = vireon::core::trim(raw);
    if (line.empty()) continue;
    logscan::Element value;
    if (!parser.parse(line, value)) continue;
    logscan::Object obj;
    if (value.get_object().get(obj) != simdjson::SUCCESS) continue;
    for (const auto field : obj) {
      const logscan::Found f{field.value, true};
      fuzz::require(logscan::count_of(f) >= 0);
      (void)logscan::date_of(f);
      (void)logscan::text_of(f);
      (void)logscan::is_empty(f);
    }
  }
  return 0;
}
