#include "collect/cache/scan_cache.hpp"

#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "collect/job/scratch.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect::scan_cache {

namespace {

namespace od = simdjson::ondemand;
constexpr std::size_t PAD = simdjson::SIMDJSON_PADDING;

// ---- Stored records ---------------------------------------------------------------------------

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

struct SourceEntry {
  std::string fp;
  std::int64_t saved_at = 0;
  RecsText recs;
};

struct VerdictEntry {
  std::string note;
  std::int64_t saved_at = 0;
  std::string fp;
};

struct StoredFile {
  std::int64_t m = 0, s = 0, n = 0;
  std::optional<std::string> ph;
  RecsText recs;
  std::optional<std::string> state;  // JSON text, verbatim
};

// Strings as the file writes them: compact, non-ASCII as is, only what JSON requires escaped.
// Runs of characters that need no escape are appended whole.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t plain = 0;  // start of the run not yet appended
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    if (u >= 0x20) {
      out += '\\';
      out += c;
    } else {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\u00";
      out += HEX[u >> 4];
      out += HEX[u & 15];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

void put_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A tool's own cost: the shortest text that reads back as the same double, or null.
void put_cost(std::string& out, const std::optional<double>& cost) {
  if (!cost) {
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, *cost);
  out.append(buf, r.ptr);
}

template <class Rec>
bool texts_valid(const Rec& t) {
  return core::utf8_valid(t.agent) && core::utf8_valid(t.date) && core::utf8_valid(t.session) &&
         core::utf8_valid(t.model) && core::utf8_valid(t.key) && core::utf8_valid(t.project);
}

// The records as stored text; nullopt when a text is not valid UTF-8 (such records would make the
// whole file unreadable, so their entry is not stored and the file is parsed again next time).
// Takes stored tuples or the records themselves (their note is not stored), so a source's records
// are written without a copy of every text first.
template <class Rec>
std::optional<RecsText> encode_recs(const std::vector<Rec>& recs) {
  auto text = std::make_shared<std::string>();
  std::string& out = *text;
  out.reserve(recs.size() * 96 + 2 + PAD);
  out += '[';
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const Rec& t = recs[i];
    if (!texts_valid(t)) return std::nullopt;
    if (i > 0) out += ',';
    out += '[';
    put_string(out, t.agent);
    out += ',';
    put_string(out, t.date);
    out += ',';
    put_string(out, t.session);
    out += ',';
    put_string(out, t.model);
    for (const std::int64_t v : {t.inp, t.cw, t.cr, t.out, t.think}) {
      out += ',';
      put_int(out, v);
    }
    out += ',';
    put_string(out, t.key);
    out += ',';
    put_int(out, t.ts);
    out += ',';
    put_string(out, t.project);
    out += ',';
    put_int(out, t.cw_1h);
    out += ',';
    put_cost(out, t.tool_cost);
    out += ']';
  }
  out += ']';
  const std::size_t len = out.size();
  out.append(PAD, '\0');
  RecsText r;
  r.data = text->data();
  r.len = len;
  r.count = recs.size();
  r.owner = std::move(text);
  return r;
}

// Reads one stored record: an array of exactly FIELDS values, texts at 0-3, 9 and 11, whole numbers
// that are not negative at 4-8, 10 and 12, and at 13 the tool's cost (a finite number not below
// zero, or null). Anything else makes the entry count as absent. Read as a record (not a tuple),
// the model rule applies as make_r would apply it.
template <class Rec>
bool decode_record(od::value v, Rec* out) {
  od::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) return false;
  std::size_t i = 0;
  Rec t;
  std::string* texts[] = {&t.agent, &t.date, &t.session, &t.model};
  std::int64_t* counts[] = {&t.inp, &t.cw, &t.cr, &t.out, &t.think};
  for (auto el : a) {
    od::value x;
    if (el.get(x) != simdjson::SUCCESS) return false;
    if (i < 4 || i == 9 || i == 11) {
      std::string_view s;
      if (x.get_string().get(s) != simdjson::SUCCESS) return false;
      if (out != nullptr) {
        if (std::is_same_v<Rec, R> && i == 3) {
          t.model = core::model_rule(s);
        } else {
          (i == 9 ? t.key : i == 11 ? t.project : *texts[i]) = s;
        }
      }
    } else if (i < 9 || i == 10 || i == 12) {
      std::int64_t n = 0;
      if (x.get_int64().get(n) != simdjson::SUCCESS || n < 0) return false;
      (i == 10 ? t.ts : i == 12 ? t.cw_1h : *counts[i - 4]) = n;
    } else if (i == 13) {
      bool null = false;
      if (x.is_null().get(null) != simdjson::SUCCESS) return false;
      if (!null) {
        double d = 0;
        if (x.get_double().get(d) != simdjson::SUCCESS) return false;
        t.tool_cost = core::tool_cost_rule(d);
        if (!t.tool_cost) return false;
      }
    } else {
      return false;  // a value past the last field
    }
    ++i;
  }
  if (i != FIELDS || t.cw_1h > t.cw) return false;
  if (out != nullptr) *out = std::move(t);
  return true;
}

