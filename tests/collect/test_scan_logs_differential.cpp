// The fast per-file parsers (prefilter, vectorised search, fast JSON parser) against plain readings
// of the same rules through iter_jsonl and the general JSON reader, on randomly mutated log lines:
// escaped names, repeated members, odd count types, broken bytes, lone surrogates, stray line
// ends, truncation.
#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "collect/logs/jsonl.hpp"
#include "collect/scanners/scanners.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/print_records.hpp"

namespace vp = vireon::collect;
namespace fs = std::filesystem;
using vireon::testing::FixtureHome;
using vp::Json;

namespace {

// A seeded generator picks sample log lines, damages them and writes them six at a time into one
// file, which then goes through all three parsers whatever kind of lines it holds. Each result
// must equal that of the matching _plain function, in content and in order. The _plain functions
// get their objects from iter_jsonl and read members through get, empty, text and date, so a
// missing or mistyped member takes the same path in each of them. Keyed gives two of them the rule
// for repeated ids.
const Json NONE;  // stands for a missing member

// Anything that is not an object answers NONE, so calls can be nested without checks: get(get(u,
// "a"), "b") works even if "a" is missing or a string. The result is a reference into obj and is
// valid only as long as obj is.
const Json& get(const Json& obj, const char* key) {
  if (!obj.is_object()) return NONE;
  const auto it = obj.find(key);
  return it == obj.end() ? NONE : *it;
}

// Decides when a fallback is used. null, false, 0, 0.0, "", [] and {} count as empty, so "id":0
// gives way to the uuid; -5 and the string "0" do not.
bool empty(const Json& v) {
  if (v.is_null() || v.is_discarded()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return true;
}

// A value that is no string is kept as its JSON text, so the id 7 becomes "7". The replace handler
// puts U+FFFD in place of broken UTF-8 inside nested strings, where dump would otherwise throw.
std::string text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string date(const Json& v) {
  // The address is compared, not the value: NONE is null itself, so == would also catch a member
  // written as null, which has to go through to_date.
  return &v == &NONE ? "unknown" : vp::to_date(v);
}

// One tuple per key, the last one winning at the place of the first.
struct Keyed {
  std::vector<vp::RecordTuple> out;
  // Maps a key to its index in out. The indices stay right because out only grows at its end and
  // nothing is removed.
  std::unordered_map<std::string, std::size_t> at;
  void put(vp::RecordTuple t) {
    if (auto it = at.find(t.key); it != at.end()) {
      out[it->second] = std::move(t);
    } else {
      // This must come before the push_back: out.size() is still the index of the new element, and
      // t.key has not been moved away yet.
      at.emplace(t.key, out.size());
      out.push_back(std::move(t));
    }
  }
};

std::vector<vp::RecordTuple> claude_plain(const fs::path& path) {
  Keyed k;
  vp::iter_jsonl(path, [&](const Json& o) {
    if (!o.is_object() || get(o, "type") != "assistant") return;
    const Json& m = get(o, "message");
    const Json& u = get(m, "usage");
    if (!u.is_object()) return;
    // The message id comes first, the uuid of the line is the fallback, and a line with neither is
    // dropped because it could not be matched with its repeats.
    const Json& id = empty(get(m, "id")) ? get(o, "uuid") : get(m, "id");
    if (empty(id)) return;
    k.put({"claude-code", date(get(o, "timestamp")), text(get(o, "sessionId")),
           empty(get(m, "model")) ? "unknown" : vp::model_rule(text(get(m, "model"))),
           vp::count_rule(get(u, "input_tokens")), vp::count_rule(get(u, "cache_creation_input_tokens")),
           vp::count_rule(get(u, "cache_read_input_tokens")), vp::count_rule(get(u, "output_tokens")),
           vp::count_rule(get(get(u, "output_tokens_details"), "thinking_tokens")), text(id)});
  });
  return k.out;
}

// Gives at most one record per file. The last total replaces the earlier ones, and the model is
// the last one named anywhere in the file, even after that total.
std::vector<vp::RecordTuple> codex_plain(const fs::path& path) {
  std::string model;
  std::optional<Json> ts, tt;
  vp::iter_jsonl(path, [&](const Json& o) {
    if (!o.is_object()) return;
    const Json& p = get(o, "payload");
    if (get(o, "type") == "turn_context" && !empty(get(p, "model"))) model = text(get(p, "model"));
    if (get(o, "type") == "event_msg" && get(p, "type") == "token_count" &&
        get(get(p, "info"), "total_token_usage").is_object()) {
      // Timestamp and totals are copied from the same line, so the date belongs to the counts, and
      // both remain usable after the callback has returned.
      ts = empty(get(o, "timestamp")) ? Json("") : get(o, "timestamp");
      tt = get(get(p, "info"), "total_token_usage");
    }
  });
  if (!tt) return {};
  auto c = [&](const char* key) { return vp::count_rule(get(*tt, key)); };
  const std::int64_t ti = c("input_tokens"), raw = c("cached_input_tokens"),
                     cw = c("cache_write_input_tokens"), out = c("output_tokens"), total = c("total_tokens");
  std::int64_t inp = 0, cr = 0;
  if (total > 0) {
    // Stops at INT64_MAX where cw + out would overflow, which can happen because the mutations put
    // in values such as 1e30.
    const std::int64_t spent = out > INT64_MAX - cw ? INT64_MAX : cw + out;
    // What remains of the total after output and cache writes is shared between cache reads and
    // fresh input. The sample with total 1200, output 200 and cached 800 gives budget 1000, cr 800
    // and inp 200. A total smaller than spent gives budget 0, never a negative one.
    const std::int64_t budget = std::max(total, spent) - spent;
    cr = std::min(raw, budget);
    inp = budget - cr;
  } else {
    // Without a total, the cached part is taken out of the input: 1000 with 800 cached leaves 200.
    // If the cached count is the larger one, the input is kept whole.
    inp = raw > ti ? ti : ti - raw;
    cr = raw;
  }
  const std::string name = path.filename().string();
  return {{"codex", vp::to_date(*ts), name, vp::model_rule(model), inp, cw, cr, out,
           c("reasoning_output_tokens"), name}};
}

std::vector<vp::RecordTuple> wbai_plain(const fs::path& path) {
  Keyed k;
  std::string model = "unknown";
  vp::iter_jsonl(path, [&](const Json& o) {
    if (!o.is_object()) return;
    // The model carries over to later lines. It is updated before the usage checks, so a line
    // without usage can still set it, and a line that names its own model already uses it.
    if (!empty(get(get(o, "providerData"), "model")))
      model = vp::model_rule(text(get(get(o, "providerData"), "model")));
    const Json& m = get(o, "message");
    const Json& u = get(m, "usage").is_object() ? get(m, "usage") : get(o, "usage");
    // An empty usage object is dropped here, whereas claude_plain keeps it as a record of zeros.
    if (!u.is_object() || u.empty()) return;
    const Json& id = empty(get(m, "id")) ? get(o, "id") : get(m, "id");
    if (empty(id)) return;
    const std::int64_t ti = vp::count_rule(get(u, "input_tokens"));
    // Cache reads are capped at the input so that ti - cr cannot become negative: the sample with
    // 500 input and 700 cached gives cr 500 and input 0.
    const std::int64_t cr = std::min(vp::count_rule(get(u, "cache_read_input_tokens")), ti);
    k.put({"workbuddy-ai", date(get(o, "timestamp")),
           empty(get(o, "sessionId")) ? path.filename().string() : text(get(o, "sessionId")), model, ti - cr,
           vp::count_rule(get(u, "cache_creation_input_tokens")), cr, vp::count_rule(get(u, "output_tokens")),
           0, "wbai:" + text(id)});
  });
  return k.out;
}

// Together the samples feed all three parsers. The user line has "assistant" and "usage" only in
// its content, so it passes a word search but must not give a record.
const char* const SEEDS[] = {
    R"({"type":"assistant","sessionId":"s1","uuid":"u1","timestamp":"2024-01-15T23:30:00Z","message":{"id":"m1","model":"Claude-X","usage":{"input_tokens":10,"cache_creation_input_tokens":20,"cache_read_input_tokens":30,"output_tokens":40,"output_tokens_details":{"thinking_tokens":5}}}})",
    R"({"type":"user","sessionId":"s1","uuid":"u2","message":{"role":"user","content":"assistant usage \u001b[0m"}})",
    R"({"timestamp":"2024-01-15T00:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1000,"cached_input_tokens":800,"output_tokens":200,"reasoning_output_tokens":50,"total_tokens":1200}}}})",
    R"({"type":"turn_context","payload":{"model":"GPT-5"}})",
    R"({"type":"message","id":"i1","sessionId":"w","timestamp":1700000000,"providerData":{"model":"GLM"},"message":{"id":"r1","usage":{"input_tokens":500,"cache_read_input_tokens":700,"output_tokens":9}}})",
    R"({"type":"function_call","id":"c1","usage":{"input_tokens":30,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":3}})",
};

