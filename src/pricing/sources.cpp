// The price sources: tokscale cache files, CC Switch's price table, the bundled snapshot and the
// custom price files. Every reader is silent: a source that cannot be read contributes nothing and
// never stops the index build.
#include "pricing/pricing.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "core/dates.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "pricing/sources_detail.hpp"

namespace vireon::pricing {

namespace {

namespace dom = simdjson::dom;

constexpr double PER_MILLION = 1e-6;
constexpr double MILLION = 1e6;
constexpr double CACHE_WRITE_FACTOR = 1.25;
constexpr double CACHE_READ_FACTOR = 0.1;

using Names = std::span<const std::string_view>;

// Member names of the tokscale cache entries, searched in this order.
constexpr std::string_view F_IN[] = {"input_cost_per_token", "input_cost_per_token_usd", "prompt", "input"};
constexpr std::string_view F_OUT[] = {"output_cost_per_token", "output_cost_per_token_usd", "completion",
                                      "output"};
constexpr std::string_view F_CW[] = {"cache_creation_input_token_cost", "cache_write_cost_per_token",
                                     "cache_creation_input_token_cost_usd", "input_cost_per_token_cache_miss",
                                     "cache_write"};
constexpr std::string_view F_CR[] = {"cache_read_input_token_cost", "cache_read_cost_per_token",
                                     "cache_read_input_token_cost_usd", "input_cost_per_token_cache_hit",
                                     "cache_read"};
// The one-hour cache write, and the long-input tier that LiteLLM's entries name by its threshold.
constexpr std::string_view F_CW_1H[] = {"cache_creation_input_token_cost_above_1hr", "cache_write_1h"};
constexpr std::int64_t LONG_INPUT = 200000;
constexpr std::string_view F_IN_LONG[] = {"input_cost_per_token_above_200k_tokens"};
constexpr std::string_view F_OUT_LONG[] = {"output_cost_per_token_above_200k_tokens"};
constexpr std::string_view F_CW_LONG[] = {"cache_creation_input_token_cost_above_200k_tokens"};
constexpr std::string_view F_CR_LONG[] = {"cache_read_input_token_cost_above_200k_tokens"};
constexpr std::string_view F_CW_1H_LONG[] = {"cache_creation_input_token_cost_above_1hr_above_200k_tokens"};

// Member names of the custom price files (US dollars per million tokens).
constexpr std::string_view C_IN[] = {"input", "in", "prompt"};
constexpr std::string_view C_OUT[] = {"output", "out", "completion"};
constexpr std::string_view C_CW[] = {"cache_write", "w", "cache_creation"};
constexpr std::string_view C_CR[] = {"cache_read", "r", "cached"};
constexpr std::string_view C_CW_1H[] = {"cache_write_1h", "w1h"};

// The member of an object under `key`; with repeated names the last one counts.
std::optional<dom::element> member(dom::object obj, std::string_view key) {
  std::optional<dom::element> found;
  for (auto field : obj) {
    if (field.key == key) found = field.value;
  }
  return found;
}

// The members of an object in document order, a repeated name once: its last value at the place
// of its first, as a map-building reader sees the object. An earlier value that the last one
// overrides is never read, so it can neither add a price nor spoil the file.
std::vector<std::pair<std::string_view, dom::element>> unique_members(dom::object obj) {
  std::vector<std::pair<std::string_view, dom::element>> out;
  out.reserve(obj.size());
  std::unordered_map<std::string_view, std::size_t> at;
  for (auto field : obj) {
    auto [it, fresh] = at.try_emplace(field.key, out.size());
    if (fresh) {
      out.emplace_back(field.key, field.value);
    } else {
      out[it->second].second = field.value;
    }
  }
  return out;
}

double num(dom::element v) {
  switch (v.type()) {
    case dom::element_type::INT64:
      return clean_price(static_cast<double>(int64_t(v)));
    case dom::element_type::UINT64:
      return clean_price(static_cast<double>(uint64_t(v)));
    case dom::element_type::DOUBLE:
      return clean_price(double(v));
    case dom::element_type::STRING:
      return clean_price(parse_number_text(std::string_view(v)).value_or(0.0));
    default:  // booleans, null, lists and objects are no prices
      return 0.0;
  }
}

// The price under the first name present with a non-null value; later names are not consulted
// even when that value gives 0.
double first(dom::object entry, Names names) {
  for (std::string_view name : names) {
    auto v = member(entry, name);
    if (v && !v->is_null()) return num(*v);
  }
  return 0.0;
}

// Copy of a JSON text in which the numbers the fast parser cannot hold are rewritten: an integer
// beyond 64 bits becomes a real (".0" appended), and a number beyond the double range becomes 0,
// which is what any price read from it gives anyway. Strings are left alone.
std::string with_representable_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.' ||
                               text[j] == 'e' || text[j] == 'E' || text[j] == '+' || text[j] == '-')) {
      ++j;
    }
    const std::string_view token = text.substr(i, j - i);
    const bool real = token.find_first_of(".eE") != std::string_view::npos;
    if (real) {
      double d = 0;
      const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
      out += r.ec == std::errc::result_out_of_range ? std::string_view("0") : token;
    } else {
      std::int64_t si = 0;
      std::uint64_t ui = 0;
      const bool fits = std::from_chars(token.data(), token.data() + token.size(), si).ec == std::errc() ||
                        std::from_chars(token.data(), token.data() + token.size(), ui).ec == std::errc();
      out += token;
      if (!fits) out += ".0";
    }
    i = j;
  }
  return out;
}

