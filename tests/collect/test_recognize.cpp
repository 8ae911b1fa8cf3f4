// Recognition of foreign usage notation: each case runs on the program's JSON type and on the
// parser's tape the log scan reads, which must agree.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/recognize/recognize.hpp"
#include "tests/support/fixture_home.hpp"

namespace rz = vireon::collect::recognize;
using rz::Json;
using rz::Usage;

namespace {

// Both readings of one JSON text.
struct Both {
  Json json;
  // The element points into the document this parser owns, so it is good only while the parser
  // lives and parses nothing else. Holding both in one struct, one per record, keeps them
  // together.
  simdjson::dom::parser parser;
  rz::Element tape;
  explicit Both(const std::string& text) : json(Json::parse(text)) {
    EXPECT_EQ(parser.parse(text).get(tape), simdjson::SUCCESS);
  }
};

// Writes a usage as one text, in the order input, cache write, cache read, output, reasoning, then
// T or F for a bare total, so a table row can state its result as a literal. The cost and the
// estimated mark are left out; a difference in those does not show here and is checked in
// ToolCostAndEstimates.
std::string show(const std::optional<Usage>& u) {
  if (!u) return "none";
  return "(" + std::to_string(u->inp) + "," + std::to_string(u->cw) + "," + std::to_string(u->cr) + "," +
         std::to_string(u->out) + "," + std::to_string(u->think) + "," + (u->total_only ? "T" : "F") + ")";
}

}  // namespace

TEST(Recognize, SnakeAndAliases) {
  EXPECT_EQ(rz::snake("inputTokens"), "input_tokens");
  EXPECT_EQ(rz::snake("cacheReadTokens"), "cache_read_tokens");
  // No second underscore is put before a capital that opens the name or already follows one.
  EXPECT_EQ(rz::snake("Input_Tokens"), "input_tokens");
  // Capitals are split one by one, so an "ID" ending becomes "_i_d" and not "_id".
  EXPECT_EQ(rz::snake("modelID"), "model_i_d");
  // An existing key keeps its own value; nested maps are not aliased.
  const Json a = rz::alias_keys(Json::parse(R"({"inputTokens":1,"input_tokens":2,"inner":{"outTok":3}})"));
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(a.dump(), R"({"inputTokens":1,"input_tokens":2,"inner":{"outTok":3}})");
  // The alias is added after the original key, which stays in place.
  EXPECT_EQ(rz::alias_keys(Json::parse(R"({"outputTokens":4})")).dump(),
            R"({"outputTokens":4,"output_tokens":4})");
  EXPECT_EQ(rz::alias_keys(Json(5)), Json(5));
}

TEST(Recognize, IvTakesTheFirstUsableCount) {
  const Json m = Json::parse(R"({"a":true,"b":0,"c":"7","d":-3,"e":0.5,"f":9,"g":12.9})");
  // The names are tried in the order given. For a, b, c, d, f the search passes over true, 0, the
  // text "7" and -3, and ends at 9. A fraction is cut, not rounded: 12.9 gives 12.
  EXPECT_EQ(rz::iv(m, {"a", "b", "c", "d", "f"}), 9);
  EXPECT_EQ(rz::iv(m, {"e", "f"}), 0);  // 0.5 ends the search with 0
  EXPECT_EQ(rz::iv(m, {"g"}), 12);
  EXPECT_EQ(rz::iv(m, {"missing"}), 0);
  // A value that is no object gives 0, just as a missing key does, so a caller cannot tell the two
  // from a real zero by the result.
  EXPECT_EQ(rz::iv(Json::array({1}), {"a"}), 0);
}

