// Streaming reader of JSON-lines logs: the session-log scanners' line splitter, with every line
// trimmed and its broken bytes replaced. Lines are handed out as views into the splitter's read
// buffer; only a line that fails UTF-8 validation is copied (to replace its broken bytes by U+FFFD).
#include <string>

#include <simdjson.h>

#include "collect/job/scratch.hpp"
#include "collect/logs/jsonl.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "core/text.hpp"

namespace vireon::collect {

// A missing path, or one that is no regular file, gives no lines; one that cannot be read throws.
void for_each_line(const fs::path& path, const std::function<void(std::string_view line)>& fn) {
  const platform::FileHandle file = logscan::open_log(path);
  if (!file) return;

  // The thread's splitter, reused from file to file; a second one only when `fn` itself reads
  // another file on this thread. The reused one gives a grown buffer back after the file.
  const Scratch<logscan::LineSplitter> splitter;
  struct Shrink {
    const Scratch<logscan::LineSplitter>& s;
    ~Shrink() {
      if (s.reused()) s->shrink();
    }
  } shrink{splitter};

  std::string repaired;
  const bool read =
      splitter->run([&file](char* dst, std::size_t cap) { return platform::read_some(file, dst, cap); },
                    logscan::Ends::universal, false,
                    [&](std::string_view raw) {
                      const std::string_view line = core::trim(raw);
                      if (line.empty()) return;
                      if (simdjson::validate_utf8(line.data(), line.size())) {
                        fn(line);
                        return;
                      }
                      repaired = core::utf8_repair(line);
                      const std::string_view fixed = core::trim(repaired);
                      if (!fixed.empty()) fn(fixed);
                    });
  if (!read) read_failed(path, "读取中途出错");
}

void iter_jsonl(const fs::path& path, const std::function<void(const Json& value)>& fn) {
  std::string fixed;
  for_each_line(path, [&](std::string_view line) {
    Json value = Json::parse(line.begin(), line.end(), nullptr, false);
    // An escaped lone surrogate (a cut emoji, say) is valid JSON that the reader refuses: such a
    // line is read with U+FFFD in its place, as the scanners' own parser does.
    if (value.is_discarded() && logscan::fix_surrogates(line, fixed)) {
      value = Json::parse(fixed.begin(), fixed.end(), nullptr, false);
    }
    if (!value.is_discarded()) fn(value);
  });
}

}  // namespace vireon::collect