// Parses a stored record array; counts it into `count` and fills `out` when given. False when the
// text is no array of valid records.
template <class Rec>
bool decode_recs(const char* data, std::size_t len, std::size_t padded, std::size_t* count,
                 std::vector<Rec>* out) {
  const Scratch<od::parser> parser;
  od::document doc;
  if (parser->iterate(data, len, padded).get(doc) != simdjson::SUCCESS) return false;
  od::array a;
  if (doc.get_array().get(a) != simdjson::SUCCESS) return false;
  std::size_t n = 0;
  for (auto el : a) {
    od::value v;
    if (el.get(v) != simdjson::SUCCESS) return false;
    Rec t;
    if (!decode_record(v, out != nullptr ? &t : nullptr)) return false;
    if (out != nullptr) out->push_back(std::move(t));
    ++n;
  }
  if (count != nullptr) *count = n;
  return true;
}

template <class Rec = RecordTuple>
std::vector<Rec> decode(const RecsText& r) {
  std::vector<Rec> out;
  out.reserve(r.count);
  // Validated at load or written by encode_recs: decoding cannot fail here.
  if (!decode_recs(r.data, r.len, r.padded(), nullptr, &out)) out.clear();
  return out;
}

// ---- The store --------------------------------------------------------------------------------

struct Store {
  std::mutex lock;
  bool loaded = false;
  // True when the file on disk may differ from the store: a change since the last successful save,
  // or a load that did not find a usable file.
  bool dirty = true;
  std::map<std::string, SourceEntry> sources;
  std::map<std::string, VerdictEntry> verdicts;
  std::map<std::string, StoredFile> files;
  std::optional<std::string> last_error;
  testing::FaultHook fault;
};

Store& store() {
  static Store s;
  return s;
}

std::atomic<bool>& enabled() {
  static std::atomic<bool> on{true};
  return on;
}

struct DirMemo {
  std::mutex lock;
  std::optional<fs::path> dir;
};
DirMemo& dir_memo() {
  static DirMemo m;
  return m;
}

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(core::wall_seconds());
}

// A JSON value as text, checked whole.
bool valid_json_text(const std::string& text) {
  if (!core::utf8_valid(text)) return false;
  const Scratch<simdjson::dom::parser> p;
  return p->parse(text).error() == simdjson::SUCCESS;
}

// ---- Loading ------------------------------------------------------------------------------------
//
// The file is walked by a small reader that knows its shape (an object of three objects of entry
// objects) and only finds where each value starts and ends; record arrays are then checked by the
// on-demand parser one entry at a time. So loading needs the file's bytes and little more, never an
// index of the whole document, and entries stay views into the loaded bytes.

// The bytes a container scan stops at.
constexpr auto STRUCTURAL = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'"', '[', ']', '{', '}'}) t[c] = true;
  return t;
}();