// Parses a whole document; nullopt when the text is not valid UTF-8 JSON. Numbers too large for the
// parser do not spoil a document that is otherwise valid.
std::optional<dom::element> parse_document(dom::parser& parser, const simdjson::padded_string& text,
                                           simdjson::padded_string& repaired,
                                           simdjson::error_code* error = nullptr) {
  dom::element doc;
  auto err = parser.parse(text).get(doc);
  if (err == simdjson::NUMBER_ERROR) {
    repaired =
        simdjson::padded_string(with_representable_numbers(std::string_view(text.data(), text.size())));
    err = parser.parse(repaired).get(doc);
  }
  if (error) *error = err;
  if (err != simdjson::SUCCESS) return std::nullopt;
  return doc;
}

std::optional<simdjson::padded_string> read_padded(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto bytes = core::read_file(file);
  if (!bytes) return std::nullopt;
  return simdjson::padded_string(*bytes);
}

// Each SQLite value as a price: numbers as they are, texts parsed, NULL and blobs 0.
double sqlite_num(const core::sql::Statement& st, int col) {
  switch (st.type(col)) {
    case core::sql::Type::integer:
      return clean_price(static_cast<double>(st.integer(col)));
    case core::sql::Type::real:
      return clean_price(st.real(col));
    case core::sql::Type::text:
      return clean_price(parse_number_text(st.text(col)).value_or(0.0));
    default:
      return 0.0;
  }
}

// Whole gzip stream (concatenated members included) inflated; throws on damaged data.
std::string gunzip(const std::string& data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    throw std::runtime_error("GzipError: not a gzipped file");
  }
  std::string out;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("GzipError: inflateInit failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::array<char, 1 << 16> buf{};
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);  // another gzip member follows
      continue;
    }
    if (rc != Z_OK) break;
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_BUF_ERROR;  // input ended inside a member
      break;
    }
  }
  const std::string msg = zs.msg ? zs.msg : "unexpected end of data";
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("GzipError: " + msg);
  return out;
}

// A snapshot element: a number, or text holding one; anything else spoils the snapshot.
double bundled_element(dom::element v) {
  switch (v.type()) {
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return num(v);
    case dom::element_type::STRING: {
      auto d = parse_number_text(std::string_view(v));
      if (!d)
        throw std::runtime_error("ValueError: could not convert string to float: '" +
                                 core::cut_chars(std::string_view(v), 40) + "'");
      return clean_price(*d);
    }
    default:
      throw std::runtime_error("TypeError: price must be a number or a numeric text");
  }
}

