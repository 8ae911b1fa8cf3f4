#pragma once
// Shared machinery of the session-log scanners: the folder walk, a streaming line splitter, cheap
// but exact prefilters, and member access on parsed lines with the rules these logs need (the
// last of repeated members wins, "empty" values, counts, texts and dates of any JSON value).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "collect/job/job.hpp"
#include "collect/job/read_failure.hpp"
#include "core/text.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect::logscan {

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;

// ---- Folder walk ------------------------------------------------------------------------------

// Files under `root` whose names end exactly with `ending`, top-down: a folder's own files first,
// then each subfolder's tree in turn, entries in the order the file system lists them. Links to
// folders are listed as nothing and never entered (no loops, no folder counted twice); links to
// files are taken. Unreadable folders are passed over; a missing root gives nothing.
std::vector<fs::path> walk_files(const fs::path& root, std::string_view ending);

// True when `root` is a folder (links followed); never throws.
bool is_folder(const fs::path& root) noexcept;

// ---- Lines --------------------------------------------------------------------------------------

enum class Ends {
  universal,  // LF, CR LF and CR
  lf_only,
};

// The most a line may hold in memory. No session log line of a real tool comes near it, while a
// hostile or broken file (a compressed one especially) can hold a line of gigabytes: a line that
// would need more than this, together with one read chunk (1 MiB), is dropped while it streams
// past instead of being buffered.
constexpr std::size_t MAX_LINE = std::size_t{64} << 20;

// Reads the bytes `fill` produces (it returns the count written into its buffer, 0 at the end,
// -1 on failure) and calls `on_line` with every line, ending removed, untrimmed. With
// `objects_only`, a line whose first non-blank byte is not '{' may be dropped without being
// handed over, so a long line of garbage is never held in memory. Returns false when `fill`
// failed; lines already handed over stay handed over.
class LineSplitter {
 public:
  template <typename Fill, typename OnLine>
  bool run(Fill&& fill, Ends ends, bool objects_only, OnLine&& on_line);

  // Gives back a buffer that grew for one very long line.
  void shrink() noexcept;

  // Lines of the last run dropped for being longer than MAX_LINE allows.
  std::size_t long_lines_dropped() const noexcept { return long_dropped_; }

 private:
  void make_room(bool objects_only);

  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  bool dropping_ = false;  // inside a line that is being dropped
  std::size_t long_dropped_ = 0;
};

// Opens a log read-only for streaming. Only regular files are read, so a fifo or device that
// carries a log's name never blocks or floods the scan. An empty handle when nothing is there to
// read (missing, or no regular file); a log that is there but cannot be opened throws ReadFailure
// (collect/job/read_failure.hpp). Read it with platform::read_some.
platform::FileHandle open_log(const fs::path& path);

// The whole of a document read through the read-only opener; nullopt when it cannot be read or
// holds more than MAX_DOCUMENT bytes (a JSON document of a tool is never near that).
constexpr std::size_t MAX_DOCUMENT = std::size_t{256} << 20;
std::optional<std::string> read_document(const fs::path& path);

// Calls `on_line` with every trimmed, non-blank line of a JSON-lines log (universal line ends).
// Returns false when there is no log to read; a log that cannot be opened, or whose reading fails
// part way, throws ReadFailure (the lines already handed over stay handed over).
template <typename OnLine>
bool for_each_log_line(const fs::path& path, LineSplitter& splitter, OnLine&& on_line);

// ---- Prefilter ----------------------------------------------------------------------------------

// Answers "could this line hold a JSON string equal to `word`?" exactly in one direction: false
// means it certainly does not, because neither the word's bytes nor an escape writing one of its
// characters occur. Words are made of ASCII letters, digits, '_' and '/'. The line's escapes are
// looked at once, on the first question the bytes alone cannot answer.
class LineProbe {
 public:
  explicit LineProbe(std::string_view line) noexcept : line_(line) {}
  bool may_hold(std::string_view word) noexcept;

 private:
  void read_escapes() noexcept;
  std::string_view line_;
  bool escapes_read_ = false;
  std::uint64_t escaped_[2] = {0, 0};  // ASCII characters some escape of the line writes
};

inline bool may_hold(std::string_view line, std::string_view word) noexcept {
  return LineProbe(line).may_hold(word);
}

// First occurrence of `needle` in `hay`, or nullptr.
const char* find_bytes(std::string_view hay, std::string_view needle) noexcept;

// The line as a JSON object can only start with '{' and end with '}' once trimmed.
inline bool looks_like_object(std::string_view trimmed) noexcept {
  return trimmed.size() >= 2 && trimmed.front() == '{' && trimmed.back() == '}';
}

// ---- Parsing ------------------------------------------------------------------------------------

// Parses one line as JSON. Invalid UTF-8 is repaired (each broken sequence becomes U+FFFD) when
// `repair_utf8` is set and fails the line otherwise; escaped lone surrogates become U+FFFD;
// integers beyond 64 bits become reals. NaN and Infinity are invalid. The element stays valid
// until the next parse.
class LineParser {
 public:
  bool parse(std::string_view line, Element& out, bool repair_utf8 = true);
  // Gives back memory that grew for one very long line.
  void shrink();

 private:
  bool parse_once(std::string_view text, Element& out, simdjson::error_code& err);

  simdjson::dom::parser parser_;
  std::string scratch_[2];
};

// Copies `text` with every escaped lone surrogate (a \uD800-\uDFFF escape without its partner)
// written as \ufffd, so a reader that refuses them can take the line. False when there was none.
bool fix_surrogates(std::string_view text, std::string& out);

// ---- Member access -----------------------------------------------------------------------------

// A member found (or not) on an object.
struct Found {
  Element value;
  bool present = false;
  explicit operator bool() const noexcept { return present; }
};