// Each entry ends with a comma because it goes in front of the existing members. A member of the
// same name further back then counts as the last one; in an empty object the comma makes the line
// invalid.
const char* const MEMBERS[] = {
    R"("type":"assistant",)", R"("type":"user",)", R"("usage":{"output_tokens":5},)",
    R"("id":"dup",)",         R"("id":"",)",       R"("uuid":7,)",
    R"("model":"",)",         R"("message":{},)",  R"("payload":"x",)",
    R"("input_tokens":-3,)",  R"("usage":{},)",    R"("timestamp":0,)",
};

const char* const VALUES[] = {"-5",
                              "12.9",
                              R"("7")",
                              "true",
                              "null",
                              "1e30",
                              "123456789012345678901234",
                              "0",
                              "[]",
                              "{}",
                              "18446744073709551615"};

std::string mutate(std::string line, std::mt19937& rng) {
  // n must be above 0, or n - 1 would wrap round. The loop condition below ensures this for
  // line.size(), since erasing or cutting can leave the line empty.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int s = 0; s < steps && !line.empty(); ++s) {
    const std::size_t at = pick(line.size());
    switch (pick(8)) {
      case 0:  // write a letter as an escape
        // The cast is needed because isalpha is undefined for the negative values a plain char can
        // have once stray bytes are in the line.
        if (std::isalpha(static_cast<unsigned char>(line[at]))) {
          static const char* HEX = "0123456789abcdef0123456789ABCDEF";
          const auto c = static_cast<unsigned char>(line[at]);
          const std::size_t upper = pick(2) * 16;
          line.replace(at, 1, std::string("\\u00") + HEX[upper + c / 16] + HEX[upper + c % 16]);
        }
        break;
      case 1: {  // repeat a member right after an opening brace
        const std::size_t brace = line.find('{', at);
        if (brace != std::string::npos) line.insert(brace + 1, MEMBERS[pick(std::size(MEMBERS))]);
        break;
      }
      case 2: {  // change a number
        const std::size_t digit = line.find_first_of("0123456789", at);
        if (digit != std::string::npos) {
          const std::size_t end = line.find_first_not_of("0123456789", digit);
          // If the digits run to the end of the line, end is npos and replace stops at the end by
          // itself. A start inside a number keeps its first digits, so 1000 can become 10 or the
          // invalid 1-5.
          line.replace(digit, end - digit, VALUES[pick(std::size(VALUES))]);
        }
        break;
      }
      case 3:  // a stray byte
        // The literal holds seven bytes before its terminator, which is what pick(7) covers. The
        // CR among them can split one line into two.
        line.insert(at, 1, "\xff\x80\r\\\"\x01 "[pick(7)]);
        break;
      case 4:
        line.erase(at, 1);
        break;
      case 5:
        line.resize(at);
        break;
      case 6:  // half of a surrogate pair, as a cut emoji leaves it
        line.insert(at, "\\ud83d");
        break;
      default:  // an escape that writes no letter
        line.insert(at, "\\n");
        break;
    }
  }
  return line;
}

}  // namespace

