// The price sources, their precedence and the index with short names.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "price_fixture.hpp"
#include "pricing/pricing.hpp"
#include "pricing/sources_detail.hpp"

namespace vireon::pricing {
namespace {

using testing::expect_price;
using testing::find;
using testing::PriceHome;

// Keeps the table's own order, so a comparison with a list of names checks each name's position as
// well as its presence.
std::vector<std::string> names_of(const PriceTable& t) {
  std::vector<std::string> out;
  for (const auto& [name, p] : t.entries()) out.push_back(name);
  return out;
}

// The prefix is matched without regard to case and after trimming: "  ZAI_GLM-5.3-Flash " loses
// its spaces, then "zai_". Dots and hyphens are left as they are, so "glm-5.3-flash" and
// "glm-5-3-flash" remain two different names.
TEST(Norm, TrimsLowersAndRemovesOneVendorPrefix) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  ZAI_GLM-5.3-Flash ", "glm-5.3-flash"},
      {"sn-glm-5-3-flash", "glm-5-3-flash"},
      {"sn-zai_glm-5", "zai_glm-5"},  // only the first matching prefix goes
      {"zai_sn-glm-5", "sn-glm-5"},
      {"OpenAI_GPT-4o", "gpt-4o"},
      {"openai/gpt-4o", "openai/gpt-4o"},  // a provider path stays
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(norm(c.in), c.want);
  }
}

// The whole text must be one decimal number, apart from spaces around it and a leading plus sign.
// Trailing words and hexadecimal are refused with an empty result, not read as far as they go.
TEST(NumberText, ParsesDecimalTextOnly) {
  EXPECT_EQ(parse_number_text(" 3e-6 "), 3e-6);
  EXPECT_EQ(parse_number_text("+2.5"), 2.5);
  EXPECT_FALSE(parse_number_text("abc"));
  EXPECT_FALSE(parse_number_text("3 dollars"));
  EXPECT_FALSE(parse_number_text("0x10"));
  EXPECT_FALSE(parse_number_text(""));
}

// Each price kind is searched through its own list of member names. A null moves the search on to
// the next name, but a text that is no number ends it without a price, so the good "prompt" behind
// a bad "input_cost_per_token" is not used. An entry then needs an input or an output price to be
// kept: with "output" present the input becomes 0, and without it the entry is dropped. The
// cache-miss name fills the cache-write price and the cache-hit name the cache-read price.
TEST(CacheFile, EntryPricesFollowTheAliasLists) {
  struct Case {
    std::string_view label, entry;
    std::optional<Price> want;  // nullopt: entry skipped
  };
  const Case cases[] = {
      {"per-token names", R"({"input_cost_per_token":3e-6,"output_cost_per_token":1.5e-5,
         "cache_creation_input_token_cost":3.75e-6,"cache_read_input_token_cost":3e-7})",
       Price{3e-6, 1.5e-5, 3.75e-6, 3e-7}},
      {"null falls through to prompt", R"({"input_cost_per_token":null,"prompt":2e-6,"completion":4e-6})",
       Price{2e-6, 4e-6, 0, 0}},
      {"bad text stops the search", R"({"input_cost_per_token":"abc","prompt":2e-6,"output":4e-6})",
       Price{0, 4e-6, 0, 0}},
      {"bad text and no output", R"({"input_cost_per_token":"abc","prompt":2e-6})", std::nullopt},
      {"numeric text", R"({"input":"0.000003","output":" 1.5e-5 "})", Price{3e-6, 1.5e-5, 0, 0}},
      {"negative, NaN text and boolean are 0",
       R"({"input":-1,"output":2e-6,"cache_write":"nan","cache_read":true})", Price{0, 2e-6, 0, 0}},
      {"cache prices only", R"({"cache_read":1e-7,"cache_write":1e-6})", std::nullopt},
      {"usd and cache-hit aliases", R"({"input_cost_per_token_usd":1e-6,"output_cost_per_token_usd":2e-6,
         "input_cost_per_token_cache_miss":5e-7,"input_cost_per_token_cache_hit":1e-7})",
       Price{1e-6, 2e-6, 5e-7, 1e-7}},
      {"not an object", R"([1,2,3,4])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh home for each case keeps a file written by an earlier case from being read again.
    PriceHome h;
    h.litellm(std::string(R"({"m":)") + std::string(c.entry) + "}");
    const PriceTable t = load_cache_file(h.paths.cache_dir / "pricing-litellm.json");
    if (c.want) {
      expect_price(find(t, "m"), *c.want);
    } else {
      // The table has to be empty, which says more than a failed lookup of "m": nothing was stored
      // under another name either.
      EXPECT_EQ(t.size(), 0u);
    }
  }
}

