/*
 * Checks what aggregate makes of a list of usage records and a price table: the order and values
 * of the members in its JSON reply. A test builds records with rec and prices with FakePrices, and
 * most hand them to run, which fills an AggregateInput with a fixed clock and returns the payload.
 * The expected numbers are small enough to add up by hand, except in one test that folds
 * pseudo-random records a second, simpler way and compares row by row. Rows, agents and models are
 * compared by position, so order of first appearance matters as much as the sums.
 */
#include "refresher/aggregate.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

#include "tests/refresher/fakes.hpp"

namespace vireon::refresher {
namespace {

using testing::FakePrices;
using testing::rec;

// Member names in the order the object yields them. The comparisons rely on Json keeping insertion
// order; a sorted object type would make them fail.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// The input holds pointers to records, errors and names, so these must outlive the aggregate call;
// the payload comes back by value. prices is a mutable reference because the callbacks from
// pricing() point back into it and count cost calls there.
Json run(const std::vector<R>& records, FakePrices& prices, std::map<std::string, std::string> notes = {},
         const std::vector<JobError>& errors = {}, const NameMap* names = nullptr) {
  AggregateInput in;
  in.records = &records;
  in.errors = &errors;
  in.skip_notes = std::move(notes);
  in.names = names;
  in.now = 1738303509;  // 2025-01-31T14:05:09+08:00
  return aggregate(in, prices.pricing());
}

// The full key lists are compared, so adding, dropping or moving a member in the output means
// changing this test too. The matrix row has no plan_value because m1 is not a plan model, while
// kpi_all carries plan_value regardless.
TEST(Aggregate, MemberOrderOfPayloadRowsAndKpi) {
  FakePrices prices{{{"m1", 1e-6}}, {}};
  const Json p = run({rec("claude-code", "2025-01-02", "s1", "m1", 10, 1, 2, 3, 4)}, prices);
  EXPECT_EQ(keys_of(p),
            (std::vector<std::string>{"generated_at", "cny_rate", "range", "matrix", "agents", "models",
                                      "kpi_all", "source_notes", "coverage", "scan_errors", "agent_names"}));
  EXPECT_EQ(keys_of(p["matrix"][0]),
            (std::vector<std::string>{"date", "agent", "model", "session", "tokens", "cost", "requests",
                                      "inp", "out", "cr", "cw", "think", "priced", "unpriced", "tool_cost"}));
  EXPECT_EQ(keys_of(p["kpi_all"]),
            (std::vector<std::string>{"tokens", "requests", "cost_usd", "cache_rate", "unpriced_tokens",
                                      "unpriced_requests", "plan_tokens", "plan_models", "plan_value"}));
  EXPECT_EQ(keys_of(p["agents"][0]), (std::vector<std::string>{"name", "tokens", "cost", "requests"}));
  EXPECT_EQ(p["generated_at"], "2025-01-31T14:05:09+08:00");
  // run sets no rate, so 7.1 is what the payload reports when the input leaves it alone.
  EXPECT_EQ(p["cny_rate"], 7.1);
}

// Builds the input by hand because run has no parameter for agent_names. The three cline records
// share one cell, so its tool_cost is 0.25 + 0.5 = 0.75, and the record without a cost adds
// nothing instead of turning the sum into null.
TEST(Aggregate, ToolCostsAndAgentNames) {
  FakePrices prices{{{"m1", 1e-6}}, {}};
  const auto with_cost = [](R r, std::optional<double> cost) {
    r.tool_cost = cost;
    return r;
  };
  // A cell sums the costs its records carry; one whose records carry none has null.
  const std::vector<R> recs = {
      with_cost(rec("cline", "2025-01-02", "s1", "m1", 10, 0, 0, 1, 0), 0.25),
      with_cost(rec("cline", "2025-01-02", "s1", "m1", 10, 0, 0, 1, 0), std::nullopt),
      with_cost(rec("cline", "2025-01-02", "s1", "m1", 10, 0, 0, 1, 0), 0.5),
      rec("codex", "2025-01-02", "s2", "m1", 10, 0, 0, 1, 0),
      rec("mystery", "2025-01-02", "s3", "m1", 10, 0, 0, 1, 0)};
  AggregateInput in;
  in.records = &recs;
  const NameMap names = {{"cline", "Cline"}, {"codex", "Codex"}, {"unused", "Not in the records"}};
  in.agent_names = &names;
  const Json p = aggregate(in, prices.pricing());
  ASSERT_EQ(p["matrix"].size(), 3U);
  EXPECT_EQ(p["matrix"][0]["tool_cost"], 0.75);
  EXPECT_TRUE(p["matrix"][1]["tool_cost"].is_null());
  // Only the agents of the records, and only those with a name.
  EXPECT_EQ(p["agent_names"], Json({{"cline", "Cline"}, {"codex", "Codex"}}));
  // With neither records nor names the member is still there, as an empty object.
  EXPECT_EQ(run({}, prices)["agent_names"], Json::object());
}

// With nothing to add up, lists are empty, sums are 0 and the range ends are null. cache_rate must
// come out as 0 as well, not as the result of dividing zero by zero.
TEST(Aggregate, NoRecords) {
  FakePrices prices;
  const Json p = run({}, prices);
  EXPECT_TRUE(p["matrix"].empty());
  EXPECT_TRUE(p["agents"].empty());
  EXPECT_TRUE(p["models"].empty());
  EXPECT_TRUE(p["kpi_all"]["plan_models"].empty());
  EXPECT_TRUE(p["range"]["min"].is_null());
  EXPECT_TRUE(p["range"]["max"].is_null());
  EXPECT_EQ(p["kpi_all"]["tokens"], 0);
  EXPECT_EQ(p["kpi_all"]["requests"], 0);
  EXPECT_EQ(p["kpi_all"]["cost_usd"], 0);
  EXPECT_EQ(p["kpi_all"]["cache_rate"], 0);
}

// A cell is one date, agent, model and shortened session. Records one and five fold into row 0
// although others lie between them, giving 2 requests and 1 + 6 = 7 tokens. The empty session of
// the second record is shown as "unknown".
TEST(Aggregate, CellsBySessionPrefixInFirstOccurrenceOrder) {
  FakePrices prices{{{"m", 1e-6}}, {}};
  const Json p = run(
      {
          rec("a", "2025-01-02", "abcdefghijkl-one", "m", 1), rec("b", "unknown", "", "m", 2),
          rec("a", "2025-01-02", "abcdefghijkl-two", "m", 3),  // same 12-character prefix, same day
          rec("a", "2025-01-01", "abcdefghijkl-one", "m", 5),  // alone on its day: the prefix
          rec("a", "2025-01-02", "abcdefghijkl-one", "m", 6),
          rec("a", "2025-01-01", "会话会话会话会话会话会话会话", "m", 4),  // cut by characters
      },
      prices);
  const Json& m = p["matrix"];
  ASSERT_EQ(m.size(), 5u);
  // Two sessions of one day and agent that share their prefix keep their whole ids.
  EXPECT_EQ(m[0]["session"], "abcdefghijkl-one");
  EXPECT_EQ(m[0]["requests"], 2);
  EXPECT_EQ(m[0]["tokens"], 7);
  EXPECT_EQ(m[1]["session"], "unknown");
  EXPECT_EQ(m[1]["date"], "unknown");
  EXPECT_EQ(m[2]["session"], "abcdefghijkl-two");
  EXPECT_EQ(m[3]["session"], "abcdefghijkl");
  EXPECT_EQ(m[3]["date"], "2025-01-01");
  // The id has 14 characters and keeps 12. A cut after 12 bytes would leave four of these
  // characters, as each takes three bytes in UTF-8.
  EXPECT_EQ(m[4]["session"], "会话会话会话会话会话会话");
  // Range leaves out unknown and compares as text.
  EXPECT_EQ(p["range"]["min"], "2025-01-01");
  // As text "unknown" sorts after any date that starts with a digit, so it would become the
  // maximum if it were not left out.
  EXPECT_EQ(p["range"]["max"], "2025-01-02");
}

// Many cells in mixed order (runs of one session, jumps back to earlier cells, session ids sharing
// a prefix, non-ASCII ids) against a plain map-based folding of the same records.
TEST(Aggregate, ManyCellsInAnyOrderMatchAPlainFolding) {
  // m0 and m2 have prices; m1 is a plan model without one, so its records count as unpriced in the
  // rows.
  FakePrices prices{{{"m0", 1e-6}, {"m2", 2e-6}}, {"m1"}};
  std::vector<R> records;
  // A fixed, non-zero seed gives the same records on each run, so a failing row can be reproduced.
  // The shift-and-xor generator below would stay at zero if it started there.
  std::uint64_t x = 12345;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 30000; ++i) {
    const std::uint64_t v = next();
    const std::uint64_t cell = v % 5000;
    // Cell 6, for example, gives "s0-long-tail-0" or "s0-long-tail-1" depending on bit 30 of v;
    // both are cut to "s0-long-tail", so they collide on the same day and agent. Cells divisible
    // by 7 get a non-ASCII start, which exercises the cut by characters.
    const std::string session = (cell % 7 == 0 ? "会话" : "s") + std::to_string(cell / 24) +
                                std::string(cell % 3 == 0 ? "-long-tail-" : "") +
                                std::to_string((v >> 30) % 2);
    const int run = 1 + static_cast<int>((v >> 20) % 4);
    // One to four records of the same cell in a row, differing only in inp, before the generator
    // jumps to another cell.
    for (int k = 0; k < run; ++k) {
      records.push_back(rec("a" + std::to_string(cell % 4),
                            cell % 11 == 0 ? "unknown" : "2025-02-" + std::to_string(10 + cell % 6),
                            cell % 13 == 0 ? "" : session, "m" + std::to_string(cell % 3), 1 + k, 2, 3, 4,
                            5));
    }
  }
  const Json p = run(records, prices);