class Reader {
 public:
  Reader(const char* begin, const char* end) : p_(begin), end_(end) {}
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  bool eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  // A string token, quotes included. Its content is checked where it is used: record arrays by
  // the parser, keys and texts when they are decoded or written back escaped.
  bool string_span(std::string_view& out) {
    const char* start = p_;
    if (!eat('"')) return false;
    for (;;) {
      const auto* q = static_cast<const char*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
      if (q == nullptr) return false;
      const char* b = q;
      while (b > p_ && b[-1] == '\\') --b;
      p_ = q + 1;
      if ((q - b) % 2 == 0) break;  // not escaped
    }
    out = {start, static_cast<std::size_t>(p_ - start)};
    return true;
  }
  // Any value: a string, a container up to its matching end, or a scalar up to the next
  // separator.
  bool value_span(std::string_view& out) {
    const char* start = p_;
    const char c = peek();
    if (c == '"') return string_span(out);
    if (c == '{' || c == '[') {
      char stack[64];
      int depth = 0;
      while (p_ < end_) {
        while (p_ < end_ && !STRUCTURAL[static_cast<unsigned char>(*p_)]) ++p_;
        if (p_ == end_) break;
        const char x = *p_;
        if (x == '"') {
          std::string_view ignored;
          if (!string_span(ignored)) return false;
          continue;
        }
        if (x == '{' || x == '[') {
          if (depth == static_cast<int>(sizeof stack)) return false;
          stack[depth++] = x == '{' ? '}' : ']';
        } else {
          if (depth == 0 || stack[depth - 1] != x) return false;
          if (--depth == 0) {
            ++p_;
            out = {start, static_cast<std::size_t>(p_ - start)};
            return true;
          }
        }
        ++p_;
      }
      return false;
    }
    while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' && *p_ != '\r' &&
           *p_ != '\t')
      ++p_;
    out = {start, static_cast<std::size_t>(p_ - start)};
    return !out.empty();
  }

 private:
  const char* p_;
  const char* end_;
};

// Calls `member(key_span, reader)` for each member of the object at the reader; the callback
// consumes the value and returns false for text that breaks the grammar.
template <typename Member>
bool members(Reader& r, Member&& member) {
  r.ws();
  if (!r.eat('{')) return false;
  r.ws();
  if (r.eat('}')) return true;
  for (;;) {
    std::string_view key;
    if (!r.string_span(key)) return false;
    r.ws();
    if (!r.eat(':')) return false;
    r.ws();
    if (!member(key, r)) return false;
    r.ws();
    if (r.eat(',')) {
      r.ws();
      continue;
    }
    return r.eat('}');
  }
}

// A string token's text, escapes resolved (by the on-demand parser, which checks them); the
// padding of the loaded buffer lies behind every token.
bool string_text(std::string_view span, std::string& out) {
  if (span.size() < 2 || span.front() != '"') return false;
  const std::string_view inner = span.substr(1, span.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    out = inner;
    return true;
  }
  const Scratch<od::parser> parser;
  std::string padded(span);
  padded.append(PAD, '\0');
  od::document doc;
  std::string_view text;
  if (parser->iterate(padded.data(), span.size(), padded.size()).get(doc) != simdjson::SUCCESS ||
      doc.get_string().get(text) != simdjson::SUCCESS)
    return false;
  out = text;
  return true;
}

bool whole_number(std::string_view span, std::int64_t& out) {
  const auto r = std::from_chars(span.data(), span.data() + span.size(), out);
  return r.ec == std::errc() && r.ptr == span.data() + span.size();
}

// A record array member: its text kept as a view into the loaded buffer. Its records are checked
// once the whole file has been read (check_all), on several threads.
bool get_recs(std::string_view span, const std::shared_ptr<const std::string>& buf, RecsText& out) {
  if (span.empty() || span.front() != '[') return false;
  out.owner = buf;
  out.data = span.data();
  out.len = span.size();
  return true;
}

constexpr std::size_t CHECK_THREADS = 4;
constexpr std::size_t CHECK_MIN_ENTRIES = 64;

template <typename Entry>
void collect_recs(std::map<std::string, Entry>& entries, std::vector<std::pair<RecsText*, bool>>& work) {
  for (auto& [key, e] : entries) work.emplace_back(&e.recs, false);
}

