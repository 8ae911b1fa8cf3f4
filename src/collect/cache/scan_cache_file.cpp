#include "collect/cache/scan_cache_file.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <memory>
#include <system_error>
#include <thread>

#include "collect/job/scratch.hpp"
#include "core/state_file.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect::scan_cache {

namespace {

namespace od = simdjson::ondemand;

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
      work[i].second = check_recs(r);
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

}  // namespace

bool read_entries(const fs::path& path, Entries& out) {
  const ScratchScope scope;  // one parser of each kind for every entry, freed when the load ends
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  auto file = platform::file_info(path);
  // Anything but a regular file of a sane size under the name goes aside: a FIFO or device would
  // block or flood the load.
  if (!file || file->kind != platform::FileKind::regular) {
    core::move_state_file_aside(path, "不是普通文件");
    return false;
  }
  if (file->size > MAX_FILE_BYTES) {
    core::move_state_file_aside(path, "文件过大");
    return false;
  }
  auto bytes = read_padded(path, file->size);
  if (!bytes || !simdjson::validate_utf8(bytes->data(), bytes->size())) return false;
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
  if (!ok || !r.at_end() || !fmt_seen || !fmt_ok) return false;
  check_all(sources, files);
  // One key may not hold both records and a verdict: a file that breaks this keeps neither.
  for (auto it = sources.begin(); it != sources.end();) {
    if (verdicts.erase(it->first) > 0) {
      it = sources.erase(it);
    } else {
      ++it;
    }
  }
  out.sources = std::move(sources);
  out.verdicts = std::move(verdicts);
  out.files = std::move(files);
  return true;
}

namespace {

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

std::optional<std::string> write_store(const Entries& s, ChunkWriter& out) {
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

}  // namespace

std::optional<std::string> write_entries(const Entries& entries, const fs::path& dir,
                                         const testing::FaultHook& fault, int attempt) {
  if (fault) {
    if (auto e = fault(attempt, "create")) return e;
  }
  platform::TempFileWriter w(dir, "sc-", ".tmp");
  if (w.create_error()) return w.create_error();
  ChunkWriter out(w, fault, attempt);
  if (auto e = write_store(entries, out)) return e;  // the writer removes its file
  if (fault) {
    if (auto e = fault(attempt, "replace")) return e;
  }
  return w.commit(dir / "scan-cache.json");
}

}  // namespace vireon::collect::scan_cache