// Only the number of entries is checked here, and a bad file shows as an empty table rather than
// as an exception. Values that merely overflow do not spoil a file: "a" has an oversized member
// that is no price, and "b" still has a usable output price beside its input of 1e400, so both
// count. When a name is repeated, a last value that is no entry removes the good one before it.
TEST(CacheFile, BadFilesContributeNothing) {
  const std::string good_entry = R"({"input":1e-6,"output":2e-6})";
  struct Case {
    std::string_view label;
    std::string text;
    std::size_t want;
  };
  const Case cases[] = {
      {"object", R"({"a":)" + good_entry + "}", 1},
      {"data member unwrapped", R"({"data":{"a":)" + good_entry + R"(,"b":)" + good_entry + "}}", 2},
      {"data holding a list", R"({"data":[)" + good_entry + "]}", 0},
      {"top-level list", "[" + good_entry + "]", 0},
      {"numbers beyond 64 bits and the double range",
       R"({"a":{"input":1e-6,"output":2e-6,"max_tokens":123456789012345678901234567890,"note":"1e400"},
           "b":{"input":1e400,"output":1e-6}})",
       2},
      {"repeated name: the last value counts", R"({"a":)" + good_entry + R"(,"a":"no entry"})", 0},
      {"not JSON", R"({"a":)" + good_entry, 0},
      {"not UTF-8", "{\"a\xff\":" + good_entry + "}", 0},
      {"empty file", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PriceHome h;
    h.models_dev(c.text);
    EXPECT_EQ(load_cache_file(h.paths.cache_dir / "pricing-models-dev.json").size(), c.want);
  }
  PriceHome h;
  EXPECT_EQ(load_cache_file(h.paths.cache_dir / "missing.json").size(), 0u);
}

// Column names match in either case, and costs are divided by a million: the text '15' becomes
// 1.5e-5 per token. A NULL cost reads as 0, while a row with an empty or NULL id is left out. So
// is 'free', because its input and output are both 0, even though it has cache prices. 'dup' and
// 'DUP' become one lower-case name, and the later row supplies the price.
TEST(CcSwitch, ReadsModelPricingPerMillion) {
  PriceHome h;
  h.ccswitch(R"(
    CREATE TABLE model_pricing (Model_ID TEXT, Input_Cost_Per_Million REAL, OUTPUT_COST_PER_MILLION TEXT,
                                cache_creation_cost_per_million REAL, cache_read_cost_per_million REAL);
    INSERT INTO model_pricing VALUES ('Claude-X', 3, '15', NULL, 0.3);
    INSERT INTO model_pricing VALUES ('', 1, 1, 0, 0);
    INSERT INTO model_pricing VALUES (NULL, 1, 1, 0, 0);
    INSERT INTO model_pricing VALUES ('free', 0, 0, 1, 1);
    INSERT INTO model_pricing VALUES ('dup', 1, 2, 0, 0);
    INSERT INTO model_pricing VALUES ('DUP', 4, 5, 0, 0);
  )");
  const PriceTable t = load_ccswitch(h.paths.ccswitch_db);
  EXPECT_EQ(names_of(t), (std::vector<std::string>{"claude-x", "dup"}));
  expect_price(find(t, "claude-x"), Price{3e-6, 1.5e-5, 0, 3e-7});
  expect_price(find(t, "dup"), Price{4e-6, 5e-6, 0, 0});
}