// Checks every record of every entry read (counting them) and removes the entries whose record
// array is not valid, as if they had not been in the file.
void check_all(std::map<std::string, SourceEntry>& sources, std::map<std::string, StoredFile>& files) {
  std::vector<std::pair<RecsText*, bool>> work;
  work.reserve(sources.size() + files.size());
  collect_recs(sources, work);
  collect_recs(files, work);
  // Entries differ in size by orders of magnitude (a source's records against one file's): each
  // thread takes the next unchecked entry.
  std::atomic<std::size_t> next{0};
  auto run = [&work, &next] {
    const ScratchScope scope;  // the helper's parser, freed before the helper ends
    for (std::size_t i = next.fetch_add(1); i < work.size(); i = next.fetch_add(1)) {
      RecsText& r = *work[i].first;
      work[i].second = decode_recs<RecordTuple>(r.data, r.len, r.padded(), &r.count, nullptr);
    }
  };
  const std::size_t hw = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({CHECK_THREADS, hw, work.size() / CHECK_MIN_ENTRIES});
  {
    std::vector<std::jthread> helpers;
    try {
      for (std::size_t k = 1; k < threads; ++k) helpers.emplace_back(run);
    } catch (const std::system_error&) {
      // No thread to spare: the threads started, this one among them, check everything.
    }
    run();
  }  // joins the helpers
  std::size_t i = 0;
  for (auto it = sources.begin(); it != sources.end(); ++i)
    it = work[i].second ? std::next(it) : sources.erase(it);
  for (auto it = files.begin(); it != files.end(); ++i) it = work[i].second ? std::next(it) : files.erase(it);
}

// One entry object. `take(key, value_span)` reads a member and returns false when its value has
// the wrong type; grammar faults inside the span fail the whole load.
template <typename Take>
bool entry(std::string_view span, bool& fatal, Take&& take) {
  if (span.empty() || span.front() != '{') return false;  // no object: a wrong-typed entry
  Reader r(span.data(), span.data() + span.size());
  bool typed = true;
  const bool ok = members(r, [&](std::string_view key_span, Reader& in) {
    std::string key;
    std::string_view value;
    if (!string_text(key_span, key) || !in.value_span(value)) return false;
    if (!take(key, value)) typed = false;
    return true;
  });
  if (!ok) fatal = true;
  return ok && typed;
}

bool read_source(std::string_view span, const std::shared_ptr<const std::string>& buf, SourceEntry& e,
                 bool& fatal) {
  bool fp = false, recs = false;
  return entry(span, fatal,
               [&](const std::string& k, std::string_view v) {
                 if (k == "fp") return fp = string_text(v, e.fp);
                 if (k == "saved_at" && !whole_number(v, e.saved_at)) e.saved_at = 0;
                 if (k == "recs") return recs = get_recs(v, buf, e.recs);
                 return true;
               }) &&
         fp && recs;
}

bool read_verdict(std::string_view span, VerdictEntry& e, bool& fatal) {
  bool note = false, fp = false;
  return entry(span, fatal,
               [&](const std::string& k, std::string_view v) {
                 if (k == "note") return note = string_text(v, e.note);
                 if (k == "saved_at" && !whole_number(v, e.saved_at)) e.saved_at = 0;
                 if (k == "fp") return fp = string_text(v, e.fp);
                 return true;
               }) &&
         note && fp;
}

bool read_file_entry(std::string_view span, const std::shared_ptr<const std::string>& buf, StoredFile& e,
                     bool& fatal) {
  bool m = false, s = false, n = false, recs = false;
  return entry(span, fatal,
               [&](const std::string& k, std::string_view v) {
                 if (k == "m") return m = whole_number(v, e.m);
                 if (k == "s") return s = whole_number(v, e.s) && e.s >= 0;
                 if (k == "n") return n = whole_number(v, e.n) && e.n >= 0;
                 if (k == "ph") {
                   if (v == "null") {
                     e.ph.reset();
                     return true;
                   }
                   std::string ph;
                   if (!string_text(v, ph)) return false;
                   e.ph = std::move(ph);
                 }
                 if (k == "recs") return recs = get_recs(v, buf, e.recs);
                 if (k == "st") {
                   e.state = std::string(v);
                   return valid_json_text(*e.state);
                 }
                 return true;
               }) &&
         m && s && n && recs;
}

// One of the three entry maps: an object of entries, or null or a wrong-typed value, which count
// as missing. Wrong-typed entries are left out.
template <typename Entry, typename Read>
bool read_map(Reader& r, std::map<std::string, Entry>& out, Read&& read) {
  if (r.peek() != '{') {
    std::string_view ignored;
    return r.value_span(ignored);
  }
  return members(r, [&](std::string_view key_span, Reader& in) {
    std::string key;
    std::string_view value;
    if (!string_text(key_span, key) || !in.value_span(value)) return false;
    Entry e;
    bool fatal = false;
    if (read(value, e, fatal)) out.insert_or_assign(std::move(key), std::move(e));
    return !fatal;
  });
}