TEST(FastParsers, AgreeWithPlainReadingsOnMutatedLines) {
  FixtureHome h;
  // The fixed seed makes a failure repeatable with the same standard library. Another library may
  // draw different lines, because the standard does not fix the results of
  // uniform_int_distribution.
  std::mt19937 rng(20240115);
  std::size_t claude_seen = 0, codex_seen = 0, wbai_seen = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (int i = 0; i < 6; ++i) {
      std::string line = SEEDS[std::uniform_int_distribution<std::size_t>(0, std::size(SEEDS) - 1)(rng)];
      // In every fourth round the first line stays intact, so some records are certain to be there
      // to compare.
      if (i > 0 || round % 4 != 0) line = mutate(std::move(line), rng);
      text += line + (i % 3 == 2 ? "\r\n" : "\n");
    }
    SCOPED_TRACE(text);
    // The name stays the same in all rounds, and it matters: codex_plain uses it as session and
    // key, wbai_plain as the session when none is given.
    const fs::path f = h.write("round.jsonl", text);
    const auto claude = vp::claude_file(f);
    ASSERT_EQ(claude, claude_plain(f));
    const auto codex = vp::codex_file(f);
    ASSERT_EQ(codex, codex_plain(f));
    const auto wbai = vp::wbai_file(f);
    ASSERT_EQ(wbai, wbai_plain(f));
    claude_seen += claude.size();
    codex_seen += codex.size();
    wbai_seen += wbai.size();
  }
  // The rounds must exercise every parser, not just agree on empty results.
  EXPECT_GT(claude_seen, 500U);
  EXPECT_GT(codex_seen, 300U);
  EXPECT_GT(wbai_seen, 500U);
}