// A database that cannot be used gives an empty table, whether the table or its id column is
// absent, the file is missing or the content is not SQLite.
TEST(CcSwitch, FailuresContributeNothing) {
  struct Case {
    std::string_view label;
    std::string sql;
  };
  const Case cases[] = {
      {"no model_id column",
       "CREATE TABLE model_pricing (model TEXT, input_cost_per_million REAL, "
       "output_cost_per_million REAL); INSERT INTO model_pricing VALUES ('m', 1, 2);"},
      {"no table", "CREATE TABLE other (model_id TEXT); INSERT INTO other VALUES ('m');"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PriceHome h;
    h.ccswitch(c.sql);
    EXPECT_EQ(load_ccswitch(h.paths.ccswitch_db).size(), 0u);
  }
  PriceHome h;
  EXPECT_EQ(load_ccswitch(h.paths.ccswitch_db).size(), 0u);   // missing database
  // This must follow the check for the missing database, since it creates the file at that same
  // path. SQLite does not look at the content when it opens a file, so the failure shows only once
  // something is read.
  h.home.write(h.paths.ccswitch_db, std::string(4096, 'x'));  // not a database
  EXPECT_EQ(load_ccswitch(h.paths.ccswitch_db).size(), 0u);
}

TEST(CcSwitch, ReadsALockedDatabaseInAnOddlyNamedFolder) {
  PriceHome h;
  // '?', '#' and '%' in the path must not end or change the URI.
#ifdef _WIN32
  h.paths.ccswitch_db = h.home.home() / "we#ird dir%20" / "cc-switch.db";  // no '?' in Windows names
#else
  // In an SQLite URI an unescaped '?' would start the parameters, '#' would start a fragment and
  // "%20" would be read as a space, so each would lead to a different file.
  h.paths.ccswitch_db = h.home.home() / "we?ird#dir%20" / "cc-switch.db";
#endif
  h.ccswitch(
      R"(CREATE TABLE model_pricing (model_id TEXT, input_cost_per_million REAL, output_cost_per_million REAL);
                INSERT INTO model_pricing VALUES ('m', 1, 2);)");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(vireon::core::path_text(h.paths.ccswitch_db).c_str(), &writer), SQLITE_OK);
  // The exclusive transaction keeps ordinary readers out until it ends. The loader must still
  // return the committed row 'm', and must not show 'n', which has been inserted but not
  // committed.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO model_pricing VALUES ('n', 1, 2);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  const PriceTable t = load_ccswitch(h.paths.ccswitch_db);
  // The lock has to last until load_ccswitch has returned, and is released before the result is
  // checked so that a failed expectation does not leave it held.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(names_of(t), std::vector<std::string>{"m"});
}

// A list of four is a price even when all of it is 0, unlike a free row in the CC Switch table.
// Lists of another length and plain text are passed over without an error, and numeric text such
// as "3e-7" counts as a number. "dup" keeps the place where it first appeared but takes its last
// value.
TEST(Snapshot, ReadsListsOfFourAndSkipsOtherMembers) {
  PriceHome h;
  // A repeated name is read once, with its last value: the overridden bad list spoils nothing.
  h.snapshot(R"({"_meta":{"catalogue":"x@1"},"A/Model-One":[1e-6,2e-6,"3e-7",0],"dup":[1,"bad",0,0],
                 "short":[1,2,3],"zero":[0,0,0,0],"text":"x","dup":[4e-6,5e-6,0,0]})");
  std::string error;
  Json meta = Json::object();
  const PriceTable t = load_bundled(h.paths.resource_dir / "pricing-bundled.json.gz", &error, &meta);
  EXPECT_EQ(error, "");
  EXPECT_EQ(meta, Json({{"catalogue", "x@1"}}));  // no date named, none made up
  EXPECT_EQ(names_of(t), (std::vector<std::string>{"a/model-one", "dup", "zero"}));
  expect_price(find(t, "a/model-one"), Price{1e-6, 2e-6, 3e-7, 0});
  expect_price(find(t, "dup"), Price{4e-6, 5e-6, 0, 0});
}