  struct Ref {
    std::int64_t tokens = 0, requests = 0, priced = 0, unpriced = 0;
  };
  std::vector<std::string> order;
  std::map<std::string, Ref> ref;
  // Ids of one day and agent that share a prefix stay whole.
  std::map<std::string, std::set<std::string>> ids_of_prefix;
  // This pass has to finish before the folding starts: whether an id may be cut depends on ids
  // that can come later in the list. The model is not part of the key, so two ids that share a
  // prefix stay whole even when their models differ.
  for (const R& r : records) {
    if (!r.session.empty())
      ids_of_prefix[r.date + "|" + r.agent + "|" + core::cut_chars(r.session, 12)].insert(r.session);
  }
  for (const R& r : records) {
    std::string session = r.session.empty() ? "unknown" : core::cut_chars(r.session, 12);
    if (!r.session.empty() && ids_of_prefix[r.date + "|" + r.agent + "|" + session].size() > 1)
      session = r.session;
    const std::string key = r.date + "|" + r.agent + "|" + r.model + "|" + session;
    // The map sorts by key, so the order of first appearance is kept separately in order, which
    // gets a key just when it is new.
    auto [it, fresh] = ref.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.tokens += r.total();
    it->second.requests += 1;
    (r.model == "m1" ? it->second.unpriced : it->second.priced) += 1;
  }
  const Json& m = p["matrix"];
  // Stops here on a different count, so that m[i] below stays in range.
  ASSERT_EQ(m.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Json& row = m[i];
    const std::string key = row["date"].get<std::string>() + "|" + row["agent"].get<std::string>() + "|" +
                            row["model"].get<std::string>() + "|" + row["session"].get<std::string>();
    // Must stop the test on a mismatch: once the key equals order[i], ref.at(key) is sure to find
    // an entry.
    ASSERT_EQ(key, order[i]) << "row " << i;
    const Ref& want = ref.at(key);
    EXPECT_EQ(row["tokens"], want.tokens) << key;
    EXPECT_EQ(row["requests"], want.requests) << key;
    EXPECT_EQ(row["priced"], want.priced) << key;
    EXPECT_EQ(row["unpriced"], want.unpriced) << key;
  }
  EXPECT_EQ(p["kpi_all"]["requests"], static_cast<std::int64_t>(records.size()));
}

// Records without a known date still get their rows, two here because the agents differ, but give
// the range no ends.
TEST(Aggregate, UnknownDatesOnlyGiveNullRange) {
  FakePrices prices;
  const Json p = run({rec("a", "unknown", "s", "m", 1), rec("b", "unknown", "s", "m", 1)}, prices);
  EXPECT_EQ(p["matrix"].size(), 2u);
  EXPECT_TRUE(p["range"]["min"].is_null());
  EXPECT_TRUE(p["range"]["max"].is_null());
}

TEST(Aggregate, PlanAndUnpricedAreKeptApart) {
  // "plan-x" has a price but is a plan model; "plan-y" has none; "payg" is pay-per-use without price.
  FakePrices prices{{{"plan-x", 1.0}, {"priced", 1e-6}}, {"plan-x", "plan-y"}};
  const Json p = run(
      {
          rec("a", "2025-01-01", "s", "plan-x", 100, 0, 0, 50),
          rec("a", "2025-01-01", "s", "payg", 10, 0, 0, 5),
          rec("a", "2025-01-01", "s", "priced", 1000, 0, 0, 0),
          rec("a", "2025-01-01", "s", "plan-x", 1, 0, 0, 0),
          rec("a", "2025-01-01", "s", "plan-y", 7, 0, 0, 0),
      },
      prices);
  // plan_tokens is 150 + 1 from plan-x and 7 from plan-y, so 158. plan_value covers just the 151
  // tokens of plan-x at 1.0 each, as plan-y has no list price. The 15 unpriced tokens are payg's,
  // and the cost is 1000 tokens at 1e-6.
  const Json& k = p["kpi_all"];
  EXPECT_EQ(k["plan_tokens"], 158);
  EXPECT_EQ(k["plan_models"], Json::array({"plan-x", "plan-y"}));
  EXPECT_DOUBLE_EQ(k["plan_value"].get<double>(), 151.0);  // at list price, beside a cost that leaves it out
  EXPECT_EQ(k["unpriced_tokens"], 15);
  EXPECT_EQ(k["unpriced_requests"], 1);
  EXPECT_DOUBLE_EQ(k["cost_usd"].get<double>(), 1e-3);

  const Json& m = p["matrix"];
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0]["model"], "plan-x");
  EXPECT_EQ(m[0]["cost"], 0.0);
  EXPECT_DOUBLE_EQ(m[0]["plan_value"].get<double>(), 151.0);
  EXPECT_FALSE(m[1].contains("plan_value"));  // not a plan row
  EXPECT_FALSE(m[3].contains("plan_value"));  // a plan row without a list price
  // In a row, unpriced counts plan records too, which is why it is 2 here while unpriced_requests
  // in kpi_all stays at 1 for payg.
  EXPECT_EQ(m[0]["unpriced"], 2);
  EXPECT_EQ(m[0]["priced"], 0);
  EXPECT_EQ(m[1]["unpriced"], 1);
  EXPECT_EQ(m[2]["priced"], 1);
  for (const auto& row : m) EXPECT_EQ(row["priced"].get<int>() + row["unpriced"].get<int>(), row["requests"]);
}

