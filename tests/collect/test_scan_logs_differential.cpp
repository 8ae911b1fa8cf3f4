// The fast per-file parsers (prefilter, vectorised search, fast JSON parser) against plain readings
// of the same rules through iter_jsonl and the general JSON reader, on randomly mutated log lines:
// escaped names, repeated members, odd count types, broken bytes, lone surrogates, stray line
// ends, truncation.
#include <algorithm>
#include <array>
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
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/print_records.hpp"

namespace vp = vireon::collect;
namespace fs = std::filesystem;
namespace ls = vireon::collect::logscan;
using vireon::testing::FixtureHome;
using vp::Json;

namespace {

// Checks the fast parsers claude_file, codex_file and wbai_file against slow, direct readings of
// the same rules. The helpers on top give the plain readers tolerant access to JSON members, and
// each reader turns a file into the list of records its fast counterpart must return. Seed lines
// of the three log formats are damaged at random by mutate, written to one file and read by both
// sides. A rule changed in a fast parser has to be changed in its plain reader too, or the
// comparison fails.
const Json NONE;  // stands for a missing member

// Returns a reference into obj or to NONE, not a copy, so calls can be nested through members that
// are missing or of the wrong type: get(get(m, "usage"), "x") ends at NONE without a check at each
// level. The result is valid as long as obj is.
const Json& get(const Json& obj, const char* key) {
  if (!obj.is_object()) return NONE;
  const auto it = obj.find(key);
  return it == obj.end() ? NONE : *it;
}

// Decides when a fallback applies. Zero, false, "", [] and {} count as empty just like null, so an
// id of 0 gives way to the uuid, while a uuid of 7 is good enough to be a key.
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

std::string text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  // Other values become their JSON text, so 42 gives "42". The replace handler matters for strings
  // nested in them: with the default one, broken UTF-8 would throw.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string date(const Json& v) {
  // Compares addresses, not values, to tell a missing member from an explicit null, which goes on
  // to to_date. This works only on the reference returned by get; a copy of NONE would not be
  // recognised.
  return &v == &NONE ? "unknown" : vp::to_date(v);
}

// One tuple per key, the last one winning at the place of the first.
struct Keyed {
  std::vector<vp::RecordTuple> out;
  std::unordered_map<std::string, std::size_t> at;
  // For the keys m1, m2, m1 the map holds m1 at 0 and m2 at 1, and the third call overwrites
  // out[0]. Places in out do not shift, as nothing is erased.
  void put(vp::RecordTuple t) {
    if (auto it = at.find(t.key); it != at.end()) {
      out[it->second] = std::move(t);
    } else {
      // The index is recorded before the push, when size() is still the place the tuple will get,
      // and before the move, which may leave t.key empty.
      at.emplace(t.key, out.size());
      out.push_back(std::move(t));
    }
  }
};

std::int64_t epoch(const Json& v) {
  if (v.is_string()) return ls::epoch_of_text(v.get_ref<const std::string&>());
  if (v.is_number()) return ls::epoch_of_number(v.get<double>());
  return 0;
}

std::vector<vp::RecordTuple> claude_plain(const fs::path& path) {
  Keyed k;
  vp::iter_jsonl(path, [&](const Json& o) {
    if (!o.is_object() || get(o, "type") != "assistant") return;
    const Json& m = get(o, "message");
    const Json& u = get(m, "usage");
    if (!u.is_object()) return;
    // The uuid is used for an empty id as well as for a missing one; a line with neither is
    // dropped because it could not be folded with its repeats.
    const Json& id = empty(get(m, "id")) ? get(o, "uuid") : get(m, "id");
    if (empty(id)) return;
    // Kept in a variable because it also caps the one-hour share. If a mutation turns the seed's
    // write of 20 into 12.9, cw is 12 and the share of 15 is cut to 12.
    const std::int64_t cw = vp::count_rule(get(u, "cache_creation_input_tokens"));
    k.put({"claude-code", date(get(o, "timestamp")), text(get(o, "sessionId")),
           empty(get(m, "model")) ? "unknown" : vp::model_rule(text(get(m, "model"))),
           vp::count_rule(get(u, "input_tokens")), cw, vp::count_rule(get(u, "cache_read_input_tokens")),
           vp::count_rule(get(u, "output_tokens")),
           vp::count_rule(get(get(u, "output_tokens_details"), "thinking_tokens")), text(id),
           epoch(get(o, "timestamp")), text(get(o, "cwd")),
           std::min(vp::count_rule(get(get(u, "cache_creation"), "ephemeral_1h_input_tokens")), cw)});
  });
  return k.out;
}