// The file's bytes with the parser's padding behind them, or nullopt.
std::optional<std::string> read_padded(const fs::path& path, std::uint64_t size_hint) {
  platform::FileHandle f = platform::open_read_only(path, true);
  if (!f) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size_hint) + PAD + 1);
  std::size_t len = 0;
  for (;;) {
    if (bytes.size() - len < PAD + 1) bytes.resize(bytes.size() * 2);
    const std::ptrdiff_t n = platform::read_some(f, bytes.data() + len, bytes.size() - len - PAD);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  bytes.resize(len);  // the capacity stays, so the padding appended later needs no copy
  return bytes;
}

// The largest scan-cache.json that is read.
constexpr std::uint64_t MAX_FILE_BYTES = std::uint64_t{2} << 30;

// Loads the file into `s` (lock held). Any failure leaves the store empty.
void load_locked(Store& s) {
  if (s.loaded) return;
  s.loaded = true;
  const ScratchScope scope;  // one parser of each kind for every entry, freed when the load ends
  s.dirty = true;
  const fs::path path = cache_file();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  auto file = platform::file_info(path);
  // Anything but a regular file of a sane size under the name goes aside: a FIFO or device would
  // block or flood the load.
  if (!file || file->kind != platform::FileKind::regular)
    return core::move_state_file_aside(path, "不是普通文件");
  if (file->size > MAX_FILE_BYTES) return core::move_state_file_aside(path, "文件过大");
  auto bytes = read_padded(path, file->size);
  if (!bytes || !simdjson::validate_utf8(bytes->data(), bytes->size())) return;
  const std::size_t len = bytes->size();
  bytes->append(PAD, '\0');  // within the capacity reserved: no copy
  std::shared_ptr<const std::string> buf = std::make_shared<const std::string>(std::move(*bytes));

  std::map<std::string, SourceEntry> sources;
  std::map<std::string, VerdictEntry> verdicts;
  std::map<std::string, StoredFile> files;
  bool fmt_seen = false, fmt_ok = true;
  Reader r(buf->data(), buf->data() + len);
  const bool ok = members(r, [&](std::string_view key_span, Reader& in) {
    std::string key;
    if (!string_text(key_span, key)) return false;
    if (key == "sources")
      return read_map(in, sources, [&](std::string_view v, SourceEntry& e, bool& fatal) {
        return read_source(v, buf, e, fatal);
      });
    if (key == "verdicts") return read_map(in, verdicts, read_verdict);
    if (key == "files")
      return read_map(in, files, [&](std::string_view v, StoredFile& e, bool& fatal) {
        return read_file_entry(v, buf, e, fatal);
      });
    std::string_view value;
    if (!in.value_span(value)) return false;
    if (key == "fmt") {
      std::int64_t fmt = 0;
      fmt_seen = true;
      fmt_ok = whole_number(value, fmt) && fmt == FMT;
    }
    return true;
  });
  r.ws();
  // Another version, or anything but one whole object: nothing of it is used.
  if (!ok || !r.at_end() || !fmt_seen || !fmt_ok) return;
  check_all(sources, files);
  // One key may not hold both records and a verdict: a file that breaks this keeps neither.
  for (auto it = sources.begin(); it != sources.end();) {
    if (verdicts.erase(it->first) > 0) {
      it = sources.erase(it);
    } else {
      ++it;
    }
  }
  s.sources = std::move(sources);
  s.verdicts = std::move(verdicts);
  s.files = std::move(files);
  s.dirty = false;
}

// ---- Saving -----------------------------------------------------------------------------------

constexpr std::size_t CHUNK = std::size_t{1} << 20;

// Writes the store through `w` in chunks of about a megabyte.
class ChunkWriter {
 public:
  ChunkWriter(platform::TempFileWriter& w, const testing::FaultHook& fault, int attempt)
      : w_(w), fault_(fault), attempt_(attempt) {
    buf_.reserve(CHUNK + 4096);
  }
  std::string& buf() { return buf_; }
  // Appends a large text without copying it into the buffer first.
  std::optional<std::string> big(std::string_view text) {
    if (auto e = flush()) return e;
    return emit(text);
  }
  std::optional<std::string> maybe_flush() { return buf_.size() >= CHUNK ? flush() : std::nullopt; }
  std::optional<std::string> flush() {
    if (buf_.empty()) return std::nullopt;
    auto e = emit(buf_);
    buf_.clear();
    return e;
  }