TEST(Aggregate, CostIsAskedOncePerNonPlanRecord) {
  FakePrices prices{{{"m", 1e-6}}, {"plan"}};
  run({rec("a", "d", "s", "m", 1), rec("a", "d", "s", "m", 1), rec("a", "d", "s", "x", 1),
       rec("a", "d", "s", "plan", 1)},
      prices);
  // Two "m" records and one "x" make 3. Equal records are asked about separately, a model without
  // a price is still asked about, and the plan record is not.
  EXPECT_EQ(prices.cost_calls, 3);
}

// The rate is 300 cached tokens out of 100 + 300, so 0.75. The 999 thinking tokens have their own
// column and stay out of the token sums, which remain 400.
TEST(Aggregate, CacheRateAndThinkingTokens) {
  FakePrices prices;
  const Json p = run({rec("a", "2025-01-01", "s", "m", 100, 0, 300, 0, 999)}, prices);
  EXPECT_DOUBLE_EQ(p["kpi_all"]["cache_rate"].get<double>(), 0.75);
  EXPECT_EQ(p["kpi_all"]["tokens"], 400);
  EXPECT_EQ(p["matrix"][0]["tokens"], 400);
  EXPECT_EQ(p["matrix"][0]["think"], 999);
}

// The first record's own total, TOP + 5, is already past the limit, and adding the second
// overflows inp as well. Row, agent and overall sums must each stay at TOP.
TEST(Aggregate, HugeCountsStopAtTheLimitInsteadOfWrapping) {
  FakePrices prices;
  constexpr std::int64_t TOP = INT64_MAX;
  const Json p = run(
      {rec("a", "2025-01-02", "s", "m", TOP, 0, 0, 5, 0), rec("a", "2025-01-02", "s", "m", TOP, 0, 0, 0, 0)},
      prices);
  EXPECT_EQ(p["matrix"][0]["tokens"].get<std::int64_t>(), TOP);
  EXPECT_EQ(p["matrix"][0]["inp"].get<std::int64_t>(), TOP);
  EXPECT_EQ(p["kpi_all"]["tokens"].get<std::int64_t>(), TOP);
  EXPECT_EQ(p["agents"][0]["tokens"].get<std::int64_t>(), TOP);
  // The cache share is a share whatever the counts: the sum behind it saturates too.
  const Json q = run({rec("a", "2025-01-02", "s", "m", TOP, 0, 600, 0, 0)}, prices);
  const double rate = q["kpi_all"]["cache_rate"].get<double>();
  // A wrapped TOP + 600 would be negative and push the rate below zero.
  EXPECT_GE(rate, 0.0);
  EXPECT_LT(rate, 1e-12);  // 600 of a saturated whole, not 600 of a wrapped one
}

