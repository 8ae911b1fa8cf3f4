/*
 * Turns usage records into the text of a device file and reads such text back, refusing the whole
 * text when a line is out of shape. Encoding numbers the repeated texts first, since the header
 * states the table's size ahead of the records, then writes header, table, records and an END
 * line. Decoding walks the same order with a Cursor and checks the header's counts before
 * allocating for them. Both directions share the field order and the escaping, so a change to one
 * needs the same change in the other.
 */
#include "sync/device_file.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/json.hpp"
#include "core/json_bounded.hpp"
#include "core/text.hpp"

namespace vireon::sync {

namespace {

using core::Json;
using core::R;

constexpr std::size_t RECORD_FIELDS = 14;
constexpr core::JsonBounds HEADER_BOUNDS{4, 32};
// More strings or records than the bytes could hold is a broken header, not a reason to reserve.
constexpr std::size_t MIN_RECORD_BYTES = 28;
constexpr std::size_t MAX_NAME_CHARS = 64;

// After escaping, a text holds no raw tab or line feed, so the decoder can split lines and fields
// first and unescape afterwards.
void append_escaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

// Returns false for a lone backslash at the end or an unknown letter after one; out then holds
// only the part read so far.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  if (s.find('\\') == std::string_view::npos) {
    out.assign(s);
    return true;
  }
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

// The string table: every text but the keys, each once.
class Strings {
 public:
  // The number is the list's size before the insert, so the texts a, b, a get 0, 1, 0.
  std::uint32_t id(const std::string& s) {
    auto [it, fresh] = ids_.try_emplace(s, static_cast<std::uint32_t>(list_.size()));
    // The map's nodes stay put when it rehashes, so these pointers to its keys remain valid.
    if (fresh) list_.push_back(&it->first);
    return it->second;
  }
  const std::vector<const std::string*>& list() const { return list_; }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<const std::string*> list_;
};

// A cursor over the text, one line or one tab-separated field at a time.
struct Cursor {
  // A view only: the caller's text must outlive the cursor and the lines it hands out.
  std::string_view text;
  std::size_t pos = 0;

  bool line(std::string_view& out) {
    if (pos >= text.size()) return false;
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (nl == nullptr) return false;  // a last line without its line feed is cut off
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    out = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
  }
};

// Accepts s only when the number fills it: 12x, a leading space, an empty field or a value outside
// T's range fails.
template <typename T>
bool whole(std::string_view s, T& v) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Another machine's name as this one shows it: valid UTF-8 without control characters (a terminal
// would act on them), at most 64 characters.
std::string clean_name(std::string_view name) {
  std::string out;
  // Bytes of multi-byte characters are 0x80 and above. The cast keeps them where char is signed;
  // as negative values they would fail the test and be dropped.
  for (const char c : core::utf8_repair(name)) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  return core::cut_chars(out, MAX_NAME_CHARS);
}

DecodeResult broken(std::string why) {
  DecodeResult r;
  r.problem = DecodeProblem::broken;
  r.why = std::move(why);
  return r;
}

}  // namespace

bool valid_device_id(std::string_view id) noexcept {
  if (id.size() != 16) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string encode_device_file(DeviceHeader header, const std::vector<R>& records) {
  header.records = records.size();
  Strings strings;
  struct Ids {
    std::uint32_t agent, date, session, model, project;
  };
  std::vector<Ids> ids;
  ids.reserve(records.size());
  for (const R& r : records) {
    ids.push_back(Ids{strings.id(r.agent), strings.id(r.date), strings.id(r.session), strings.id(r.model),
                      strings.id(r.project)});
  }
  Json head = Json::object();
  head["device_id"] = header.device_id;
  head["device_name"] = header.device_name;
  head["written_at"] = header.written_at;
  head["records"] = header.records;
  head["strings"] = strings.list().size();

  std::string out;
  out.reserve(records.size() * 96 + 256);
  fmt::format_to(std::back_inserter(out), "{}\t{}\n{}\n", DEVICE_MAGIC, header.format, core::dump_json(head));
  for (const std::string* s : strings.list()) {
    append_escaped(out, *s);
    out += '\n';
  }
  // The iterator appends to out and holds no position in it, so its writes can alternate with
  // append_escaped.
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const R& r = records[i];
    const Ids& d = ids[i];
    fmt::format_to(it, "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t", d.agent, d.date, d.session, d.model, r.inp,
                   r.cw, r.cr, r.out, r.think);
    append_escaped(out, r.key);
    fmt::format_to(it, "\t{}\t{}\t{}\t", r.ts, d.project, r.cw_1h);
    // An absent cost leaves the field empty, while a cost of 0 is written as 0; the decoder keeps
    // the two apart.
    if (r.tool_cost) fmt::format_to(it, "{}", *r.tool_cost);
    out += '\n';
  }
  fmt::format_to(it, "END\t{}\n", records.size());
  return out;
}