// Four or five snapshot elements: input, output, cache write, cache read and the one-hour write.
Price bundled_price(const dom::array& list) {
  if (list.size() != 4 && list.size() != 5)
    throw std::runtime_error("ValueError: a price must be a list of four or five numbers");
  std::array<double, 5> v{};
  std::size_t i = 0;
  for (auto e : list) v[i++] = bundled_element(e);
  return Price{v[0], v[1], v[2], v[3], v[4]};
}

[[noreturn]] void bad_rule(std::string_view what) {
  throw std::runtime_error("ValueError: price rule " + std::string(what));
}

std::int64_t rule_date(dom::element v) {
  if (!v.is_string()) bad_rule("date is not a text");
  const std::string_view t(v);
  const auto digits = [&](std::size_t at, std::size_t n) {
    std::int64_t x = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') bad_rule("date is not YYYY-MM-DD");
      x = x * 10 + (t[i] - '0');
    }
    return x;
  };
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') bad_rule("date is not YYYY-MM-DD");
  const std::int64_t y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (m < 1 || m > 12 || d < 1 || d > 31) bad_rule("date is not YYYY-MM-DD");
  return core::days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * core::DAY_SECONDS;
}

std::int32_t day_second(dom::element v) {
  if (!v.is_int64() || int64_t(v) < 0 || int64_t(v) > core::DAY_SECONDS)
    bad_rule("window is not seconds of a day");
  return static_cast<std::int32_t>(int64_t(v));
}

// {"rules": [{"p": [...], "tiers": [[over, [...]], ...], "from": "YYYY-MM-DD" | "utc": [start, end]}]}
ModelPrice bundled_rules(dom::element value) {
  if (!value.is_array() || dom::array(value).size() == 0) bad_rule("list is not a non-empty list");
  std::vector<Rule> rules;
  for (auto e : dom::array(value)) {
    if (!e.is_object()) bad_rule("is not an object");
    const dom::object o(e);
    Rule r;
    const auto p = member(o, "p");
    if (!p || !p->is_array()) bad_rule("has no price list");
    r.price = bundled_price(dom::array(*p));
    if (const auto tiers = member(o, "tiers")) {
      if (!tiers->is_array()) bad_rule("tiers are not a list");
      for (auto t : dom::array(*tiers)) {
        if (!t.is_array() || dom::array(t).size() != 2) bad_rule("tier is not [over, price]");
        const dom::element over = dom::array(t).at(0).value_unsafe();
        const dom::element price = dom::array(t).at(1).value_unsafe();
        if (!over.is_int64() || int64_t(over) < 0 || !price.is_array()) bad_rule("tier is not [over, price]");
        r.tiers.push_back(Tier{int64_t(over), bundled_price(dom::array(price))});
      }
      std::stable_sort(r.tiers.begin(), r.tiers.end(),
                       [](const Tier& a, const Tier& b) { return a.over < b.over; });
    }
    const auto from = member(o, "from");
    const auto utc = member(o, "utc");
    if (from && utc) bad_rule("has both a date and a window");
    if (from) {
      r.when = Rule::When::from;
      r.from = rule_date(*from);
    } else if (utc) {
      if (!utc->is_array() || dom::array(*utc).size() != 2) bad_rule("window is not [start, end]");
      r.when = Rule::When::window;
      r.start = day_second(dom::array(*utc).at(0).value_unsafe());
      r.end = day_second(dom::array(*utc).at(1).value_unsafe());
    }
    rules.push_back(std::move(r));
  }
  rules.front().when = Rule::When::always;  // the first rule is the fall-back
  return ModelPrice(std::move(rules));
}

}  // namespace

double clean_price(double v) noexcept {
  if (std::isnan(v) || std::isinf(v) || v < 0) return 0.0;
  return v;
}

std::optional<double> parse_number_text(std::string_view s) noexcept {
  s = core::trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) {
    // from_chars spells infinities and NaN too; anything else it refuses is no number.
    return std::nullopt;
  }
  return d;
}