 private:
  std::optional<std::string> emit(std::string_view text) {
    if (fault_) {
      if (auto e = fault_(attempt_, "write")) return e;
    }
    return w_.write(text);
  }
  platform::TempFileWriter& w_;
  const testing::FaultHook& fault_;
  int attempt_;
  std::string buf_;
};

std::optional<std::string> write_store(Store& s, ChunkWriter& out) {
  std::string& b = out.buf();
  b += "{\"fmt\":";
  put_int(b, FMT);
  b += ",\"sources\":{";
  bool first = true;
  for (const auto& [key, e] : s.sources) {
    if (!first) b += ',';
    first = false;
    put_string(b, key);
    b += ":{\"fp\":";
    put_string(b, e.fp);
    b += ",\"saved_at\":";
    put_int(b, e.saved_at);
    b += ",\"recs\":";
    if (auto err = e.recs.len >= CHUNK ? out.big(e.recs.text()) : (b += e.recs.text(), std::nullopt))
      return err;
    b += '}';
    if (auto err = out.maybe_flush()) return err;
  }
  b += "},\"verdicts\":{";
  first = true;
  for (const auto& [key, e] : s.verdicts) {
    if (!first) b += ',';
    first = false;
    put_string(b, key);
    b += ":{\"note\":";
    put_string(b, e.note);
    b += ",\"saved_at\":";
    put_int(b, e.saved_at);
    b += ",\"fp\":";
    put_string(b, e.fp);
    b += '}';
    if (auto err = out.maybe_flush()) return err;
  }
  b += "},\"files\":{";
  first = true;
  for (const auto& [path, e] : s.files) {
    if (!first) b += ',';
    first = false;
    put_string(b, path);
    b += ":{\"m\":";
    put_int(b, e.m);
    b += ",\"s\":";
    put_int(b, e.s);
    b += ",\"n\":";
    put_int(b, e.n);
    b += ",\"ph\":";
    if (e.ph) {
      put_string(b, *e.ph);
    } else {
      b += "null";
    }
    b += ",\"recs\":";
    if (auto err = e.recs.len >= CHUNK ? out.big(e.recs.text()) : (b += e.recs.text(), std::nullopt))
      return err;
    if (e.state) {
      b += ",\"st\":";
      b += *e.state;
    }
    b += '}';
    if (auto err = out.maybe_flush()) return err;
  }
  b += "}}";
  return out.flush();
}

// One attempt: create the temporary file, write the store, rename it over the cache file.
std::optional<std::string> attempt_once(Store& s, int attempt) {
  if (s.fault) {
    if (auto e = s.fault(attempt, "create")) return e;
  }
  const fs::path dir = cache_dir();
  platform::TempFileWriter w(dir, "sc-", ".tmp");
  if (w.create_error()) return w.create_error();
  ChunkWriter out(w, s.fault, attempt);
  if (auto e = write_store(s, out)) return e;  // the writer removes its file
  if (s.fault) {
    if (auto e = s.fault(attempt, "replace")) return e;
  }
  return w.commit(dir / "scan-cache.json");
}