TEST(Recognize, NotationTableThroughFindUsage) {
  struct Case {
    const char* record;
    rz::Flags flags;
    const char* want;
  };
  // The flags are positional. The first takes the cache read out of the input: 100 with 40 cached
  // becomes 60. The second lets context_usage_ratio stand in for an input of zero, as a share of
  // 1,000,000: 0.0125 gives 12500.
  const rz::Flags none{}, cin{true, false}, ratio{false, true};
  // Which key holds the cached part decides whether it is taken out of the input without a flag.
  // Beside input_tokens, cached_tokens 40 turns 100 into 60, but 150 is more than the input and
  // leaves it at 100. Inside prompt_tokens_details, 80 cached of 50 leaves 0 instead. Beside
  // tokens_in nothing is taken out. A row with output alone, or with nothing but zeros and
  // reasoning, is no usage at all, which differs from a usage of zeros.
  const Case cases[] = {
      {R"({"usage":{"input_tokens":100,"cache_read_input_tokens":40,"output_tokens":7}})", none,
       "(100,0,40,7,0,F)"},
      {R"({"usage":{"input_tokens":100,"cache_read_input_tokens":40,"output_tokens":7}})", cin,
       "(60,0,40,7,0,F)"},
      {R"({"usage":{"input_tokens":100,"cached_tokens":40,"output_tokens":7}})", none, "(60,0,40,7,0,F)"},
      {R"({"usage":{"input_tokens":100,"cached_tokens":150,"output_tokens":7}})", none, "(100,0,150,7,0,F)"},
      {R"({"usage":{"prompt_tokens":50,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":80}}})",
       none, "(0,0,80,5,0,F)"},
      {R"({"usage":{"prompt_tokens":50,"completion_tokens":5,"prompt_tokens_details":{"cachedTokens":80}}})",
       none, "(50,0,0,5,0,F)"},  // detail maps are read as written
      {R"({"usage":{"inputTokens":10,"outputTokens":2}})", none, "(10,0,0,2,0,F)"},
      {R"({"usage":{"total_tokens":900,"reasoning_tokens":30}})", none, "(900,0,0,0,30,T)"},
      {R"({"usage":{"output_tokens":500}})", none, "none"},
      {R"({"usage":{"input_tokens":0,"output_tokens":0,"context_usage_ratio":0.0125}})", ratio,
       "(12500,0,0,0,0,F)"},
      {R"({"usage":{"input_tokens":0,"output_tokens":0,"context_usage_ratio":0.0125}})", none, "none"},
      {R"({"usage":{"input_tokens":0,"context_usage_ratio":0.0000025}})", ratio,
       "(2,0,0,0,0,F)"},  // half to even
      {R"({"usage":{"input_tokens":0,"context_usage_ratio":0.0000035}})", ratio, "(4,0,0,0,0,F)"},
      {R"({"usage":{"input_tokens":0,"context_usage_ratio":0.0000005}})", ratio, "none"},  // rounds to 0
      {R"({"usage":{"input_tokens":0,"context_usage_ratio":true}})", ratio, "none"},
      {R"({"usage":{"context_usage_ratio":0.5}})", ratio, "none"},
      {R"({"usage":{"input_tokens":true,"output_tokens":3}})", none, "(0,0,0,3,0,F)"},
      {R"({"usage":{"input_tokens":0,"output_tokens":0,"reasoning_tokens":9}})", none, "none"},
      {R"({"usage":{"tokens_input":30,"tokens_output":4,"tokens_cache_read":10,"cached_tokens":1}})", cin,
       "(20,0,10,4,0,F)"},
      {R"({"usage":{"tokens_input":30,"tokens_output":4,"cache_read_tokens":10}})", cin, "(30,0,10,4,0,F)"},
      {R"({"usage":{"cacheReadTokens":11,"cacheWriteTokens":3,"outputTokens":2}})", none, "(0,3,11,2,0,F)"},
      {R"({"usage":{"tokens_in":8,"tokens_out":1,"cached_tokens":2}})", none, "(8,0,2,1,0,F)"},
      {R"({"usage":{"input_tokens":5,"output_tokens":1,"output_tokens_details":{"reasoning_tokens":4},"thinking_tokens":2}})",
       none, "(5,0,0,1,4,F)"},
      {R"({"usage":{"tokensUsed":77}})", none, "(77,0,0,0,0,T)"},
      // Tools' own notations, read as the tools mean them.
      // usageMetadata: the prompt count holds the cached part; thoughts are the reasoning.
      {R"({"type":"assistant","usageMetadata":{"promptTokenCount":1200,"candidatesTokenCount":80,"cachedContentTokenCount":1000,"thoughtsTokenCount":30,"totalTokenCount":1280}})",
       none, "(200,0,1000,80,30,F)"},
      // token_usage: input_other is the uncached input.
      {R"({"message":{"payload":{"token_usage":{"input_other":300,"output":120,"input_cache_read":600,"input_cache_creation":50}}}})",
       none, "(300,50,600,120,0,F)"},
      // input/output with cacheRead/cacheWrite beside them, not an undivided total.
      {R"({"message":{"usage":{"input":120,"output":340,"cacheRead":15000,"cacheWrite":2000,"totalTokens":17460}}})",
       none, "(120,2000,15000,340,0,F)"},
      // input/output with "cached" inside the input, thoughts apart.
      {R"({"tokens":{"input":900,"output":40,"cached":600,"thoughts":25,"total":965}})", none,
       "(300,0,600,40,25,F)"},
      // A session's accumulated counts win over the last request's.
      {R"({"usage":{"input_tokens":1200,"output_tokens":150,"accumulated_input_tokens":9800,"accumulated_output_tokens":1300}})",
       none, "(9800,0,0,1300,0,F)"},
      {R"({"usage":{"input_tokens":500,"output_tokens":40,"accumulated_input_tokens":null}})", none,
       "(500,0,0,40,0,F)"},
      // inputTokens with cacheReadTokens/cacheCreationTokens: the cache is read too.
      {R"({"tokenUsage":{"inputTokens":1500,"outputTokens":900,"cacheCreationTokens":4000,"cacheReadTokens":30000,"thinkingTokens":200}})",
       none, "(1500,4000,30000,900,200,F)"},
      {R"({"usage":{"input":"text","output":"more"}})", none, "none"},
      // input/output with the cache in a map of its own and the reasoning named.
      {R"({"tokens":{"input":50,"output":30,"reasoning":12,"cache":{"read":400,"write":20}}})", none,
       "(50,20,400,30,12,F)"},
      {R"({"usage":{}})", none, "none"},
      // Where the search looks.
      {R"({"input_tokens":5,"output_tokens":5})", none, "none"},
      {R"({"data":[{"usage":{"input_tokens":5}}]})", none, "(5,0,0,0,0,F)"},
      {R"({"tokens":[{"usage":{"input_tokens":6}}]})", none, "(6,0,0,0,0,F)"},
      {R"({"usage":{"nothing":1},"message":{"usage":{"input_tokens":3}}})", none, "(3,0,0,0,0,F)"},
      {R"({"a":{"b":{"c":{"d":{"e":{"usage":{"input_tokens":1}}}}}}})", none, "(1,0,0,0,0,F)"},
      {R"({"a":{"b":{"c":{"d":{"e":{"f":{"usage":{"input_tokens":1}}}}}}}})", none, "none"},  // below level 5
      {R"({"a":{"b":{"c":{"l":[{"usage":{"input_tokens":1}}]}}}})", none, "none"},  // a list below level 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Both b(c.record);
    // Both readings are held against the written result and not just against each other, so a
    // mistake they share fails too.
    EXPECT_EQ(show(rz::find_usage(b.json, c.flags)), c.want);
    EXPECT_EQ(show(rz::find_usage(b.tape, c.flags)), c.want);
  }
}