std::string uri_path(const fs::path& path) {
  // The helper's URI without its "file:" and its empty query.
  std::string uri = core::sql::file_uri(path, "");
  return uri.substr(5, uri.size() - 6);
}

PriceTable load_cache_file(const fs::path& file) {
  PriceTable table;
  auto text = read_padded(file);
  if (!text) return table;
  dom::parser parser;
  simdjson::padded_string repaired;
  auto doc = parse_document(parser, *text, repaired);
  if (!doc) return table;
  dom::element top = *doc;
  if (top.is_object()) {
    if (auto data = member(dom::object(top), "data")) top = *data;
  }
  if (!top.is_object()) return table;
  for (const auto& [key, value] : unique_members(dom::object(top))) {
    if (!value.is_object()) continue;
    const dom::object entry(value);
    const Price p{first(entry, F_IN), first(entry, F_OUT), first(entry, F_CW), first(entry, F_CR),
                  first(entry, F_CW_1H)};
    if (p.in == 0 && p.out == 0) continue;
    const std::string name = norm(key);
    if (name.empty()) continue;
    // A long-input price replaces the kinds it names; the others stay at the base price.
    Price longer{first(entry, F_IN_LONG), first(entry, F_OUT_LONG), first(entry, F_CW_LONG),
                 first(entry, F_CR_LONG), first(entry, F_CW_1H_LONG)};
    if (longer.in == 0 && longer.out == 0) {
      table.put(name, p);
      continue;
    }
    for (auto [part, base] :
         {std::pair{&longer.in, p.in}, std::pair{&longer.out, p.out}, std::pair{&longer.cw, p.cw},
          std::pair{&longer.cr, p.cr}, std::pair{&longer.cw_1h, p.cw_1h}}) {
      if (*part == 0) *part = base;
    }
    Rule rule;
    rule.price = p;
    rule.tiers.push_back(Tier{LONG_INPUT, longer});
    std::vector<Rule> rules;
    rules.push_back(std::move(rule));
    table.put(name, ModelPrice(std::move(rules)));
  }
  return table;
}

PriceTable load_ccswitch(const fs::path& db_path) {
  PriceTable table;
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) return table;
  // Read in place without locking or changing CC Switch's database.
  const core::sql::Opened db = core::sql::open_read_only(db_path, core::sql::ReadOnly::immutable);
  if (db.code != core::sql::OK) return table;

  bool has_model_id = false;
  {
    auto info = core::sql::Statement::try_prepare(db.db.get(), "PRAGMA table_info(model_pricing)");
    if (!info) return table;
    int rc = 0;
    while ((rc = info->step_code()) == core::sql::ROW) {
      if (info->type(1) != core::sql::Type::null &&
          core::lower_unicode(std::string(info->text(1))) == "model_id")
        has_model_id = true;
    }
    if (rc != core::sql::DONE) return table;
  }
  if (!has_model_id) return table;

  auto sel = core::sql::Statement::try_prepare(db.db.get(), "SELECT * FROM model_pricing");
  if (!sel) return table;
  // Column positions by lower-cased name; with repeated names the last column counts.
  const int ncol = sel->columns();
  auto col = [&](std::string_view want) {
    int found = -1;
    for (int i = 0; i < ncol; ++i) {
      if (core::lower_unicode(sel->column_name(i)) == want) found = i;
    }
    return found;
  };
  const int name_cols[] = {col("model_id"), col("model"), col("model_name")};
  const int price_cols[] = {col("input_cost_per_million"), col("output_cost_per_million"),
                            col("cache_creation_cost_per_million"), col("cache_read_cost_per_million")};
  auto price = [&](int c) { return c < 0 ? 0.0 : sqlite_num(*sel, c) * PER_MILLION; };

  PriceTable rows;
  int rc = 0;
  while ((rc = sel->step_code()) == core::sql::ROW) {
    std::string name;
    for (int c : name_cols) {
      if (c < 0 || sel->type(c) == core::sql::Type::null) continue;
      name = norm(core::utf8_repair(sel->text(c)));
      break;
    }
    if (name.empty()) continue;
    const Price p{price(price_cols[0]), price(price_cols[1]), price(price_cols[2]), price(price_cols[3])};
    if (p.in == 0 && p.out == 0) continue;
    rows.put(name, p);
  }
  if (rc != core::sql::DONE) return table;  // a failed read mid-way gives nothing, not a partial table
  return rows;
}

