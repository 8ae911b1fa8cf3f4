/*
 * Turns JSON-lines logs into usage records: it finds the files, splits them into lines, rejects
 * most lines by a byte search and parses the rest. claude_shape_file ties the steps together,
 * borrowing a splitter and a parser from the thread's scratch and passing each line to
 * claude_shape_line, which fills one tuple per key in a TupleSet. The member helpers read parsed
 * values leniently, so a missing or mistyped field becomes zero, empty text or "unknown" instead
 * of an error. Parsed values point into the parser's memory, so they must be copied out before its
 * next parse or shrink.
 */
#include "collect/logs/scan_log_common.hpp"
#include "collect/job/scratch.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"

#include <algorithm>
#include <cmath>
#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vireon::collect::logscan {

namespace {

constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;  // bytes asked of each fill
// Twice the chunk, so an unfinished line of up to 1 MiB can sit in front of a full 1 MiB fill
// without the buffer growing.
constexpr std::size_t FIRST_BUFFER = 2 * READ_CHUNK;
// A buffer or parser that grew past this for one long line is given back after the file.
constexpr std::size_t KEEP_BYTES = std::size_t{8} << 20;
// Nesting the parser accepts; deeper lines are invalid for it and never reach the slow path.
constexpr std::size_t MAX_DEPTH = 1024;

// Compares bytes exactly, so upper and lower case differ; a name that is nothing but the tail
// matches too.
bool ends_with(std::string_view s, std::string_view tail) noexcept {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the `\uXXXX` escape at s[i] (s[i] is the backslash), or -1.
long escape_unit(std::string_view s, std::size_t i) noexcept {
  if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// True when the brackets of `text` (outside strings) nest no deeper than `limit`.
bool depth_within(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is stepped over, so an escaped quote does not end the
      // string and brackets behind it are not counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // The `depth > 0` test keeps a stray closing bracket from wrapping the unsigned count round
      // to a huge value.
      --depth;
    }
  }
  return true;
}

// Scalars are converted directly, the switch on the type being what makes the unchecked getters
// valid. Arrays and objects are written out as text and read back by the general reader; if that
// fails the result is null.
Json to_json(const Element& e) {
  switch (e.type()) {
    case simdjson::dom::element_type::STRING:
      return Json(std::string(e.get_string().value_unsafe()));
    case simdjson::dom::element_type::INT64:
      return Json(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return Json(e.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return Json(e.get_double().value_unsafe());
    case simdjson::dom::element_type::BOOL:
      return Json(e.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE:
      return Json(nullptr);
    default: {
      const std::string text = simdjson::to_string(e);
      Json j = Json::parse(text, nullptr, false);
      return j.is_discarded() ? Json() : j;
    }
  }
}

}  // namespace

bool fix_surrogates(std::string_view text, std::string& out) {
  bool changed = false;
  out.clear();
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const long unit = escape_unit(text, i);
    if (unit < 0) {
      ++i;  // some other escape: skip its second character (it may be a backslash)
      continue;
    }
    std::size_t len = 6;
    bool lone = false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs a low one in the very next six characters. If another high one
      // follows instead, only the first is lone; the second is judged by itself on the next round.
      const long low = text.size() >= i + 12 && text[i + 6] == '\\' ? escape_unit(text, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        len = 12;
      } else {
        lone = true;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      out.append(text.substr(copied, i - copied));
      out.append("\\ufffd");
      copied = i + 6;
      changed = true;
    }
    // The loop adds the last step itself, so a valid pair moves on by 12 in all and a single
    // escape by 6.
    i += len - 1;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

// ---- Folder walk ------------------------------------------------------------------------------

bool is_folder(const fs::path& root) noexcept {
  // The error_code form reports trouble as false; the throwing form would end the process from
  // inside this noexcept function.
  std::error_code ec;
  return fs::is_directory(root, ec);
}

std::vector<fs::path> walk_files(const fs::path& root, std::string_view ending) {
  std::vector<fs::path> out;
  // Used as a stack. A folder's own files come out before those of its subfolders, and the whole
  // tree under the first subfolder comes before the second, which is why subfolders are pushed in
  // reverse below.
  std::vector<fs::path> pending{root};
  std::vector<fs::path> subfolders;
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    const auto entries = platform::list_folder(folder);
    if (!entries) {
      check_folder_failure(folder);  // throws unless missing, no folder, or closed to this account
      continue;
    }
    subfolders.clear();
    for (const platform::FolderEntry& entry : *entries) {
      // Linked folders are never entered, so link loops cannot trap the walk; every entry that is
      // no folder is a file candidate by its name.
      if (entry.kind == platform::EntryKind::link_to_folder) continue;
      const bool is_dir = entry.kind == platform::EntryKind::folder;
      // The ending is tested before the path is built, so files of other kinds cost no path
      // construction.
      if (!is_dir && !ends_with(entry.name, ending)) continue;
      fs::path path = folder / core::u8path(entry.name);
      if (is_dir) {
        subfolders.push_back(std::move(path));
      } else {
        out.emplace_back(std::move(path));
      }
    }
    // Depth-first in listing order: the first subfolder is walked next.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return out;
}

// ---- Lines --------------------------------------------------------------------------------------

void LineSplitter::make_room(bool objects_only) {
  // The last PAD bytes are never counted as room, so a parser that reads in wide blocks may run
  // past the end of the text and still be inside the buffer.
  constexpr std::size_t PAD = simdjson::SIMDJSON_PADDING;
  // Allocated on first use, and again after shrink() has given the memory away.
  if (buf_.empty()) buf_.resize(FIRST_BUFFER + PAD);
  if (buf_.size() - PAD - end_ >= READ_CHUNK) return;
  if (start_ > 0) {
    // memmove, because the unfinished line may overlap its new place at the front. Views into the
    // buffer taken before this point no longer show their line.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (buf_.size() - PAD - end_ >= READ_CHUNK) return;
  }
  // One unfinished line fills the buffer.
  bool drop = end_ + READ_CHUNK > MAX_LINE;
  // A line already being dropped is not counted again, and one dropped below for its first
  // character is not counted here at all.
  if (drop && !dropping_) ++long_dropped_;
  if (!drop && objects_only) {
    const std::string_view head = core::trim(std::string_view(buf_.data(), end_));
    // Offset of the first character that is not blank, blanks before it included. It is compared
    // with `end_` to see whether enough bytes have arrived to judge that character.
    const auto at = static_cast<std::size_t>(head.data() - buf_.data());
    // Undecided while blanks reach the end (a multi-byte blank may still be arriving).
    drop = !head.empty() && at + 4 < end_ && head.front() != '{';
  }
  if (drop) {
    dropping_ = true;
    // Nothing of a dropped line is kept, so the next fill has the whole buffer.
    start_ = end_ = 0;
    return;
  }
  // Doubles the usable part and leaves the padding as it is: 2 MiB becomes 4 MiB. One doubling is
  // enough, since it adds at least FIRST_BUFFER, which is more than a chunk.
  buf_.resize((buf_.size() - PAD) * 2 + PAD);
}

void LineSplitter::shrink() noexcept {
  // Swapping with an empty vector returns the memory, which clear() would not do. Usable sizes go
  // 2, 4, 8 MiB and so on; 4 MiB is kept, while 8 MiB plus its padding is already over the limit
  // and is freed.
  if (buf_.size() > KEEP_BYTES) std::vector<char>().swap(buf_);
}

platform::FileHandle open_log(const fs::path& path) {
  return open_scan_file(path, /*sequential=*/true);
}

// ---- Prefilter ----------------------------------------------------------------------------------

namespace {

// The rest of a search, byte by byte, from position `i`.
const char* find_tail(const char* h, std::size_t n, std::string_view needle, std::size_t i) noexcept {
  // The bound is written as i + m <= n because n - m would wrap when fewer bytes remain than the
  // needle has.
  const std::size_t m = needle.size();
  for (; i + m <= n; ++i) {
    if (h[i] == needle[0] && std::memcmp(h + i + 1, needle.data() + 1, m - 1) == 0) return h + i;
  }
  return nullptr;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VIREON_FIND_AVX2 1
// Thirty-two start positions at a time: the first and the last byte of the needle must both match
// before the middle is compared.
__attribute__((target("avx2"))) const char* find_avx2(const char* h, std::size_t n,
                                                      std::string_view needle) noexcept {
  // Needs a needle of at least two bytes, as m - 2 below would wrap for one; find_bytes handles
  // shorter ones before it calls this.
  const std::size_t m = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[m - 1]);
  std::size_t i = 0;
  // The second load ends at byte i + m - 1 + 31, which must lie inside the text. With n = 100 and
  // m = 5, blocks start at 0, 32 and 64, and find_tail takes over at 96.
  for (; i + m - 1 + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      // Bit k stands for a match starting at i + k. Taking the lowest bit first makes the result
      // the leftmost match.
      const int bit = __builtin_ctz(mask);
      // The two end bytes already matched, so only the m - 2 between them are compared; for a
      // two-byte needle that is none.
      if (std::memcmp(h + i + bit + 1, needle.data() + 1, m - 2) == 0) return h + i + bit;
      // Clears the lowest set bit, moving on to the next candidate in this block.
      mask &= mask - 1;
    }
  }
  return find_tail(h, n, needle, i);
}

bool has_avx2() noexcept {
  // The processor is asked once; later calls read the stored answer.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

}  // namespace

const char* find_bytes(std::string_view hay, std::string_view needle) noexcept {
  const std::size_t n = hay.size(), m = needle.size();
  const char* h = hay.data();
  // An empty needle is found at the start. This and the two checks after it also keep the block
  // searches to needles of two bytes or more that are no longer than the text.
  if (m == 0) return h;
  if (n < m) return nullptr;
  if (m == 1) return static_cast<const char*>(std::memchr(h, needle[0], n));
#ifdef VIREON_FIND_AVX2
  if (has_avx2()) return find_avx2(h, n, needle);
#endif
  // Without SSE2 this stays 0 and find_tail does the whole search.
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  // The same scheme as find_avx2 with 16 start positions a round, for processors without AVX2.
  for (; i + m - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const int bit = __builtin_ctz(mask);
      if (std::memcmp(h + i + bit + 1, needle.data() + 1, m - 2) == 0) return h + i + bit;
      mask &= mask - 1;
    }
  }
#endif
  return find_tail(h, n, needle, i);
}

void LineProbe::read_escapes() noexcept {
  escapes_read_ = true;
  auto mark = [this](unsigned c) { escaped_[c >> 6] |= std::uint64_t{1} << (c & 63); };
  // Only \u00XX writes an ASCII letter or digit, and only \/ a slash; other escapes write quotes,
  // backslashes and control characters, which no word holds.
  std::string_view rest = line_;
  while (const char* at = find_bytes(rest, "\\u00")) {
    const auto pos = static_cast<std::size_t>(at - rest.data());
    if (pos + 6 <= rest.size()) {
      const int hi = hex_value(rest[pos + 4]), lo = hex_value(rest[pos + 5]);
      // A first digit below 8 keeps to codes under 128, so only the first two words of the set are
      // ever marked.
      if (hi >= 0 && lo >= 0 && hi < 8) mark(static_cast<unsigned>(hi * 16 + lo));
    }
    // Steps past the four matched characters only. An escaped backslash followed by u00 is matched
    // as well, which can mark a character too many; that costs a needless parse but never hides a
    // word.
    rest.remove_prefix(pos + 4);
  }
  if (find_bytes(line_, "\\/") != nullptr) mark('/');
}

bool LineProbe::may_hold(std::string_view word) noexcept {
  if (find_bytes(line_, word) != nullptr) return true;
  // Put off until a plain search fails, and then done once for all words asked of this line.
  if (!escapes_read_) read_escapes();
  if ((escaped_[0] | escaped_[1]) == 0) return false;
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 128 && (escaped_[u >> 6] >> (u & 63) & 1U) != 0) return true;
  }
  return false;
}

// ---- Parsing ------------------------------------------------------------------------------------

bool LineParser::parse_once(std::string_view text, Element& out, simdjson::error_code& err) {
  // The parser copies the text into its own padded buffer, reused from line to line.
  err = parser_.parse(text.data(), text.size()).get(out);
  return err == simdjson::SUCCESS;
}

// Parses, and on a known kind of error repairs the text and tries again. Each repair has a flag
// and runs at most once, so there are at most four parses. `out` points into the parser and holds
// until its next parse.
bool LineParser::parse(std::string_view line, Element& out, bool repair_utf8) {
  std::string_view text = line;
  bool repaired = false, surrogates = false, widened = false;
  int slot = 0;  // scratch strings alternate, so a step never overwrites the text it reads
  for (;;) {
    simdjson::error_code err{};
    if (parse_once(text, out, err)) return true;
    // `text` may be a view into the other string, written by the step before, so that one must
    // stay untouched while this one is filled.
    std::string& next = scratch_[slot];
    slot ^= 1;
    if (err == simdjson::UTF8_ERROR && repair_utf8 && !repaired) {
      repaired = true;
      next = core::utf8_repair(text);
      text = core::trim(next);
      if (text.empty()) return false;
    } else if (err == simdjson::STRING_ERROR && !surrogates) {
      surrogates = true;
      // With no lone surrogate to replace, the string error has another cause and a second try
      // would fail the same way.
      if (!fix_surrogates(text, next)) return false;
      text = next;
    } else if (err == simdjson::NUMBER_ERROR && !widened) {
      // A number the fast parser refuses: integers beyond 64 bits are read as reals by the
      // general reader, whose output is then plain JSON again.
      widened = true;
      // Checked before the costly general read, because its output goes back to the fast parser,
      // which would refuse such nesting anyway.
      if (!depth_within(text, MAX_DEPTH)) return false;
      std::string fixed;
      const std::string_view src =
          !surrogates && fix_surrogates(text, fixed) ? std::string_view(fixed) : text;
      // Surrogates have been dealt with by now: the number error may have come first, and the
      // general reader refuses lone ones too.
      surrogates = true;
      const Json j = Json::parse(src.begin(), src.end(), nullptr, false);
      if (j.is_discarded()) return false;
      // For example 18446744073709551616, one more than an unsigned 64-bit integer holds, is
      // written back as a real, which the next round accepts.
      next = core::dump_json(j);
      text = next;
    } else {
      return false;
    }
  }
}

void LineParser::shrink() {
  // Replacing the parser frees the document it holds, so no Element from it may be used after
  // this.
  if (parser_.capacity() > KEEP_BYTES) parser_ = simdjson::dom::parser();
  for (std::string& s : scratch_) {
    if (s.capacity() > KEEP_BYTES) std::string().swap(s);
  }
}

// ---- Member access -----------------------------------------------------------------------------

Found member(Object obj, std::string_view key) noexcept {
  // The loop does not stop at the first hit, so of duplicate keys the last wins: {"a":1,"a":2}
  // gives 2.
  Found f;
  for (auto field : obj) {
    if (field.key == key) {
      f.value = field.value;
      f.present = true;
    }
  }
  return f;
}

Found member(const Found& obj, std::string_view key) noexcept {
  // An absent value or one that is no object gives an absent member, so lookups can be chained
  // without checks in between.
  if (!is_object(obj)) return {};
  return member(as_object(obj), key);
}

bool is_object(const Found& f) noexcept {
  return f.present && f.value.type() == simdjson::dom::element_type::OBJECT;
}

Object as_object(const Found& f) noexcept {
  // Unchecked: call it only after is_object has returned true.
  return f.value.get_object().value_unsafe();
}

bool is_empty(const Found& f) noexcept {
  // Absent, null, false, zero, empty text and empty containers all count as empty; the text "0"
  // does not. claude_shape_line relies on this to choose between two ids and to name a missing
  // model.
  if (!f.present) return true;
  const Element& e = f.value;
  switch (e.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return true;
    case simdjson::dom::element_type::BOOL:
      return !e.get_bool().value_unsafe();
    case simdjson::dom::element_type::INT64:
      return e.get_int64().value_unsafe() == 0;
    case simdjson::dom::element_type::UINT64:
      return e.get_uint64().value_unsafe() == 0;
    case simdjson::dom::element_type::DOUBLE:
      return e.get_double().value_unsafe() == 0.0;
    case simdjson::dom::element_type::STRING:
      return e.get_string().value_unsafe().empty();
    case simdjson::dom::element_type::ARRAY:
      return e.get_array().value_unsafe().size() == 0;
    case simdjson::dom::element_type::OBJECT:
      return e.get_object().value_unsafe().size() == 0;
  }
  return true;
}

bool text_is(const Found& f, std::string_view want) noexcept {
  return f.present && f.value.type() == simdjson::dom::element_type::STRING &&
         f.value.get_string().value_unsafe() == want;
}

std::int64_t count_of(const Found& f) noexcept {
  if (!f.present) return 0;
  switch (f.value.type()) {
    case simdjson::dom::element_type::INT64:
      return count_rule(f.value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return count_rule(f.value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return count_rule(f.value.get_double().value_unsafe());
    default:
      return 0;  // booleans, texts, null, containers
  }
}

void assign_text(std::string& dst, const Found& f) {
  if (f.present && f.value.type() == simdjson::dom::element_type::STRING) {
    // Assigns in place, so the string's memory is reused and no temporary is made for the common
    // case.
    dst.assign(f.value.get_string().value_unsafe());
  } else {
    dst = text_of(f);
  }
}

// Absent and null both give empty text. Integers are printed directly; reals, booleans and
// containers go through the JSON writer.
std::string text_of(const Found& f) {
  if (!f.present) return {};
  const Element& e = f.value;
  switch (e.type()) {
    case simdjson::dom::element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    case simdjson::dom::element_type::INT64:
      return std::to_string(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return std::to_string(e.get_uint64().value_unsafe());
    default:
      return core::dump_json(to_json(e));
  }
}

std::string date_of(const Found& f) {
  if (!f.present) return "unknown";
  const Element& e = f.value;
  switch (e.type()) {
    case simdjson::dom::element_type::STRING:
      return to_date(e.get_string().value_unsafe());
    case simdjson::dom::element_type::INT64:
      return to_date(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return to_date(e.get_double().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE:
      return "unknown";
    // Besides booleans and containers this takes unsigned integers, which the parser reports only
    // for values above the signed 64-bit range.
    default:
      return to_date(to_json(e));
  }
}

std::optional<std::string> read_document(const fs::path& path) {
  const platform::FileHandle file = open_log(path);
  if (!file) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const std::ptrdiff_t got = platform::read_some(file, buf, sizeof buf);
    if (got < 0) read_failed(path, "读取中途出错");
    if (got == 0) break;
    // Tested before appending, so the text never grows past MAX_DOCUMENT; a file of exactly that
    // size is still accepted. Too large gives nullopt, just like a missing file, whereas a failed
    // read throws.
    if (out.size() + static_cast<std::size_t>(got) > MAX_DOCUMENT) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::int64_t epoch_of_number(double v) {
  // Zero stands for "no usable time". NaN and infinity must go first, since converting them to an
  // integer is undefined.
  if (!std::isfinite(v) || v <= 0) return 0;
  // 1700000000000 is over the mark and becomes 1700000000, while 1700000000 stays as it is. The
  // year limit is tested after this, so it applies to seconds.
  if (v > 1e11) v /= 1000.0;         // milliseconds
  if (v > 253402300799.0) return 0;  // past the year 9999
  return static_cast<std::int64_t>(v);
}

std::int64_t epoch_of_text(std::string_view text) {
  text = core::trim(text);
  if (text.empty()) return 0;
  // Text of digits alone is taken as an epoch number, never as a date: "2024" means 2024 seconds.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Fifteen digits fit a double exactly, and the limit also keeps std::stod from throwing on a
    // huge number.
    if (text.size() > 15) return 0;
    return epoch_of_number(std::stod(std::string(text)));
  }
  std::string iso;
  iso.reserve(text.size() + 8);
  for (const char c : text) {
    // The zone letter is spelled out as an offset for the parser: 2024-01-02T03:04:05Z ends in
    // 05+00:00. Each one adds five characters, which the reserve above allows for.
    if (c == 'Z' || c == 'z') {
      iso += "+00:00";
    } else {
      iso += c;
    }
  }
  const auto secs = core::parse_iso_lenient(iso);
  return secs && *secs > 0 ? *secs : 0;
}

std::int64_t epoch_of(const Found& f) {
  if (!f.present) return 0;
  const Element& e = f.value;
  switch (e.type()) {
    case simdjson::dom::element_type::STRING:
      return epoch_of_text(e.get_string().value_unsafe());
    case simdjson::dom::element_type::INT64:
      // Integers above 2^53 lose digits as doubles, but even read as milliseconds they are past
      // the year limit and give 0.
      return epoch_of_number(static_cast<double>(e.get_int64().value_unsafe()));
    case simdjson::dom::element_type::UINT64:
      return epoch_of_number(static_cast<double>(e.get_uint64().value_unsafe()));
    case simdjson::dom::element_type::DOUBLE:
      return epoch_of_number(e.get_double().value_unsafe());
    default:
      return 0;
  }
}

void assign_model(std::string& dst, std::string_view model) {
  // Lower-case ASCII names are copied straight into `dst`; a capital letter, a byte of 0x80 or
  // more, or an empty name sends the text through model_rule. The cast matters where char is
  // signed.
  const bool plain = std::none_of(model.begin(), model.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
  });
  if (plain && !model.empty()) {
    dst.assign(model);
  } else {
    dst = model_rule(model);
  }
}

// ---- Per-file de-duplication ----------------------------------------------------------------

RecordTuple& TupleSet::slot(std::string_view key) {
  // A known key returns the tuple already stored, so the caller overwrites it and the tuple keeps
  // the place of its first sighting.
  if (auto it = at_.find(key); it != at_.end()) return items_[it->second];
  // The index is taken before the tuple is added: the size now is the position the next line
  // fills.
  at_.emplace(std::string(key), items_.size());
  RecordTuple& t = items_.emplace_back();
  t.key.assign(key);
  return t;
}

// ---- Shared parsers -------------------------------------------------------------------------

namespace {

// Held together so that one borrow, and one slot in the thread's scope, covers both the splitter
// and the parsing state.
struct ShapeScratch {
  LineSplitter splitter;
  ClaudeShape shape;
};

// The model of a tuple: "unknown" for an empty value, else the value's text lower-cased.
void assign_model_of(std::string& dst, const Found& f, std::string& tmp) {
  if (is_empty(f)) {
    dst.assign("unknown");
  } else if (f.value.type() == simdjson::dom::element_type::STRING) {
    assign_model(dst, f.value.get_string().value_unsafe());
  } else {
    // Goes through `tmp` because assign_model reads its source while writing `dst`; the two must
    // not be the same string.
    tmp = text_of(f);
    assign_model(dst, tmp);
  }
}

void append_text(std::string& dst, const Found& f) {
  if (f.present && f.value.type() == simdjson::dom::element_type::STRING) {
    dst.append(f.value.get_string().value_unsafe());
  } else {
    dst.append(text_of(f));
  }
}

}  // namespace

void claude_shape_line(std::string_view line, ClaudeShape& sc, TupleSet& tuples, std::string_view agent,
                       std::string_view key_prefix) {
  // The order of names fixes the indices used below: top[1] is the message, top[2] the uuid,
  // top[3] the timestamp. The two lists that follow work the same way for `msg` and `use`, so a
  // change of order must be made in both places.
  static constexpr std::string_view LINE_KEYS[] = {"type",      "message",   "uuid",
                                                   "timestamp", "sessionId", "cwd"};
  static constexpr std::string_view MESSAGE_KEYS[] = {"id", "model", "usage"};
  static constexpr std::string_view USAGE_KEYS[] = {
      "input_tokens",  "cache_creation_input_tokens", "cache_read_input_tokens",
      "output_tokens", "output_tokens_details",       "cache_creation"};
  // Only an assistant line with a usage member can count; most lines are dropped here unparsed.
  if (!looks_like_object(line)) return;
  LineProbe probe(line);
  if (!probe.may_hold("usage") || !probe.may_hold("assistant")) return;
  Element root;
  if (!sc.parser.parse(line, root)) return;
  Object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return;
  Found top[6];
  members(obj, LINE_KEYS, top);
  // The probe may have met its words anywhere in the line, even inside a chat text, so the type
  // and shape are checked properly here.
  if (!text_is(top[0], "assistant") || !is_object(top[1])) return;
  Found msg[3];
  members(as_object(top[1]), MESSAGE_KEYS, msg);
  if (!is_object(msg[2])) return;
  // The message's own id is preferred and the line's uuid stands in when it is empty; with neither
  // there is no key to fold repeats by, and the line is skipped.
  const Found& id = is_empty(msg[0]) ? top[2] : msg[0];
  if (is_empty(id)) return;

  sc.key.assign(key_prefix);
  append_text(sc.key, id);
  // Taken only after the last check, so no half-filled tuple is left behind. Every field set below
  // replaces the earlier one: two lines with id m1 and outputs 5 and 40 give one record with 40,
  // not 45.
  RecordTuple& t = tuples.slot(sc.key);
  t.agent.assign(agent);
  t.date = date_of(top[3]);
  t.ts = epoch_of(top[3]);
  assign_text(t.session, top[4]);
  assign_text(t.project, top[5]);
  assign_model_of(t.model, msg[1], sc.text);
  Found use[6];
  members(as_object(msg[2]), USAGE_KEYS, use);
  t.inp = count_of(use[0]);
  // Must be set before cw_1h, which is capped by it: a write of 300 with a one-hour part of 500
  // stores 300.
  t.cw = count_of(use[1]);
  t.cr = count_of(use[2]);
  t.out = count_of(use[3]);
  t.think = count_of(member(use[4], "thinking_tokens"));
  // The one-hour part of the cache write, never more than the write itself.
  t.cw_1h = std::min(count_of(member(use[5], "ephemeral_1h_input_tokens")), t.cw);
}

std::vector<RecordTuple> claude_shape_file(const fs::path& path, std::string_view agent,
                                           std::string_view key_prefix) {
  const Scratch<ShapeScratch> borrowed;
  ShapeScratch& sc = *borrowed;
  TupleSet tuples;
  for_each_log_line(path, sc.splitter, [&](std::string_view line) {
    claude_shape_line(line, sc.shape, tuples, agent, key_prefix);
  });
  // Done after the last line, when nothing views the buffer or the parser any more; the tuples
  // hold copies of their texts.
  sc.splitter.shrink();
  sc.shape.parser.shrink();
  return tuples.take();
}

Counts codex_usage(std::int64_t input, std::int64_t cached, std::int64_t cache_write, std::int64_t output,
                   std::int64_t reasoning, std::int64_t total) noexcept {
  Counts c;
  c.cw = cache_write;
  c.out = output;
  c.think = reasoning;
  if (total > 0) {
    // Saturating: when cache write + output pass the 64-bit limit they exceed any total anyway.
    const std::int64_t spent = add_sat(cache_write, output);
    // What the total leaves for input, never negative: a total of 100 against 300 spent gives 0.
    // With total 1200, output 200, no cache write and 800 cached, the budget is 1000, split into
    // 800 cached and 200 fresh. Reasoning is not subtracted.
    const std::int64_t budget = std::max(total, spent) - spent;
    c.cr = std::min(cached, budget);
    c.inp = budget - c.cr;
  } else if (cached > input) {
    // More cached than input means the input cannot include the cached part, so both are kept: 100
    // and 300 stay so. Otherwise the cached part is taken out of the input: 1000 with 800 cached
    // leaves 200.
    c.inp = input;
    c.cr = cached;
  } else {
    c.inp = input - cached;
    c.cr = cached;
  }
  return c;
}

}  // namespace vireon::collect::logscan
