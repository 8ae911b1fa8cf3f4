#pragma once
// The scan cache's record text: records as the compact JSON arrays scan-cache.json holds, written
// and read back, and the checks every stored text passes.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/job/job.hpp"

namespace vireon::collect::scan_cache {

inline constexpr std::size_t PAD = simdjson::SIMDJSON_PADDING;
// Values kept per stored record: the record tuple without the note.
constexpr std::size_t FIELDS = 14;

// Records handed out without a copy: one shared, read-only block per entry.
using Block = std::shared_ptr<const std::vector<R>>;

// An entry's records as the compact JSON array text the file holds. Loaded entries point into the
// loaded file's buffer, new ones own their text; either way the bytes after `len` stay readable for
// the parser's padding. The text is decoded only when the entry is asked for, and written back
// verbatim by save, so a store of millions of records costs about its file size in memory.
struct RecsText {
  std::shared_ptr<const std::string> owner;
  const char* data = nullptr;
  std::size_t len = 0;
  std::size_t count = 0;
  std::size_t padded() const { return static_cast<std::size_t>(owner->data() + owner->size() - data); }
  std::string_view text() const { return {data, len}; }
};

// Strings as the file writes them: compact, non-ASCII as is, only what JSON requires escaped.
void put_string(std::string& out, std::string_view s);
void put_int(std::string& out, std::int64_t v);

// The records as stored text; nullopt when a text is not valid UTF-8 (such records would make the
// whole file unreadable, so their entry is not stored and the file is parsed again next time).
// Takes stored tuples or the records themselves (their note is not stored), so a source's records
// are written without a copy of every text first.
std::optional<RecsText> encode_recs(const std::vector<RecordTuple>& recs);
std::optional<RecsText> encode_recs(const std::vector<R>& recs);

// Checks a record array read from the file and sets its count; false when the text is no array of
// valid records.
bool check_recs(RecsText& r);
// The records of a checked text, as tuples or as a scanner gives them (the model rule applied).
std::vector<RecordTuple> decode_tuples(const RecsText& r);
std::vector<R> decode_records(const RecsText& r);

// A JSON value as text, checked whole (valid UTF-8 too).
bool valid_json_text(const std::string& text);

}  // namespace vireon::collect::scan_cache