// One bad element costs the good "a" as well, so a snapshot is either read in full or not at all.
// The error text starts with the kind of failure: a text that is no number is a ValueError,
// whereas a null is a TypeError.
TEST(Snapshot, AnyFailureDiscardsTheWholeSnapshot) {
  const std::string good = R"({"a":[1e-6,2e-6,0,0],)";
  struct Case {
    std::string_view label;
    std::string bytes;  // file content as stored
    std::string_view kind;
  };
  // The good text is left open after a comma, so on its own it is the invalid JSON case and the
  // others append to it. A gzip header without extra fields takes 10 bytes, so cutting at 20
  // leaves the header and a piece of the data but no trailer.
  const Case cases[] = {
      {"element not a number", testing::gzip(good + R"("b":[1e-6,"lots",0,0]})"), "ValueError"},
      {"null element", testing::gzip(good + R"("b":[1e-6,null,0,0]})"), "TypeError"},
      {"top level a list", testing::gzip("[1,2,3,4]"), "TypeError"},
      {"invalid JSON", testing::gzip(good), "JSONDecodeError"},
      {"invalid UTF-8", testing::gzip("{\"a\xfe\":[1,2,3,4]}"), "UnicodeDecodeError"},
      {"not gzip", good + "}", "GzipError"},
      {"truncated gzip", testing::gzip(good + R"("b":[1,2,3,4]})").substr(0, 20), "GzipError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PriceHome h;
    h.snapshot_raw(c.bytes);
    std::string error;
    EXPECT_EQ(load_bundled(h.paths.resource_dir / "pricing-bundled.json.gz", &error).size(), 0u);
    EXPECT_TRUE(error.starts_with(std::string(c.kind) + ": ")) << error;
  }
}

// Needs VIREON_BIN_DIR to name the folder with the built snapshot. The size is checked only
// against a lower bound, but the gpt-5 price is fixed and has to follow the shipped file if that
// entry changes.
TEST(Snapshot, TheShippedSnapshotReadsCleanly) {
  const char* bin = std::getenv("VIREON_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  std::string error;
  Json meta = Json::object();
  const PriceTable t = load_bundled(std::filesystem::path(bin) / "pricing-bundled.json.gz", &error, &meta);
  EXPECT_EQ(error, "");
  EXPECT_GT(t.size(), 1000u);
  EXPECT_TRUE(meta.value("catalogue", "").starts_with("@pydantic/genai-prices@")) << meta.dump();
  ASSERT_TRUE(meta.contains("catalogue_date"));
  EXPECT_EQ(meta["catalogue_date"].get<std::string>().size(), 10u);  // YYYY-MM-DD
  EXPECT_FALSE(t.contains("_meta"));
  expect_price(find(t, "gpt-5"), Price{1.25e-6, 1e-5, 0, 1.25e-7});
}

// Plain lists and rule objects can stand in one snapshot. "p" holds input, output, cache write,
// cache read and one-hour write prices per token; a tier pairs an input threshold with a price;
// "from" is a UTC date; and "utc" gives the start and end of a daily window in seconds. An object
// without "rules" is passed over and is no error.
TEST(Snapshot, DatedTieredAndOneHourPricesBesideTheOldLists) {
  PriceHome h;
  h.snapshot(R"({"_meta":{"catalogue":"x@2","catalogue_date":"2026-10-15","format":2},
    "old":[1e-6,2e-6,0,0],
    "five":{"rules":[{"p":[5e-6,2.5e-5,6.25e-6,5e-7,1e-5]}]},
    "dated":{"rules":[{"p":[2e-6,8e-6,0,0,0],"tiers":[[200000,[4e-6,1.6e-5,0,0,0]]]},
                      {"from":"2026-03-13","p":[1e-6,4e-6,0,0,0]},
                      {"utc":[59400,1800],"p":[5e-7,2e-6,0,0,0]}]},
    "no-rules":{"x":1}})");
  std::string error;
  const PriceTable t = load_bundled(h.paths.resource_dir / "pricing-bundled.json.gz", &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(names_of(t), (std::vector<std::string>{"old", "five", "dated"}));
  EXPECT_EQ(find(t, "five")->cw_1h, 1e-5);
  EXPECT_EQ(t.find("five")->rules, nullptr);  // one rule without tiers is a flat price
  const ModelPrice& dated = *t.find("dated");
  ASSERT_NE(dated.rules, nullptr);
  // The size is asserted, not just expected, because the lines below index into the rules.
  ASSERT_EQ(dated.rules->size(), 3u);
  EXPECT_EQ((*dated.rules)[1].when, Rule::When::from);
  EXPECT_EQ((*dated.rules)[1].from, 1773360000);  // 2026-03-13T00:00:00Z
  EXPECT_EQ((*dated.rules)[2].when, Rule::When::window);
  // The window runs from 59400 to 1800 across midnight, which is 27000 + 1800 = 28800 seconds or 8
  // hours. That is the smaller part of the day, so the dated rule supplies the flat price.
  EXPECT_EQ(dated.price.in, 1e-6);  // the newest: its evening window holds 8 hours a day

  struct Case {
    std::string_view label;
    std::string_view text;
  };
  // Malformed rules are treated more strictly than objects without rules: each of these discards
  // the whole snapshot. The window case ends at 90000, past the 86400 seconds of a day, and the
  // last case combines two conditions that a single rule may not have together.
  const Case bad[] = {
      {"empty rules", R"({"m":{"rules":[]}})"},
      {"rule without price", R"({"m":{"rules":[{"tiers":[]}]}})"},
      {"price of three", R"({"m":{"rules":[{"p":[1,2,3]}]}})"},
      {"bad date", R"({"m":{"rules":[{"p":[1,2,3,4]},{"from":"2026-3-13","p":[1,2,3,4]}]}})"},
      {"window past the day", R"({"m":{"rules":[{"p":[1,2,3,4]},{"utc":[0,90000],"p":[1,2,3,4]}]}})"},
      {"tier without threshold", R"({"m":{"rules":[{"p":[1,2,3,4],"tiers":[[[1,2,3,4]]]}]}})"},
      {"date and window",
       R"({"m":{"rules":[{"p":[1,2,3,4]},{"from":"2026-03-13","utc":[0,1],"p":[1,2,3,4]}]}})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.label);
    PriceHome b;
    // substr(1) drops the case's opening brace, so its "m" joins "good" in one object. The
    // expected size of 0 then proves that the valid neighbour is discarded too.
    b.snapshot(std::string(R"({"good":[1e-6,1e-6,0,0],)") + std::string(c.text).substr(1));
    std::string err;
    EXPECT_EQ(load_bundled(b.paths.resource_dir / "pricing-bundled.json.gz", &err).size(), 0u);
    EXPECT_TRUE(err.starts_with("ValueError: ")) << err;
  }
}

// The names ending in "above_200k_tokens" become a tier, and the one ending in "above_1hr" becomes
// the one-hour write price. The ordinary write price stays 0 because the entry does not give one.
TEST(CacheFile, LongInputTierAndOneHourWriteOfLiteLLMEntries) {
  PriceHome h;
  h.litellm(R"({"long":{"input_cost_per_token":3e-6,"output_cost_per_token":1.5e-5,
                        "cache_read_input_token_cost":3e-7,"cache_creation_input_token_cost_above_1hr":6e-6,
                        "input_cost_per_token_above_200k_tokens":6e-6,
                        "output_cost_per_token_above_200k_tokens":2.25e-5},
                "flat":{"input_cost_per_token":1e-6,"output_cost_per_token":2e-6}})");
  const PriceTable t = load_cache_file(h.paths.cache_dir / "pricing-litellm.json");
  const ModelPrice& m = *t.find("long");
  EXPECT_EQ(m.price, (Price{3e-6, 1.5e-5, 0, 3e-7, 6e-6}));
  // The threshold itself still pays the base price; the tier starts with the next token. The time
  // 0 stands for an unknown time and does not matter here, as there is no dated rule.
  EXPECT_EQ(m.at(0, 200000), m.price);
  // Above the threshold the named kinds take their long-input price, the others keep theirs.
  EXPECT_EQ(m.at(0, 200001), (Price{6e-6, 2.25e-5, 0, 3e-7, 6e-6}));
  // An entry without a tier stays a flat price with no rule list, so code that reads rules must
  // expect null.
  EXPECT_EQ(t.find("flat")->rules, nullptr);
}

// Prices are given per million tokens. A missing cache write is 1.25 times the input and a missing
// cache read a tenth of it: an input of 3 gives 3.75 and 0.3. A name with a path also gets its
// last part as a short name, placed right behind it, so "p/q/deep" adds "deep". Members whose name
// starts with "//" are notes, and a member with neither an input nor an output price is left out.
// The last "vendor/gone" is text, so neither that name nor "gone" appears.
TEST(Custom, PerMillionPricesWithDefaultsAndShortNames) {
  PriceHome h;
  h.program_custom(R"({
    "// note": {"in": 100, "out": 100},
    "My-Model": {"in": 3, "out": 15},
    "vendor/full": {"input": 1, "output": 2, "cache_write": 5, "cache_read": 0.5},
    "full": {"in": 9, "out": 9},
    "p/q/deep": {"prompt": 2, "completion": 4},
    "free": {"in": 0, "out": 0, "w": 1},
    "text": "not an object",
    "vendor/gone": {"in": 1, "out": 1},
    "vendor/gone": "overridden by a value that is no price",
    "long-write": {"in": 3, "out": 15, "cache_write_1h": 6}
  })");
  const PriceTable t = load_custom({h.paths.resource_dir / "custom-pricing.json"});
  EXPECT_EQ(names_of(t),
            (std::vector<std::string>{"my-model", "vendor/full", "full", "p/q/deep", "deep", "long-write"}));
  EXPECT_EQ(find(t, "long-write")->cw_1h, 6e-6);
  expect_price(find(t, "my-model"), Price{3e-6, 1.5e-5, 3.75e-6, 3e-7});
  expect_price(find(t, "vendor/full"), Price{1e-6, 2e-6, 5e-6, 5e-7});
  expect_price(find(t, "full"), Price{9e-6, 9e-6, 1.125e-5, 9e-7});  // the full member beats the short name
  expect_price(find(t, "deep"), Price{2e-6, 4e-6, 2.5e-6, 2e-7});
}