// One tuple per token_count event whose running totals moved; the turn's own usage, else the
// step of the totals.
std::vector<vp::RecordTuple> codex_plain(const fs::path& path) {
  // The order fixes the indexes used further down: 0 input, 1 cached, 2 cache write, 3 output, 4
  // reasoning, 5 total.
  static const char* const KEYS[] = {"input_tokens",  "cached_input_tokens",     "cache_write_input_tokens",
                                     "output_tokens", "reasoning_output_tokens", "total_tokens"};
  using Usage = std::array<std::int64_t, 6>;
  const auto usage = [](const Json& u) {
    Usage out{};
    for (std::size_t i = 0; i < 6; ++i) out[i] = vp::count_rule(get(u, KEYS[i]));
    return out;
  };
  std::string model, first_model, own, parent, project;
  bool meta_seen = false, have_prev = false;
  Usage prev{};
  std::vector<vp::RecordTuple> turns;
  // Runs parallel to turns and notes whether a model was known when the turn was read; both must
  // grow together.
  std::vector<bool> modelled;
  vp::iter_jsonl(path, [&](const Json& o) {
    if (!o.is_object()) return;
    const Json& p = get(o, "payload");
    if (!p.is_object()) return;
    if (get(o, "type") == "session_meta") {
      // The first session_meta with an object payload settles the id, project and parent; later
      // ones change nothing.
      if (meta_seen) return;
      meta_seen = true;
      own = text(get(p, "id"));
      project = text(get(p, "cwd"));
      parent = text(get(p, "forked_from_id"));
      if (parent.empty())
        parent = text(get(get(get(get(p, "source"), "subagent"), "thread_spawn"), "parent_thread_id"));
    } else if (get(o, "type") == "turn_context") {
      if (!empty(get(p, "model"))) {
        model = text(get(p, "model"));
        if (first_model.empty()) first_model = model;
      }
    } else if (get(o, "type") == "event_msg" && get(p, "type") == "token_count") {
      const Json& tt = get(get(p, "info"), "total_token_usage");
      if (!tt.is_object()) return;
      const Usage now = usage(tt);
      // Unchanged totals mark a repeated event, which is dropped even if it carries its own
      // last_token_usage. The first event has nothing to compare with and is kept, even with all
      // totals at zero.
      if (have_prev && now == prev) return;
      const Json& last = get(get(p, "info"), "last_token_usage");
      Usage turn{};
      // An input total going from 1000 to 3000 gives a step of 2000. A total that falls gives 0
      // rather than a negative count.
      for (std::size_t i = 0; i < 6; ++i)
        turn[i] = have_prev ? std::max<std::int64_t>(now[i] - prev[i], 0) : now[i];
      // The turn's own usage replaces all six numbers at once; a field it lacks is not filled from
      // the step.
      if (last.is_object()) turn = usage(last);
      prev = now;
      have_prev = true;
      const std::int64_t ti = turn[0], raw = turn[1], cw = turn[2], out = turn[3], total = turn[5];
      std::int64_t inp = 0, cr = 0;
      // With a total, input is what remains after output and cache writes, and cached tokens are
      // taken out of that. The first token_count seed has total 1200 and output 200, so the budget
      // is 1000, cached 800 and fresh input 200.
      if (total > 0) {
        // Both counts can be as large as INT64_MAX after clamping, so the sum is tested before
        // adding; signed overflow would be undefined behaviour.
        const std::int64_t spent = out > INT64_MAX - cw ? INT64_MAX : cw + out;
        // The max keeps the budget from going below zero: with total 100 and spent 300 it is 0,
        // and so are cr and inp.
        const std::int64_t budget = std::max(total, spent) - spent;
        cr = std::min(raw, budget);
        inp = budget - cr;
      } else {
        // Without a total, cached tokens are normally part of the input: 30 with 5 cached leaves
        // 25. When the cached count is the larger, as in 5 with 30, it cannot be a part, so the
        // input stays 5.
        inp = raw > ti ? ti : ti - raw;
        cr = raw;
      }
      std::string key;
      // The key is built from the running totals, not from the turn, so two turns of equal size
      // still differ. The first token_count seed gives "1000/800/0/200/50/1200" when unmutated.
      for (std::size_t i = 0; i < 6; ++i) key += (i > 0 ? "/" : "") + std::to_string(now[i]);
      const Json& ts = get(o, "timestamp");
      turns.push_back({"codex", empty(ts) ? "unknown" : vp::to_date(ts), "", model, inp, cw, cr, out, turn[4],
                       key, epoch(ts)});
      modelled.push_back(!model.empty());
    }
  });
  const std::string session = own.empty() ? vp::codex_session(path.filename().string()) : own;
  // Session, project and parent are filled in at the end because session_meta may stand after the
  // turns it describes. Turns read before a model was named take the first one named later in the
  // file.
  for (std::size_t i = 0; i < turns.size(); ++i) {
    turns[i].session = session;
    turns[i].project = project;
    turns[i].model = vp::model_rule(modelled[i] ? turns[i].model : first_model);
    turns[i].key = session + "\t" + parent + "\t" + turns[i].key;
  }
  return turns;
}