// The last member named `key`: of repeated names, the last value counts.
Found member(const Found& obj, std::string_view key) noexcept;
Found member(Object obj, std::string_view key) noexcept;

// One pass over `obj` that records the last member of each of `keys` into `out`.
template <std::size_t N>
void members(Object obj, const std::string_view (&keys)[N], Found (&out)[N]) noexcept {
  for (auto field : obj) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) {
        out[i].value = field.value;
        out[i].present = true;
        break;
      }
    }
  }
}

bool is_object(const Found& f) noexcept;
Object as_object(const Found& f) noexcept;  // only when is_object
// Missing, null, false, 0, an empty text, an empty array or an empty object.
bool is_empty(const Found& f) noexcept;
// True when the member is a text equal to `want`.
bool text_is(const Found& f, std::string_view want) noexcept;

// A count read from a member: a number above zero truncated toward zero and clamped to 64 bits;
// anything else (missing, booleans, texts, containers) is 0.
std::int64_t count_of(const Found& f) noexcept;
// The text of a value: a text itself, null and missing "", a number its digits, anything else its
// JSON form.
std::string text_of(const Found& f);
void assign_text(std::string& dst, const Found& f);
// The date rule over any member; missing gives "unknown".
std::string date_of(const Found& f);
// The moment of a member as whole epoch seconds in UTC: epoch seconds or milliseconds (as numbers
// or digit texts) and ISO 8601 texts ("Z" or an offset; none counts as UTC); 0 when unknown.
std::int64_t epoch_of(const Found& f);
std::int64_t epoch_of_text(std::string_view text);
std::int64_t epoch_of_number(double v);
// The model rule over a text: "unknown" when empty, lower case otherwise.
void assign_model(std::string& dst, std::string_view model);

// ---- Per-file de-duplication ----------------------------------------------------------------

// Tuples of one file by key: a later tuple of a key replaces the earlier one at its first place.
class TupleSet {
 public:
  // The tuple for `key`, new (key set, the rest empty) or the one already there to overwrite.
  RecordTuple& slot(std::string_view key);
  std::vector<RecordTuple> take() { return std::move(items_); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<RecordTuple> items_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> at_;
};

// ---- Shared parsers -------------------------------------------------------------------------

// Reads a log in Claude Code's layout: assistant lines with a message usage object, keyed by the
// message id (else the line's uuid) behind `key_prefix`; one tuple per key.
std::vector<RecordTuple> claude_shape_file(const fs::path& path, std::string_view agent,
                                           std::string_view key_prefix);
// The buffers of claude_shape_line, reused from line to line.
struct ClaudeShape {
  LineParser parser;
  std::string key, text;
};
// One line of such a log (trimmed) into `tuples`, as claude_shape_file reads it.
void claude_shape_line(std::string_view line, ClaudeShape& sc, TupleSet& tuples, std::string_view agent,
                       std::string_view key_prefix);

// Fits a Codex session's running totals into the five counts: the record's total equals the
// provider's total (raised to cache write + output when smaller), the cache read fitted into it.
Counts codex_usage(std::int64_t input, std::int64_t cached, std::int64_t cache_write, std::int64_t output,
                   std::int64_t reasoning, std::int64_t total) noexcept;

// ---- Template definitions -------------------------------------------------------------------

template <typename Fill, typename OnLine>
bool LineSplitter::run(Fill&& fill, Ends ends, bool objects_only, OnLine&& on_line) {
  start_ = end_ = 0;
  dropping_ = false;
  long_dropped_ = 0;
  bool skip_lf = false;  // the last chunk ended in CR: an LF right after it belongs to that CR
  for (;;) {
    make_room(objects_only);
    char* const base = buf_.data();
    const std::ptrdiff_t got = fill(base + end_, buf_.size() - end_ - simdjson::SIMDJSON_PADDING);
    if (got < 0) return false;
    if (got == 0) break;
    std::size_t from = end_;
    end_ += static_cast<std::size_t>(got);
    if (skip_lf) {
      skip_lf = false;
      if (base[from] == '\n') start_ = ++from;
    }
    const char* p = base + from;
    const char* const stop = base + end_;
    const char* cr =
        ends == Ends::universal ? static_cast<const char*>(std::memchr(p, '\r', stop - p)) : nullptr;
    while (p < stop) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
      const char* brk = (cr != nullptr && (lf == nullptr || cr < lf)) ? cr : lf;
      if (brk == nullptr) break;
      if (dropping_) {
        dropping_ = false;
      } else {
        on_line(std::string_view(base + start_, static_cast<std::size_t>(brk - (base + start_))));
      }
      const char* next = brk + 1;
      if (brk == cr) {
        if (next < stop) {
          if (*next == '\n') ++next;
        } else {
          skip_lf = true;
        }
        cr = static_cast<const char*>(std::memchr(next, '\r', static_cast<std::size_t>(stop - next)));
      }
      p = next;
      start_ = static_cast<std::size_t>(next - base);
    }
    if (dropping_) start_ = end_ = 0;
  }
  if (end_ > start_ && !dropping_) on_line(std::string_view(buf_.data() + start_, end_ - start_));
  return true;
}

template <typename OnLine>
bool for_each_log_line(const fs::path& path, LineSplitter& splitter, OnLine&& on_line) {
  const platform::FileHandle file = open_log(path);
  if (!file) return false;
  const bool read =
      splitter.run([&file](char* dst, std::size_t cap) { return platform::read_some(file, dst, cap); },
                   Ends::universal, true,
                   [&on_line](std::string_view raw) {
                     const std::string_view line = core::trim(raw);
                     if (!line.empty()) on_line(line);
                   });
  if (!read) read_failed(path, "读取中途出错");
  return true;
}

}  // namespace vireon::collect::logscan