PriceTable load_bundled(const fs::path& file, std::string* error, Json* meta) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
      throw std::runtime_error("FileNotFoundError: no such file: " + core::path_text(file));
    auto bytes = core::read_file(file);
    if (!bytes) throw std::runtime_error("OSError: cannot read " + core::path_text(file));
    const std::string text = gunzip(*bytes);
    if (!core::utf8_valid(text))
      throw std::runtime_error("UnicodeDecodeError: the snapshot is not valid UTF-8");
    dom::parser parser;
    const simdjson::padded_string padded(text);
    simdjson::padded_string repaired;
    simdjson::error_code err = simdjson::SUCCESS;
    auto parsed = parse_document(parser, padded, repaired, &err);
    if (!parsed) throw std::runtime_error(std::string("JSONDecodeError: ") + simdjson::error_message(err));
    const dom::element doc = *parsed;
    if (!doc.is_object()) throw std::runtime_error("TypeError: the snapshot is not an object");
    PriceTable table;
    for (const auto& [key, value] : unique_members(dom::object(doc))) {
      if (key == "_meta" && value.is_object() && meta != nullptr) {
        // Which catalogue the prices come from and its newest date: how old they are.
        for (std::string_view k : {std::string_view("catalogue"), std::string_view("catalogue_date")}) {
          const auto v = member(dom::object(value), k);
          if (v && v->is_string()) (*meta)[std::string(k)] = std::string(std::string_view(*v));
        }
        continue;
      }
      if (value.is_object()) {
        // The dated form: {"rules": [...]}; an object without rules is skipped like any other
        // member that is no price.
        const auto rules = member(dom::object(value), "rules");
        if (!rules) continue;
        ModelPrice price = bundled_rules(*rules);
        const std::string name = norm(key);
        if (!name.empty()) table.put(name, std::move(price));
        continue;
      }
      if (!value.is_array()) continue;
      const dom::array list(value);
      if (list.size() != 4) continue;
      const Price p = bundled_price(list);
      const std::string name = norm(key);
      if (name.empty()) continue;
      table.put(name, p);
    }
    return table;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return {};
  }
}

PriceTable load_custom(const std::vector<fs::path>& files) {
  PriceTable table;
  dom::parser parser;
  simdjson::padded_string repaired;
  for (const auto& file : files) {
    auto text = read_padded(file);
    if (!text) continue;
    auto doc = parse_document(parser, *text, repaired);
    if (!doc || !doc->is_object()) continue;
    for (const auto& [key, value] : unique_members(dom::object(*doc))) {
      if (key.starts_with("//")) continue;  // comment member
      if (!value.is_object()) continue;
      const dom::object entry(value);
      Price p{first(entry, C_IN) / MILLION, first(entry, C_OUT) / MILLION, first(entry, C_CW) / MILLION,
              first(entry, C_CR) / MILLION, first(entry, C_CW_1H) / MILLION};
      if (p.in == 0 && p.out == 0) continue;
      if (p.cw == 0) p.cw = p.in * CACHE_WRITE_FACTOR;
      if (p.cr == 0) p.cr = p.in * CACHE_READ_FACTOR;
      const std::string name = norm(key);
      if (name.empty()) continue;
      table.put(name, p);
      // The short name answers too, unless a custom member already names it.
      const std::string short_name = name.substr(name.rfind('/') + 1);
      if (!short_name.empty()) table.put_new(short_name, p);
    }
  }
  return table;
}

}  // namespace vireon::pricing