DecodeResult decode_device_file(std::string_view text, bool header_only) {
  Cursor cur{text};
  std::string_view line;
  if (!cur.line(line)) return broken("文件不完整");
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos || line.substr(0, tab) != DEVICE_MAGIC) return broken("不是设备文件");
  int format = 0;
  if (!whole(line.substr(tab + 1), format) || format < 1) return broken("格式号无法识别");
  // Decided before the header is read, so a newer format is reported as such whatever its later
  // lines look like.
  if (format > DEVICE_FORMAT) {
    DecodeResult r;
    r.problem = DecodeProblem::newer_format;
    r.why = fmt::format("格式 {} 比本程序支持的 {} 新，请更新本机的程序", format, DEVICE_FORMAT);
    return r;
  }

  if (!cur.line(line)) return broken("文件不完整");
  Json head;
  if (core::parse_bounded(line, HEADER_BOUNDS, head) != core::JsonRead::ok || !head.is_object())
    return broken("文件头不是 JSON 对象");
  DecodeResult result;
  DeviceHeader& h = result.device.header;
  h.format = format;
  const auto text_of = [&](const char* key, std::string& out) {
    const auto it = head.find(key);
    if (it == head.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Only a non-negative JSON integer counts; -1, 3.5 or a string is treated like a missing member.
  const auto count_of = [&](const char* key, std::uint64_t& out) {
    const auto it = head.find(key);
    if (it == head.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
  };
  std::uint64_t n_strings = 0;
  if (!text_of("device_id", h.device_id) || !valid_device_id(h.device_id) ||
      !text_of("device_name", h.device_name) || !text_of("written_at", h.written_at) ||
      !count_of("records", h.records) || !count_of("strings", n_strings))
    return broken("文件头缺少成员");
  h.device_name = clean_name(h.device_name);
  // The counts go back as the header states them, not yet checked against the text.
  if (header_only) return result;
  // Each string takes at least its line feed, so there cannot be more of them than bytes. For
  // records, 2800 bytes allow at most 2800 / 28 + 1 = 101.
  if (n_strings > text.size() || h.records > text.size() / MIN_RECORD_BYTES + 1)
    return broken("文件头的计数不合理");

  std::vector<std::string> strings(n_strings);
  for (std::string& s : strings) {
    if (!cur.line(line)) return broken("文件不完整");
    if (!unescape(line, s)) return broken("字符串表有误");
  }

  std::vector<R>& records = result.device.records;
  records.reserve(h.records);
  std::string_view fields[RECORD_FIELDS];
  const auto str = [&](std::string_view f, std::string& out) {
    std::uint32_t i = 0;
    // A table number must point into the table: with 3 strings, 0 to 2 pass.
    if (!whole(f, i) || i >= strings.size()) return false;
    out = strings[i];
    return true;
  };
  for (std::uint64_t n = 0; n < h.records; ++n) {
    if (!cur.line(line)) return broken("文件不完整");
    // Takes 13 tab-ended fields and gives the rest of the line to the last one. Too few tabs leave
    // k below 14; a surplus tab ends up in the last field, where the check after the loop finds
    // it.
    std::size_t k = 0, start = 0;
    for (; k < RECORD_FIELDS; ++k) {
      const std::size_t t = k + 1 < RECORD_FIELDS ? line.find('\t', start) : line.size();
      if (t == std::string_view::npos) break;
      fields[k] = line.substr(start, t - start);
      start = t + 1;
    }
    if (k != RECORD_FIELDS || fields[RECORD_FIELDS - 1].find('\t') != std::string_view::npos)
      return broken(fmt::format("第 {} 条记录有误", n + 1));
    R& r = records.emplace_back();
    double cost = 0;
    // The chain stops at the first bad field. An empty cost field leaves cost at 0, which passes
    // the range test; the text inf reads as a number, hence the isfinite test.
    const bool ok = str(fields[0], r.agent) && str(fields[1], r.date) && str(fields[2], r.session) &&
                    str(fields[3], r.model) && whole(fields[4], r.inp) && whole(fields[5], r.cw) &&
                    whole(fields[6], r.cr) && whole(fields[7], r.out) && whole(fields[8], r.think) &&
                    unescape(fields[9], r.key) && whole(fields[10], r.ts) && str(fields[11], r.project) &&
                    whole(fields[12], r.cw_1h) && (fields[13].empty() || whole(fields[13], cost));
    // The record rules hold for what another machine wrote too: no negative counts or costs.
    if (!ok || r.inp < 0 || r.cw < 0 || r.cr < 0 || r.out < 0 || r.think < 0 || r.cw_1h < 0 ||
        r.cw_1h > r.cw || cost < 0 || !std::isfinite(cost))
      return broken(fmt::format("第 {} 条记录有误", n + 1));
    if (!fields[13].empty()) r.tool_cost = cost;
  }
  // The count repeated after END, and the cursor standing at the very end, refuse a file cut
  // between two lines or followed by anything else.
  if (!cur.line(line)) return broken("文件不完整");
  std::uint64_t end_count = 0;
  if (line.substr(0, 4) != "END\t" || !whole(line.substr(4), end_count) || end_count != h.records ||
      cur.pos != text.size())
    return broken("文件结尾有误");
  return result;
}

}  // namespace vireon::sync
