#pragma once
// The price index: what one token of each kind costs per model, merged from the tokscale price
// caches, CC Switch's price table, the bundled snapshot and the custom price files; plan-model
// detection, lookup and the cost of one usage record with its hit statistics.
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
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vireon::pricing {

namespace fs = std::filesystem;
using core::Json;

// US dollars per token. The tuple order is input, output, cache write, cache read.
struct Price {
  double in = 0, out = 0, cw = 0, cr = 0;
  bool operator==(const Price&) const = default;
};

// An insertion-ordered map from name to price: giving an existing name a new price keeps the name
// at its first position.
class PriceTable {
 public:
  void put(const std::string& name, const Price& p);      // insert or replace in place
  bool put_new(const std::string& name, const Price& p);  // insert only when absent
  const Price* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const noexcept { return entries_.size(); }
  const std::vector<std::pair<std::string, Price>>& entries() const noexcept { return entries_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::pair<std::string, Price>> entries_;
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

// Lookup, cost and statistics over one index. Lookups are remembered per name until
// `forget_prices`, so a name that misses walks the index once, not once per record. Safe to share
// between threads.
class Pricer {
 public:
  explicit Pricer(std::function<const PriceIndex&()> index);

  std::optional<Price> lookup(std::string_view model);
  std::optional<double> cost(std::string_view model, std::int64_t inp = 0, std::int64_t cw = 0,
                             std::int64_t cr = 0, std::int64_t out = 0);
  Stats stats() const;
  void reset_stats();
  void forget_prices();  // the remembered lookups, after the index changed
  std::size_t table_size();

 private:
  struct Memo {
    bool plan = false;
    std::optional<Price> price;
  };
  Memo memo(std::string_view model);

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
std::optional<Price> lookup_in(const PriceIndex& index, std::string_view model);

// The process-wide operations, over process_index().
std::optional<Price> lookup(std::string_view model);
std::optional<double> cost(std::string_view model, std::int64_t inp = 0, std::int64_t cw = 0,
                           std::int64_t cr = 0, std::int64_t out = 0);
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