std::vector<vp::RecordTuple> wbai_plain(const fs::path& path) {
  Keyed k;
  // Carried from line to line: a model named on one line also applies to later lines that name
  // none. It is updated before the usage checks, so a line without usage can still set it.
  std::string model = "unknown";
  vp::iter_jsonl(path, [&](const Json& o) {
    if (!o.is_object()) return;
    if (!empty(get(get(o, "providerData"), "model")))
      model = vp::model_rule(text(get(get(o, "providerData"), "model")));
    const Json& m = get(o, "message");
    // The usage inside the message wins whenever it is an object, even an empty one. In that case
    // the next check drops the line and the outer usage is not tried.
    const Json& u = get(m, "usage").is_object() ? get(m, "usage") : get(o, "usage");
    if (!u.is_object() || u.empty()) return;
    const Json& id = empty(get(m, "id")) ? get(o, "id") : get(m, "id");
    if (empty(id)) return;
    const std::int64_t ti = vp::count_rule(get(u, "input_tokens"));
    // Cached reads are part of the input here and are cut to it. The seed with input 500 and
    // cached 700 gives cr 500 and fresh input 0; the one with 30 and 5 gives 5 and 25.
    const std::int64_t cr = std::min(vp::count_rule(get(u, "cache_read_input_tokens")), ti);
    k.put({"workbuddy-ai", date(get(o, "timestamp")),
           empty(get(o, "sessionId")) ? path.filename().string() : text(get(o, "sessionId")), model, ti - cr,
           vp::count_rule(get(u, "cache_creation_input_tokens")), cr, vp::count_rule(get(u, "output_tokens")),
           0, "wbai:" + text(id)});
  });
  return k.out;
}