// big has 50 tokens; zeta and alpha both reach 10 + 5 = 15, and zeta comes first because its
// record does. Among the models, m1 has 10 + 50 = 60.
TEST(Aggregate, TotalsSortStablyByTokens) {
  FakePrices prices;
  const Json p = run(
      {
          rec("zeta", "d", "s", "m2", 10),
          rec("alpha", "d", "s", "m1", 10),
          rec("big", "d", "s", "m1", 50),
          rec("alpha", "d", "s2", "m3", 5),
          rec("zeta", "d", "s2", "m3", 5),
      },
      prices);
  const Json& agents = p["agents"];
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0]["name"], "big");
  EXPECT_EQ(agents[1]["name"], "zeta");  // equal sums keep the order of first appearance
  EXPECT_EQ(agents[2]["name"], "alpha");
  EXPECT_EQ(agents[1]["tokens"], 15);
  EXPECT_EQ(agents[1]["requests"], 2);
  const Json& models = p["models"];
  EXPECT_EQ(models[0]["name"], "m1");
  EXPECT_EQ(models[1]["name"], "m2");  // m2 10 and m3 10: m2 first seen
  EXPECT_EQ(models[2]["name"], "m3");
}

TEST(Aggregate, NotesCoverageAndErrors) {
  FakePrices prices;
  // The registry used for coverage names, separate from the agent_names input tested above. The
  // empty display name is there for the fallback to the id.
  const NameMap names{{"reg-b", "注册表名"}, {"reg-empty", ""}};
  const Json p = run({}, prices, {{"reg-b", "未计入"}, {"Claude Code", "已折叠重复"}, {"reg-empty", "n"}},
                     {{"Codex", "boom"}}, &names);
  // Notes reach the payload even when there are no records at all.
  EXPECT_EQ(p["source_notes"].size(), 3u);
  EXPECT_EQ(p["source_notes"]["reg-b"], "未计入");
  const Json& cov = p["coverage"];
  ASSERT_EQ(cov.size(), 3u);
  EXPECT_EQ(cov[0]["id"], "Claude Code");    // sorted by id, by character codes
  EXPECT_EQ(cov[0]["name"], "Claude Code");  // not a registry id: the key itself
  EXPECT_EQ(cov[1]["name"], "注册表名");
  EXPECT_EQ(cov[2]["name"], "reg-empty");  // empty display name: the id
  EXPECT_EQ(keys_of(cov[0]), (std::vector<std::string>{"id", "name", "note"}));
  EXPECT_EQ(p["scan_errors"], Json::parse(R"([{"agent":"Codex","error":"boom"}])"));
  // Without a registry the names are the ids.
  EXPECT_EQ(coverage({{"x", "n"}}, nullptr)[0]["name"], "x");
}

}  // namespace
}  // namespace vireon::refresher