// An attempt that fails by an exception (no memory for a chunk, a folder that cannot be examined)
// fails like any other: the build that saves keeps its data.
std::optional<std::string> attempt_save(Store& s, int attempt) {
  try {
    return attempt_once(s, attempt);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

// The path's bytes with every byte that does not belong to a valid UTF-8 sequence as '?'.
std::string replace_bad_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n > 1 && (i + n > s.size() || !core::utf8_valid(s.substr(i, n)))) n = 0;
    if (n == 0) {
      out += '?';
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

// ---- Public operations --------------------------------------------------------------------------

bool available() {
  return enabled().load();
}

void set_enabled(bool on) {
  enabled() = on;
}

fs::path cache_dir() {
  DirMemo& m = dir_memo();
  std::lock_guard g(m.lock);
  if (!m.dir) {
    fs::path dir = core::cache_dir();
    std::error_code ec;
    fs::path real = fs::canonical(dir, ec);
    m.dir = ec ? dir : real;
  }
  return *m.dir;
}

fs::path cache_file() {
  return cache_dir() / "scan-cache.json";
}

std::string fingerprint(std::vector<Triple> triples) {
  std::sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
    if (a.path != b.path) return a.path < b.path;  // byte order of UTF-8 is code-point order
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    return a.size < b.size;
  });
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  std::string line;
  for (const Triple& t : triples) {
    line.clear();
    // A path that is no valid UTF-8 has each undecodable byte counted as "?".
    line += core::utf8_valid(t.path) ? t.path : replace_bad_utf8(t.path);
    line += '\x1f';
    put_int(line, t.mtime_ns);
    line += '\x1f';
    put_int(line, t.size);
    line += '\n';
    EVP_DigestUpdate(ctx, line.data(), line.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx, md, &md_len);
  EVP_MD_CTX_free(ctx);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < md_len; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

namespace {

struct PathMemo {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::string> map;
};
PathMemo& path_memo() {
  static PathMemo memo;
  return memo;
}

// Resolves a path text: a file that is no link is its folder's canonical path (resolved once per
// folder) plus its name, one examination instead of one per path component; none when the caller
// has just seen that the path exists and is no link (`known_plain`).
std::string resolve(const std::string& path, bool known_plain) {
  const fs::path p = core::u8path(path);
  const fs::path name = p.filename();
  std::error_code ec;
  if (p.is_absolute() && p.has_parent_path() && p.parent_path() != p && !name.empty() && name != "." &&
      name != "..") {
    const bool plain = known_plain || [&] {
      const fs::file_status st = fs::symlink_status(p, ec);
      return !ec && fs::exists(st) && !fs::is_symlink(st);
    }();
    if (plain) {
      const fs::path folder = core::u8path(canonical(core::path_text(p.parent_path())));
      if (folder.is_absolute()) return core::path_text(folder / name);
    }
  }
  const fs::path real = fs::canonical(p, ec);
  return ec ? path : core::path_text(real);
}

std::string memo_canonical(const std::string& path, bool known_plain) {
  PathMemo& memo = path_memo();
  {
    std::shared_lock g(memo.lock);
    if (auto it = memo.map.find(path); it != memo.map.end()) return it->second;
  }
  std::string out = resolve(path, known_plain);
  std::unique_lock g(memo.lock);
  return memo.map.emplace(path, std::move(out)).first->second;
}

}  // namespace

std::string canonical(const std::string& path) {
  return memo_canonical(path, false);
}

std::vector<Triple> file_entries(const std::vector<std::string>& paths) {
  std::vector<Triple> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    // Nearly every listed path is a plain file: one examination that does not follow links gives
    // its time and size and shows that its canonical path needs no further look.
    if (const auto own = platform::own_file_info(core::u8path(p));
        own && own->kind == platform::FileKind::regular) {
      out.push_back({memo_canonical(p, true), own->modified_ns, static_cast<std::int64_t>(own->size)});
      continue;
    }
    const auto info = platform::file_info(core::u8path(p));
    if (!info) {
      out.push_back({p, -1, -1});
    } else {
      out.push_back({canonical(p), info->modified_ns, static_cast<std::int64_t>(info->size)});
    }
  }
  return out;
}

namespace {

// The key's stored records under `fp`, or under any fingerprint when `fp` is null.
std::optional<RecsText> source_text(const std::string& key, const std::string* fp) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  auto it = s.sources.find(key);
  if (it == s.sources.end() || (fp != nullptr && it->second.fp != *fp)) return std::nullopt;
  return it->second.recs;
}

}  // namespace

// The text is never changed in place, so it is decoded outside the lock.
std::optional<std::vector<RecordTuple>> get_records(const std::string& key, const std::string& fp) {
  auto recs = source_text(key, &fp);
  if (!recs) return std::nullopt;
  return decode(*recs);
}

std::optional<std::vector<R>> get_scan_records(const std::string& key, const std::string& fp) {
  auto recs = source_text(key, &fp);
  if (!recs) return std::nullopt;
  return decode<R>(*recs);
}

std::optional<std::vector<R>> get_last_scan_records(const std::string& key) {
  auto recs = source_text(key, nullptr);
  if (!recs) return std::nullopt;
  return decode<R>(*recs);
}

namespace {

void put_records_text(const std::string& key, const std::string& fp, std::optional<RecsText> text) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  s.dirty = true;
  s.verdicts.erase(key);
  if (!text || !core::utf8_valid(key) || !core::utf8_valid(fp)) {
    s.sources.erase(key);
    return;
  }
  s.sources.insert_or_assign(key, SourceEntry{fp, now_seconds(), std::move(*text)});
}

}  // namespace