// The second seed has the words "assistant" and "usage" in its text but is a user line, so a word
// search lets it through and the parse has to reject it.
const char* const SEEDS[] = {
    R"({"type":"assistant","sessionId":"s1","uuid":"u1","cwd":"/p","timestamp":"2024-01-15T23:30:00Z","message":{"id":"m1","model":"Claude-X","usage":{"input_tokens":10,"cache_creation_input_tokens":20,"cache_read_input_tokens":30,"output_tokens":40,"output_tokens_details":{"thinking_tokens":5},"cache_creation":{"ephemeral_1h_input_tokens":15}}}})",
    R"({"type":"user","sessionId":"s1","uuid":"u2","message":{"role":"user","content":"assistant usage \u001b[0m"}})",
    R"({"timestamp":"2024-01-15T00:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1000,"cached_input_tokens":800,"output_tokens":200,"reasoning_output_tokens":50,"total_tokens":1200}}}})",
    R"({"type":"turn_context","payload":{"model":"GPT-5"}})",
    R"({"timestamp":"2024-01-15T00:05:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":3000,"cached_input_tokens":2000,"output_tokens":500,"reasoning_output_tokens":60,"total_tokens":3500},"last_token_usage":{"input_tokens":2000,"cached_input_tokens":1200,"output_tokens":300,"reasoning_output_tokens":10,"total_tokens":2300}}}})",
    R"({"timestamp":"2024-01-15T00:00:00Z","type":"session_meta","payload":{"id":"t1","cwd":"/w","forked_from_id":"t0","source":{"subagent":{"thread_spawn":{"parent_thread_id":"t9"}}}}})",
    R"({"type":"message","id":"i1","sessionId":"w","timestamp":1700000000,"providerData":{"model":"GLM"},"message":{"id":"r1","usage":{"input_tokens":500,"cache_read_input_tokens":700,"output_tokens":9}}})",
    R"({"type":"function_call","id":"c1","usage":{"input_tokens":30,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":3}})",
};

// Each entry ends in a comma because it goes in right after an opening brace. Where the object
// already has that member, the old one comes later and still counts; otherwise the inserted one
// takes effect.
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

// Applies one to four random changes. The loop stops once the line is empty, since pick needs at
// least one choice: with n = 0, n - 1 would wrap round to a huge bound.
std::string mutate(std::string line, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int s = 0; s < steps && !line.empty(); ++s) {
    const std::size_t at = pick(line.size());
    switch (pick(8)) {
      case 0:  // write a letter as an escape
        // The cast is needed because earlier steps may have inserted bytes above 7F, and isalpha
        // is undefined for negative values.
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
          // If the digits run to the end of the line, end is npos; the length is then too large,
          // and replace cuts it to what is left.
          const std::size_t end = line.find_first_not_of("0123456789", digit);
          line.replace(digit, end - digit, VALUES[pick(std::size(VALUES))]);
        }
        break;
      }
      case 3:  // a stray byte
        // The literal has seven characters, so pick(7) does not reach its terminating zero. A CR
        // among them splits the line in two for a reader that takes CR as a line end.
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
  // The fixed seed repeats the same lines on each run. The standard does not fix the output of
  // uniform_int_distribution, though, so another standard library may produce other lines.
  std::mt19937 rng(20240115);
  std::size_t claude_seen = 0, codex_seen = 0, wbai_seen = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = 0; i < 6; ++i) {
      std::string line = SEEDS[std::uniform_int_distribution<std::size_t>(0, std::size(SEEDS) - 1)(rng)];
      // In one round of four the first line stays intact, so parsers also meet valid input however
      // hard the mutations hit.
      if (i > 0 || round % 4 != 0) line = mutate(std::move(line), rng);
      text += line + (i % 3 == 2 ? "\r\n" : "\n");
    }
    // Prints the whole generated file with a failure, which is what is needed to reproduce it as a
    // small case.
    SCOPED_TRACE(text);
    const fs::path f = h.write("round.jsonl", text);
    // All three parsers read the same mixed file, so each one also has to cope with the lines of
    // the other two formats.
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
