#pragma once
// The price index: what one token of each kind costs per model, merged from the tokscale price
// caches, CC Switch's price table, the bundled snapshot and the custom price files; plan-model
// detection, lookup and the cost of one usage record with its hit statistics. A model's price may
// change over time, differ by time of day and rise for requests with a long input; a record is
// priced at the price in force at its time with the tier its own input reaches.
//
// The process index is built on first use and only read afterwards, until `reload_if_changed`
// finds that a price file changed since it was built: it then builds a new one, so that an edit
// of a price file takes effect at the next rescan. `build_index` builds one from explicit
// locations (what the process index uses, and what tests use).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"

namespace vireon::pricing {

namespace fs = std::filesystem;
using core::Json;

// US dollars per token. The tuple order is input, output, cache write, cache read; then the
// cache write with a one-hour lifetime. A 0 cache price is not given: cost takes the usual share
// of the input price instead (write 1.25, read 0.1, one-hour write 2 times).
struct Price {
  double in = 0, out = 0, cw = 0, cr = 0;
  double cw_1h = 0;
  bool operator==(const Price&) const = default;
};

// A long-input tier: a request whose input (uncached, cache write and cache read together) is
// above `over` tokens pays `price` for every one of its tokens.
struct Tier {
  std::int64_t over = 0;
  Price price;
  bool operator==(const Tier&) const = default;
};

// One price rule of a model: its price and tiers, in force always, from a moment on, or daily
// within a window of the UTC day.
struct Rule {
  enum class When : std::uint8_t { always, from, window };
  When when = When::always;
  std::int64_t from = 0;            // epoch seconds (When::from)
  std::int32_t start = 0, end = 0;  // seconds of the UTC day, end excluded, may wrap (When::window)
  Price price;
  std::vector<Tier> tiers;  // by `over`, lowest first
  bool operator==(const Rule&) const = default;
};

// What one model costs. `rules`, when set, are the model's rules in catalogue order: the last one
// that holds at a record's time is its price. A record of unknown time pays the newest price:
// rule `unknown`, the newest dated rule or a daily window after it, whichever holds for most of
// the day. `price` is that rule's price below any tier.
struct ModelPrice {
  Price price;
  std::shared_ptr<const std::vector<Rule>> rules;
  std::uint32_t unknown = 0;

  ModelPrice() = default;
  ModelPrice(const Price& p) : price(p) {}  // NOLINT: a flat price is a model price
  explicit ModelPrice(std::vector<Rule> list);

  // The price of a request at `ts` (epoch seconds, 0 unknown) whose input is `input` tokens.
  Price at(std::int64_t ts, std::int64_t input) const;
};

// An insertion-ordered map from name to price: giving an existing name a new price keeps the name
// at its first position.
class PriceTable {
 public:
  void put(const std::string& name, const ModelPrice& p);      // insert or replace in place
  bool put_new(const std::string& name, const ModelPrice& p);  // insert only when absent
  void put(const std::string& name, const Price& p) { put(name, ModelPrice(p)); }
  const ModelPrice* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const noexcept { return entries_.size(); }
  const std::vector<std::pair<std::string, ModelPrice>>& entries() const noexcept { return entries_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::pair<std::string, ModelPrice>> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> pos_;
};

// Where the price sources lie.
struct SourcePaths {
  fs::path cache_dir;                // the tokscale cache folder
  fs::path ccswitch_db;              // cc-switch.db
  fs::path resource_dir;             // pricing-bundled.json.gz, program custom-pricing.json
  std::optional<fs::path> user_dir;  // user custom-pricing.json folder (the config folder)
};

// The locations taken from the environment: APPDATA/tokscale/cache (relative to the working folder
// without APPDATA), HOME/.cc-switch/cc-switch.db, the resource folder, the config folder
// (core::config_dir(): LOCALAPPDATA/Vireon, else XDG_CONFIG_HOME/vireon or ~/.config/vireon).
SourcePaths default_paths();

struct PriceIndex {
  PriceTable names;  // full names and short names, in the order they were added
  // Diagnostics: bundled, cache, ccswitch, custom, total counts and bundled_error when the
  // snapshot could not be read. Nothing else in the program reads it.
  Json origin;
  Json catalogue = Json::object();  // the snapshot's catalogue name and date, when it names them
};

PriceIndex build_index(const SourcePaths& paths);

// The process index (built on first call from default_paths(), safely under concurrent first
// calls) and its diagnostics. A reference stays valid for the whole process, also after a reload.
const PriceIndex& process_index();
const Json& origin();

// What a set of price files looked like: each file's path, whether it was there, its size and
// its modification time. Two stamps differ when any file appeared, vanished or changed.
struct FileStamp {
  fs::path path;
  bool present = false;
  std::uintmax_t size = 0;
  fs::file_time_type time{};
  bool operator==(const FileStamp&) const = default;
};
std::vector<FileStamp> stamp_sources(const SourcePaths& paths);

// Builds the process index again from default_paths() when a price file differs from what it was
// when the current index was built (and the process lookups forget their remembered prices);
// true when it did. The dashboard build calls it before pricing.
bool reload_if_changed();

// What the page tells about the prices, for the process index: `{"custom_files": [{"path",
// "present"}], "catalogue", "catalogue_date"}` (the user's own file last; catalogue members only
// when the snapshot names them).
Json facts();

// Name normalisation: trimmed, lower-cased, one known vendor prefix removed.
std::string norm(std::string_view name);

// The readers of the single sources, exposed for tests.
PriceTable load_cache_file(const fs::path& file);  // entries of one tokscale cache file, normalised
PriceTable load_ccswitch(const fs::path& db);
// The snapshot, or the failure text ("kind: message") in `error`; with `meta`, the snapshot's
// `catalogue` and `catalogue_date` texts go there.
PriceTable load_bundled(const fs::path& file, std::string* error, Json* meta = nullptr);
PriceTable load_custom(const std::vector<fs::path>& files);  // short names included

// True for models billed by subscription or package plan.
bool is_plan(std::string_view model);

struct Stats {
  std::int64_t total = 0;
  std::int64_t hit = 0;
  std::vector<std::pair<std::string, std::int64_t>> top;  // at most 8 missed models, most first
  std::string rate;                                       // "77.8%", or "-" before any lookup
};

// The cost of `r`'s tokens at price `p`: the one-hour part of the cache write (at most all of it)
// at the one-hour price, the rest at the write price, zero cache prices taken as shares of the
// input price.
double cost_at(const Price& p, std::int64_t inp, std::int64_t cw, std::int64_t cw_1h, std::int64_t cr,
               std::int64_t out);

// Lookup, cost and statistics over one index. Lookups are remembered per name until
// `forget_prices`, so a name that misses walks the index once, not once per record. Safe to share
// between threads.
class Pricer {
 public:
  explicit Pricer(std::function<const PriceIndex&()> index);