// Files are read in the order of the list and a later one replaces equal names, so the user's path
// must come last. Names found only in the program's file remain.
TEST(Custom, UserCopyWinsAndABadFileIsSkipped) {
  PriceHome h;
  h.program_custom(R"({"shared": {"in": 1, "out": 1}, "program-only": {"in": 2, "out": 2}})");
  h.user_custom(R"({"shared": {"in": 5, "out": 5}})");
  const PriceTable both =
      load_custom({h.paths.resource_dir / "custom-pricing.json", *h.paths.user_dir / "custom-pricing.json"});
  expect_price(find(both, "shared"), Price{5e-6, 5e-6, 6.25e-6, 5e-7});
  EXPECT_TRUE(both.contains("program-only"));

  // Overwrites the program's file in the same home; the user's file from above is still there and
  // must load despite the broken one before it.
  h.program_custom("{not json");
  const PriceTable user_only =
      load_custom({h.paths.resource_dir / "custom-pricing.json", *h.paths.user_dir / "custom-pricing.json"});
  EXPECT_EQ(names_of(user_only), std::vector<std::string>{"shared"});
}

// The paths are worked out from the environment at each call, so a variable removed halfway
// through the test takes effect at once. With both configuration variables gone the folder is
// ".config/vireon" under the home, in lower case. Without APPDATA the cache path becomes relative
// to the working directory.
TEST(DefaultPaths, UserCustomCopyInTheConfigFolder) {
  testing::FixtureHome home;
  EXPECT_EQ(default_paths().user_dir, home.local() / "Vireon");
  EXPECT_EQ(default_paths().cache_dir, home.appdata() / "tokscale" / "cache");
  EXPECT_EQ(default_paths().ccswitch_db, home.home() / ".cc-switch" / "cc-switch.db");
  home.unset("LOCALAPPDATA");
  home.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(default_paths().user_dir, home.home() / ".config" / "vireon");
  home.unset("APPDATA");
  EXPECT_EQ(default_paths().cache_dir, std::filesystem::path("tokscale") / "cache");
}