TEST(Recognize, ToolCostAndEstimates) {
  struct Case {
    const char* record;
    rz::Flags flags;
    std::optional<double> cost;
    bool estimated;
  };
  // The cost is either a plain number or the "total" of a map. A negative number, or a map with
  // parts but no total, leaves it unset and not 0; the parts are not added up. Of these rows, only
  // the one whose input comes from the ratio is marked as estimated.
  const Case cases[] = {
      {R"({"usage":{"input":1,"output":2,"cost":{"input":0.1,"total":0.25}}})", {}, 0.25, false},
      {R"({"usage":{"input_tokens":1,"output_tokens":2,"cost":0.5}})", {}, 0.5, false},
      {R"({"usage":{"input_tokens":1,"cost":-1}})", {}, std::nullopt, false},
      {R"({"usage":{"input_tokens":1,"cost":{"input":0.1}}})", {}, std::nullopt, false},
      {R"({"usage":{"input_tokens":0,"context_usage_ratio":0.0421}})", {false, true}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Both b(c.record);
    for (const auto& u : {rz::find_usage(b.json, c.flags), rz::find_usage(b.tape, c.flags)}) {
      // Ends the test when no usage was found, since the lines below read through the optional.
      ASSERT_TRUE(u.has_value());
      // Exact comparison works here because 0.25 and 0.5 have exact binary forms.
      EXPECT_EQ(u->cost, c.cost);
      EXPECT_EQ(u->estimated, c.estimated);
    }
  }
}

TEST(Recognize, TimeProjectAndWhoNamesTheSession) {
  struct Case {
    const char* record;
    std::int64_t ts;
    const char* project;
    const char* session;
    bool session_is_id;
  };
  // The times are written in several ways but name the same second: text with a zone, text without
  // one (read as UTC), milliseconds, and seconds with a fraction, which is dropped. A time that
  // cannot be read gives 0, and a project that is a map gives no name. The record's own id serves
  // as the session only where no session field is found, and session_is_id tells the caller so:
  // with "sessionId":"s" beside "id":"a1" the session is "s" and the mark is false.
  const Case cases[] = {
      {R"({"timestamp":"2025-03-05T08:00:09.000Z","cwd":"/home/dev/app","id":"a1"})", 1741161609,
       "/home/dev/app", "a1", true},
      {R"({"timestamp":1741161609000,"sessionId":"s","id":"a1","workspace":" site "})", 1741161609, "site",
       "s", false},
      {R"({"created_at":"2025-03-05 08:00:09","working_dir":"/w","message":{"session_id":"m"}})", 1741161609,
       "/w", "m", false},
      {R"({"message":{"usage":{"input":1}},"usage":{"timestamp":1741161609.7}})", 1741161609, "", "", false},
      {R"({"timestamp":"not a time","project":{"name":"x"}})", 0, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Both b(c.record);
    for (const rz::Context& ctx : {rz::rec_ctx(b.json), rz::rec_ctx(b.tape)}) {
      EXPECT_EQ(ctx.ts, c.ts);
      EXPECT_EQ(ctx.project, c.project);
      EXPECT_EQ(ctx.session, c.session);
      EXPECT_EQ(ctx.session_is_id, c.session_is_id);
    }
  }
}

TEST(Recognize, ModelIdAndContext) {
  // In the second case below, a model name of 80 characters is passed over and the search goes on
  // to request.model_id.
  const std::string long_model(80, 'x');
  struct Case {
    std::string record;
    std::string model, id, date, session;
  };
  // Unusable values do not end a search. The model 5 is skipped, and header's "m0" beats "m1",
  // which sits a level deeper although its branch comes first. A blank message_id gives way to the
  // number 7, taken as text before the id inside message; the fraction 1.5 is no id. Names and ids
  // are trimmed, and models put in lower case. A ts of 0 and an empty date are passed over too.
  // The dates are not UTC's: 20:00Z on 31 December falls on 1 January, so the expected days hold
  // for a zone at least four hours ahead.
  const Case cases[] = {
      {R"({"model":"  GPT-4o ","id":"abc","timestamp":"2025-03-02T01:00:00Z"})", "gpt-4o", "abc",
       "2025-03-02", "abc"},
      {R"({"model":")" + long_model + R"(","request":{"model_id":"Claude-X"}})", "claude-x", "", "unknown",
       ""},
      {R"({"model":5,"data":{"inner":{"modelName":"m1"}},"header":{"model":"m0"}})", "m0", "", "unknown", ""},
      {R"({"message_id":"  ","id":7,"message":{"message_id":"inner"}})", "unknown", "7", "unknown", "7"},
      {R"({"uuid":1.5,"message":{"request_id":" r1 ","sessionId":"s9","createdAt":1700000000}})", "unknown",
       "r1", "2023-11-15", "s9"},
      {R"({"ts":0,"date":"","payload":{"time":"2024-12-31T20:00:00Z"},"conversationId":"c1"})", "unknown", "",
       "2025-01-01", "c1"},
      {R"({"list":[{"model":"hidden"}]})", "unknown", "", "unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Both b(c.record);
    // Round 0 reads the JSON type, round 1 the tape, against the same expected values.
    for (int tape = 0; tape < 2; ++tape) {
      const rz::Context ctx = tape ? rz::rec_ctx(b.tape) : rz::rec_ctx(b.json);
      const auto id = tape ? rz::record_id(b.tape) : rz::record_id(b.json);
      EXPECT_EQ(ctx.model, c.model);
      // A record without an id is written as "" in the table.
      EXPECT_EQ(id.value_or(""), c.id);
      EXPECT_EQ(ctx.date, c.date);
      EXPECT_EQ(ctx.session, c.session);
    }
  }
  Both b(R"({"x":1})");
  // The second argument names the model where the record has none.
  EXPECT_EQ(rz::rec_ctx(b.json, "fallback-m").model, "fallback-m");
  // None of the four values counts as filled, so the last one tried comes back as it is: the empty
  // list of "d", not the false of "a".
  EXPECT_EQ(rz::first(Json::parse(R"({"a":false,"b":0.0,"c":"","d":[]})"), {"a", "b", "c", "d"}),
            Json::array());
}

TEST(Recognize, IterRecordsReadsLogsLineByLineAndDocumentsLastFirst) {
  vireon::testing::FixtureHome h;
  auto collect = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    // Each record is kept as text, because an element must not be used once its parser's document
    // is gone. Returning false lets the walk go on to the next record.
    rz::iter_records(p, [&](rz::Element v) {
      if (v.is_object()) out.push_back(simdjson::minify(v));
      return false;
    });
    return out;
  };
  const auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is handed to collect. Binary mode keeps the \r\n of the log below as written.
    std::ofstream(h.home() / name, std::ios::binary) << text;
    return h.home() / name;
  };
  // The walk runs backwards through nested lists as well: D, then C and B from the inner list,
  // then A. The visitor drops the 3.
  EXPECT_EQ(collect(write("a.json", R"([{"n":"A"},[{"n":"B"},{"n":"C"}],{"n":"D"},3])")),
            (std::vector<std::string>{R"({"n":"D"})", R"({"n":"C"})", R"({"n":"B"})", R"({"n":"A"})"}));
  // An object at the top is one record; the list inside it is not opened.
  EXPECT_EQ(collect(write("b.json", R"({"n":"A","l":[{"n":"B"}]})")),
            (std::vector<std::string>{R"({"n":"A","l":[{"n":"B"}]})"}));
  // The ending is matched whatever its case. Lines come in file order, a \r\n ending and a last
  // line without a newline are both accepted, and a bad line costs only itself.
  EXPECT_EQ(collect(write("c.JSONL", "{\"n\":1}\r\n\n  [1,2]\nnot json\n{\"n\":2}")),
            (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  // Unlike a log, a document that does not parse yields nothing, and neither it nor a missing file
  // raises an error.
  EXPECT_TRUE(collect(write("d.json", "{broken")).empty());
  EXPECT_TRUE(collect(h.home() / "missing.json").empty());
  // Nesting far beyond any real record is refused by the parser, never followed.
  EXPECT_TRUE(collect(write("deep.json", std::string(100000, '[') + std::string(100000, ']'))).empty());
}