  std::optional<Price> lookup(std::string_view model);  // the newest price
  std::optional<ModelPrice> lookup_model(std::string_view model);
  // A record of unknown time whose cache write is all five-minute.
  std::optional<double> cost(std::string_view model, std::int64_t inp = 0, std::int64_t cw = 0,
                             std::int64_t cr = 0, std::int64_t out = 0);
  // The record at the price in force at its time, with the tier its input reaches; none for a
  // plan model (not counted) or a model without a price (counted as a miss).
  std::optional<double> cost(const core::R& r);
  // What the record would cost at list price, plan model or not; the statistics stay as they are.
  std::optional<double> list_value(const core::R& r);
  Stats stats() const;
  void reset_stats();
  void forget_prices();  // the remembered lookups, after the index changed
  std::size_t table_size();

 private:
  struct Memo {
    bool plan = false;
    std::optional<ModelPrice> price;
  };
  Memo memo(std::string_view model);
  std::optional<double> count_and_cost(std::string_view model,
                                       const std::function<double(const ModelPrice&)>& f);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::function<const PriceIndex&()> index_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Memo, Hash, std::equal_to<>> memo_;
  std::int64_t total_ = 0;
  std::int64_t hit_ = 0;
  std::vector<std::pair<std::string, std::int64_t>> miss_;  // first-miss order
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> miss_pos_;
};

// Uncached lookup in an index: exact name, short name, then the longest prefix match in index order.
const ModelPrice* find_in(const PriceIndex& index, std::string_view model);
std::optional<Price> lookup_in(const PriceIndex& index, std::string_view model);  // the newest price

// The process-wide operations, over process_index().
std::optional<Price> lookup(std::string_view model);
std::optional<double> cost(std::string_view model, std::int64_t inp = 0, std::int64_t cw = 0,
                           std::int64_t cr = 0, std::int64_t out = 0);
std::optional<double> cost(const core::R& r);
std::optional<double> list_value(const core::R& r);
// The statistics as the map of five members the report reads: "查询次数", "命中", "未命中",
// "命中率", "未命中模型TOP" (a list of [model, count] pairs).
Json stats();
Stats stats_counts();
Json stats_json(const Stats& s);
// Sets hit and total to 0 and forgets the missed models; the dashboard build calls it first.
void reset_stats();
std::size_t table_size();

// The self-test: index size, then the prices of six well-known models.
void print_self_test(std::ostream& os, Pricer& pricer);
void print_self_test(std::ostream& os);  // over the process index

}  // namespace vireon::pricing