// Custom prices beat the cache files, which beat CC Switch, which beats the snapshot. A name stays
// where it was first seen even if a stronger source replaces its price: "snap-only" holds the
// snapshot's place but costs 6 per million from the custom file.
TEST(BuildIndex, SourcesMergeByPrecedenceAndKeepFirstPositions) {
  PriceHome h;
  h.models_dev(R"({"shared":{"input":1e-6,"output":1e-6},"only-cache":{"input":2e-6,"output":2e-6},
                   "Vendor/Path-Model":{"input":7e-6,"output":7e-6}})");
  h.openrouter(R"({"router-only":{"input":3e-6,"output":3e-6}})");
  // LiteLLM beats models-dev; a cache-price-only entry leaves the earlier price in force.
  h.litellm(R"({"shared":{"input":9e-6,"output":9e-6},"only-cache":{"cache_read":1e-9}})");
  // Two of these rows must lose to the cache files: 'shared' at 50 and 'path-model' at 60. Only
  // 'cc-only' gets through, and its 4 beats the snapshot's 8.
  h.ccswitch(
      R"(CREATE TABLE model_pricing (model_id TEXT, input_cost_per_million REAL, output_cost_per_million REAL);
                INSERT INTO model_pricing VALUES ('shared', 50, 50), ('cc-only', 4, 4), ('path-model', 60, 60);)");
  h.snapshot(R"({"cc-only":[8e-6,8e-6,0,0],"snap-only":[5e-6,5e-6,0,0],"router-only":[8e-6,8e-6,0,0]})");
  h.program_custom(R"({"snap-only":{"in":6,"out":6}})");
  h.user_custom(R"({"custom-only":{"in":1,"out":2}})");

  const PriceIndex idx = h.build();
  EXPECT_EQ(names_of(idx.names),
            (std::vector<std::string>{"shared", "only-cache", "vendor/path-model", "path-model",
                                      "router-only", "cc-only", "snap-only", "custom-only"}));
  expect_price(find(idx.names, "shared"), Price{9e-6, 9e-6, 0, 0});
  expect_price(find(idx.names, "only-cache"), Price{2e-6, 2e-6, 0, 0});
  expect_price(find(idx.names, "router-only"), Price{3e-6, 3e-6, 0, 0});
  expect_price(find(idx.names, "cc-only"), Price{4e-6, 4e-6, 0, 0});
  // A provider-path name seen first claims its short name against a later plain name.
  expect_price(find(idx.names, "path-model"), Price{7e-6, 7e-6, 0, 0});
  // The cache prices come from the custom input price of 6, giving 7.5 and 0.6 per million; the
  // snapshot's zeros are not carried over.
  expect_price(find(idx.names, "snap-only"), Price{6e-6, 6e-6, 7.5e-6, 6e-7});
  expect_price(find(idx.names, "custom-only"), Price{1e-6, 2e-6, 1.25e-6, 1e-7});

  // Each name is counted once, so 0 + 6 + 0 + 2 equals the total of 8. Comparing the whole text
  // also rules out an additional member such as "bundled_error".
  EXPECT_EQ(idx.origin.dump(), R"({"bundled":0,"cache":6,"ccswitch":0,"custom":2,"total":8})");
}

// Missing cache files, database and custom files simply add no names. A missing snapshot also
// leaves a message in origin, which is asserted to exist before its text is read.
TEST(BuildIndex, WithoutAnySourceTheIndexIsEmptyAndTheMissingSnapshotIsRecorded) {
  PriceHome h;
  const PriceIndex idx = h.build();
  EXPECT_EQ(idx.names.size(), 0u);
  ASSERT_TRUE(idx.origin.contains("bundled_error"));
  EXPECT_TRUE(idx.origin["bundled_error"].get<std::string>().starts_with("FileNotFoundError: "));
  EXPECT_EQ(idx.origin["total"], 0);
}

}  // namespace
}  // namespace vireon::pricing