void put_records(const std::string& key, const std::string& fp, const std::vector<RecordTuple>& recs) {
  put_records_text(key, fp, encode_recs(recs));
}

void put_scan_records(const std::string& key, const std::string& fp, const std::vector<R>& recs) {
  put_records_text(key, fp, encode_recs(recs));
}

void remember_verdict(const std::string& key, const std::string& note, const std::string& fp) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  s.dirty = true;
  s.sources.erase(key);
  if (!core::utf8_valid(key) || !core::utf8_valid(note) || !core::utf8_valid(fp)) {
    s.verdicts.erase(key);
    return;
  }
  s.verdicts.insert_or_assign(key, VerdictEntry{note, now_seconds(), fp});
}

std::optional<std::string> get_verdict(const std::string& key, const std::string& fp) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  auto it = s.verdicts.find(key);
  if (it == s.verdicts.end() || it->second.fp != fp) return std::nullopt;
  return it->second.note;
}

void forget(const std::string& key) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  if (s.sources.erase(key) + s.verdicts.erase(key) > 0) s.dirty = true;
}

std::optional<FileEntry> get_file(const std::string& canonical_path) {
  Store& s = store();
  FileEntry out;
  RecsText recs;
  {
    std::lock_guard g(s.lock);
    load_locked(s);
    auto it = s.files.find(canonical_path);
    if (it == s.files.end()) return std::nullopt;
    const StoredFile& e = it->second;
    out.m = e.m;
    out.s = e.s;
    out.n = e.n;
    out.ph = e.ph;
    out.state = e.state;
    recs = e.recs;
  }
  out.recs = decode(recs);
  return out;
}

void put_file(const std::string& canonical_path, std::int64_t m, std::int64_t s_, std::int64_t n,
              const std::vector<RecordTuple>& recs, const std::optional<std::string>& ph,
              const std::optional<std::string>& state) {
  auto text = encode_recs(recs);
  const bool ok = text && core::utf8_valid(canonical_path) && s_ >= 0 && n >= 0 &&
                  (!ph || core::utf8_valid(*ph)) && (!state || valid_json_text(*state));
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  s.dirty = true;
  if (!ok) {
    s.files.erase(canonical_path);
    return;
  }
  s.files.insert_or_assign(canonical_path, StoredFile{m, s_, n, ph, std::move(*text), state});
}

void drop_file(const std::string& canonical_path) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  if (s.files.erase(canonical_path) > 0) s.dirty = true;
}

void load() {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
}

bool save() {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  // Nothing changed since the file was read or last written: it already holds this store.
  if (!s.dirty && platform::file_info(cache_file())) return true;
  auto first = attempt_save(s, 1);
  if (!first) {
    s.last_error.reset();
    s.dirty = false;
    return true;
  }
  s.last_error = "replace 失败: " + *first;
  if (auto second = attempt_save(s, 2)) {
    s.last_error = "重试替换也失败: " + *second;
    return false;
  }
  s.last_error.reset();
  s.dirty = false;
  return true;
}

std::optional<std::string> LAST_ERROR() {
  Store& s = store();
  std::lock_guard g(s.lock);
  return s.last_error;
}

Stats stats() {
  Store& s = store();
  Stats out;
  {
    std::lock_guard g(s.lock);
    load_locked(s);
    out.sources = s.sources.size();
    out.verdicts = s.verdicts.size();
    out.files = s.files.size();
    for (const auto& [key, e] : s.sources) out.records += e.recs.count;
  }
  const fs::path path = cache_file();
  out.path = core::path_text(path);
  if (auto info = platform::file_info(path); info && info->kind == platform::FileKind::regular)
    out.bytes = info->size;
  return out;
}

namespace testing {

void restart() {
  Store& s = store();
  {
    std::lock_guard g(s.lock);
    s.loaded = false;
    s.dirty = true;
    s.sources.clear();
    s.verdicts.clear();
    s.files.clear();
    s.last_error.reset();
  }
  std::lock_guard g(dir_memo().lock);
  dir_memo().dir.reset();
}

void set_fault_hook(FaultHook hook) {
  Store& s = store();
  std::lock_guard g(s.lock);
  s.fault = std::move(hook);
}

}  // namespace testing

}  // namespace vireon::collect::scan_cache
