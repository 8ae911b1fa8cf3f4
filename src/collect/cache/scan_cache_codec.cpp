#include "collect/cache/scan_cache_codec.hpp"

#include <charconv>
#include <type_traits>

#include "collect/job/scratch.hpp"
#include "core/text.hpp"

namespace vireon::collect::scan_cache {

namespace {

namespace od = simdjson::ondemand;

}  // namespace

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

namespace {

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

template <class Rec>
std::optional<RecsText> encode(const std::vector<Rec>& recs) {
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

}  // namespace

std::optional<RecsText> encode_recs(const std::vector<RecordTuple>& recs) {
  return encode(recs);
}

std::optional<RecsText> encode_recs(const std::vector<R>& recs) {
  return encode(recs);
}

bool check_recs(RecsText& r) {
  return decode_recs<RecordTuple>(r.data, r.len, r.padded(), &r.count, nullptr);
}

std::vector<RecordTuple> decode_tuples(const RecsText& r) {
  return decode<RecordTuple>(r);
}

std::vector<R> decode_records(const RecsText& r) {
  return decode<R>(r);
}

// A JSON value as text, checked whole.
bool valid_json_text(const std::string& text) {
  if (!core::utf8_valid(text)) return false;
  const Scratch<simdjson::dom::parser> p;
  return p->parse(text).error() == simdjson::SUCCESS;
}

}  // namespace vireon::collect::scan_cache
