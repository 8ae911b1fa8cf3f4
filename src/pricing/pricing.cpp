/*
 * Merges several price sources into one name index, resolves model names against it and turns
 * token counts into amounts. `build_index` layers the source tables, `find_in` searches the
 * result, and `Pricer` remembers what it found for each name and keeps the hit counters. A cost
 * then flows through `count_and_cost`, `ModelPrice::at` (rule by time, tier by input) and
 * `cost_at`. The free functions at the end work on one process-wide `Pricer` that asks
 * `process_index` for the current index. `reload_if_changed` compares file stamps, publishes a new
 * index and only then clears the remembered prices; old indexes stay allocated because references
 * to them are handed out.
 */
#include "pricing/pricing.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace vireon::pricing {

namespace {

// `norm` removes the first of these that matches and then stops, so at most one goes.
constexpr std::string_view NORM_PREFIXES[] = {"zai_", "openai_", "anthropic_", "google_", "meta_", "sn-"};

// Compared in `is_plan` with the start of the whole lower-cased name and with the start of its
// part after the last slash.
constexpr std::string_view PLAN_PREFIXES[] = {"sn-",      "sensenova", "agnes-",  "ox-",     "ark-",
                                              "raccoon-", "qfmodel",   "dfmodel", "gfmodel", "kmodel_latest"};
// Searched for anywhere inside the part before the first slash, so a longer provider name that
// contains one of these matches too.
constexpr std::string_view PLAN_PROVIDERS[] = {"cline-free", "cline-pass", "cursor-free", "github-copilot"};

// Cache files in reading order; a later file's price replaces an earlier one's.
constexpr std::string_view CACHE_FILES[] = {"pricing-models-dev.json", "pricing-openrouter.json",
                                            "pricing-litellm.json"};
constexpr std::string_view BUNDLED_FILE = "pricing-bundled.json.gz";
constexpr std::string_view CUSTOM_FILE = "custom-pricing.json";

// The shares of the input price that `cost_at` charges where a cache price is 0.
constexpr double CACHE_WRITE_FACTOR = 1.25;
constexpr double CACHE_READ_FACTOR = 0.1;
// A one-hour cache write costs twice the input price where the price names none.
constexpr double CACHE_WRITE_1H_FACTOR = 2.0;
constexpr std::int64_t DAY_SECONDS = 86400;
constexpr std::size_t MISS_TOP = 8;
// Distinct model names remembered by a Pricer; beyond this, names are looked up afresh.
constexpr std::size_t MAX_MEMO = 1 << 20;

constexpr std::string_view SELF_TEST_MODELS[] = {
    "claude-sonnet-4-20250514", "gpt-5", "claude-opus-4-1-20250805", "gpt-4o", "deepseek-chat",
    "qwen3-coder-plus"};
constexpr std::size_t SELF_TEST_WIDTH = 28;

// The part after the last slash: "a/b/c" gives "c", and a name ending in a slash gives an empty
// view. The result points into `name`, so the string behind it must outlive it.
std::string_view short_of(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Counts characters, not bytes, so accented or Chinese text is padded by its character count; text
// already at the width or beyond it is returned uncut.
std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = core::utf8_length(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

bool holds(const Rule& r, std::int64_t ts) {
  switch (r.when) {
    case Rule::When::always:
      return true;
    case Rule::When::from:
      return ts >= r.from;
    case Rule::When::window: {
      // The second modulo brings times before 1970 into 0..86399, since `%` keeps the sign: -1
      // becomes 86399.
      const std::int64_t sec = ((ts % DAY_SECONDS) + DAY_SECONDS) % DAY_SECONDS;
      // A start after the end wraps over midnight: with 79200 to 7200, second 82800 holds and
      // second 7200 no longer does. Equal start and end give a window that never holds.
      return r.start <= r.end ? sec >= r.start && sec < r.end : sec >= r.start || sec < r.end;
    }
  }
  return false;
}

// The rule in force at a known time: the last one that holds.
const Rule* rule_at(const std::vector<Rule>& rules, std::int64_t ts) {
  // Searched from the back because a later rule overrides an earlier one, so the first match found
  // here is the last in the list.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (holds(*it, ts)) return &*it;
  }
  // No rule holds when, for instance, all of them start after `ts`; the first one listed then
  // gives the price.
  return rules.empty() ? nullptr : &rules.front();
}

// The rule for a record of unknown time: of the newest dated rule and the daily windows listed
// after it (which win within their hours), the one in force for most of the day; the dated rule
// on a tie.
std::size_t unknown_time_rule(const std::vector<Rule>& rules) {
  // Stays 0 when the list has only daily windows; the first window then serves as the base the
  // others are compared with. "Newest" means last in list order: the `from` values are not
  // compared.
  std::size_t dated = 0;
  for (std::size_t i = rules.size(); i-- > 0;) {
    if (rules[i].when != Rule::When::window) {
      dated = i;
      break;
    }
  }
  constexpr std::int64_t STEP = 60;  // one sample a minute
  std::vector<std::int64_t> minutes(rules.size(), 0);
  // Samples lie in the middle of each minute (30, 90, ... 86370; 1440 in all), so a window edge on
  // a full minute never falls on one. A window from 0 to 28800 collects 480 samples and leaves 960
  // to the dated rule, which wins.
  for (std::int64_t sec = STEP / 2; sec < DAY_SECONDS; sec += STEP) {
    std::size_t in_force = dated;
    for (std::size_t i = rules.size(); i-- > dated + 1;) {
      if (holds(rules[i], sec)) {
        in_force = i;
        break;
      }
    }
    ++minutes[in_force];
  }
  std::size_t best = dated;
  for (std::size_t i = dated + 1; i < rules.size(); ++i) {
    // Strictly more is needed, so a window of exactly half a day (720 against 720) loses to the
    // dated rule, and of two equal windows the earlier listed one stays.
    if (minutes[i] > minutes[best]) best = i;
  }
  return best;
}

// The last tier passed replaces the whole price, which is right only while the tiers are sorted by
// `over`, lowest first. The limit itself is still below the tier: with `over` 200000, an input of
// 200000 pays the base price and 200001 pays the tier's.
Price tier_at(const Rule& r, std::int64_t input) {
  Price p = r.price;
  for (const Tier& t : r.tiers) {
    if (input > t.over) p = t.price;
  }
  return p;
}

}  // namespace

// An empty list leaves the default zero price and no rules.
ModelPrice::ModelPrice(std::vector<Rule> list) {
  if (list.empty()) return;
  unknown = static_cast<std::uint32_t>(unknown_time_rule(list));
  price = list[unknown].price;
  // A lone rule without tiers needs no list, whatever its `when`: `rule_at` would fall back to it
  // at any time, so `price` alone gives the same answer. The list is moved from last, after
  // `unknown` and `price` have been read out of it.
  const bool flat = list.size() == 1 && list.front().tiers.empty();
  if (!flat) rules = std::make_shared<const std::vector<Rule>>(std::move(list));
}

Price ModelPrice::at(std::int64_t ts, std::int64_t input) const {
  // No rules means a flat price, the same for every time and input length.
  if (!rules) return price;
  const Rule* r = ts == 0 ? &(*rules)[unknown] : rule_at(*rules, ts);
  return r != nullptr ? tier_at(*r, input) : price;
}

// With an input price of 1 and no cache prices, 1000 written tokens of which 400 are one-hour cost
// 600 * 1.25 + 400 * 2 = 1550. `cw_1h` is a part of `cw`, not an addition to it, and a missing
// one-hour price is derived from the input price even where `cw` has its own.
double cost_at(const Price& p, std::int64_t inp, std::int64_t cw, std::int64_t cw_1h, std::int64_t cr,
               std::int64_t out) {
  const double cw_price = p.cw == 0 ? p.in * CACHE_WRITE_FACTOR : p.cw;
  const double cr_price = p.cr == 0 ? p.in * CACHE_READ_FACTOR : p.cr;
  const double cw_1h_price = p.cw_1h == 0 ? p.in * CACHE_WRITE_1H_FACTOR : p.cw_1h;
  // Keeps the one-hour part within the whole write: 1500 of 1000 counts as 1000. The inner `max`
  // stops a negative `cw` from putting the upper bound below the lower one, which `std::clamp`
  // does not allow.
  const std::int64_t long_write = std::clamp<std::int64_t>(cw_1h, 0, std::max<std::int64_t>(cw, 0));
  // Added in the order input, five-minute write, one-hour write, read, output: without a one-hour
  // part the sum is the one of input, write, read and output.
  return static_cast<double>(inp) * p.in + static_cast<double>(cw - long_write) * cw_price +
         static_cast<double>(long_write) * cw_1h_price + static_cast<double>(cr) * cr_price +
         static_cast<double>(out) * p.out;
}

// `pos_` stores indexes into `entries_`, not pointers, so it stays right when the vector grows.
// Keeping the position on replacement matters, because `build_index` and `find_in` settle ties by
// entry order.
void PriceTable::put(const std::string& name, const ModelPrice& p) {
  if (auto it = pos_.find(name); it != pos_.end()) {
    entries_[it->second].second = p;
    return;
  }
  pos_.emplace(name, entries_.size());
  entries_.emplace_back(name, p);
}

bool PriceTable::put_new(const std::string& name, const ModelPrice& p) {
  if (pos_.find(name) != pos_.end()) return false;
  pos_.emplace(name, entries_.size());
  entries_.emplace_back(name, p);
  return true;
}

// The pointer leads into `entries_`, so adding a name to the table can invalidate it.
const ModelPrice* PriceTable::find(std::string_view name) const {
  auto it = pos_.find(name);
  return it == pos_.end() ? nullptr : &entries_[it->second].second;
}

// The prefix is removed after trimming and lower-casing, so "OpenAI_GPT-5" becomes "gpt-5". Only
// one goes: "openai_zai_x" becomes "zai_x".
std::string norm(std::string_view name) {
  std::string s = core::lower_unicode(core::trim(name));
  for (std::string_view prefix : NORM_PREFIXES) {
    if (s.starts_with(prefix)) {
      s.erase(0, prefix.size());
      break;
    }
  }
  return s;
}

SourcePaths default_paths() {
  SourcePaths p;
  const auto appdata = core::env("APPDATA");
  const fs::path base = appdata && !appdata->empty() ? core::env_path(*appdata) : fs::path();
  p.cache_dir = base / "tokscale" / "cache";
  p.ccswitch_db = core::home_dir() / ".cc-switch" / "cc-switch.db";
  p.resource_dir = core::resource_dir();
  p.user_dir = core::config_dir();
  return p;
}

// Precedence is decided by `put` against `put_new`: caches replace each other in reading order, CC
// Switch and the bundled snapshot only fill in names still absent, and custom prices replace
// whatever is there. Changing the order of these steps changes which source wins.
PriceIndex build_index(const SourcePaths& paths) {
  PriceIndex index;
  index.origin = Json::object();
  index.origin["bundled"] = 0;
  index.origin["cache"] = 0;
  index.origin["ccswitch"] = 0;

  PriceTable merged;
  for (std::string_view file : CACHE_FILES) {
    const PriceTable cache = load_cache_file(paths.cache_dir / file);
    for (const auto& [name, p] : cache.entries()) merged.put(name, p);
  }
  const PriceTable ccswitch = load_ccswitch(paths.ccswitch_db);
  for (const auto& [name, p] : ccswitch.entries()) merged.put_new(name, p);
  index.origin["cache"] = merged.size();

  std::string bundled_error;
  const PriceTable bundled =
      load_bundled(paths.resource_dir / BUNDLED_FILE, &bundled_error, &index.catalogue);
  for (const auto& [name, p] : bundled.entries()) merged.put_new(name, p);
  if (!bundled_error.empty()) index.origin["bundled_error"] = bundled_error;

  std::vector<fs::path> custom_files{paths.resource_dir / CUSTOM_FILE};
  if (paths.user_dir) custom_files.push_back(*paths.user_dir / CUSTOM_FILE);
  const PriceTable custom = load_custom(custom_files);
  index.origin["custom"] = custom.size();
  // A custom price for a known name takes over that name's position; a new name goes to the end.
  for (const auto& [name, p] : custom.entries()) merged.put(name, p);

  // Each name, then its short name; the first entry to claim a name keeps it.
  for (const auto& [name, p] : merged.entries()) {
    index.names.put_new(name, p);
    const std::string_view short_name = short_of(name);
    // With "a/foo" before "b/foo", "foo" gets the price of "a/foo". A name ending in a slash has
    // no short name and adds none.
    if (!short_name.empty()) index.names.put_new(std::string(short_name), p);
  }
  index.origin["total"] = index.names.size();
  return index;
}

// Lists the files `build_index` reads, in a fixed order because stamps are compared element by
// element. A source added there must be added here too, or edits to it will not trigger a reload.
std::vector<FileStamp> stamp_sources(const SourcePaths& paths) {
  std::vector<fs::path> files;
  for (std::string_view file : CACHE_FILES) files.push_back(paths.cache_dir / file);
  files.push_back(paths.ccswitch_db);
  files.push_back(paths.resource_dir / BUNDLED_FILE);
  files.push_back(paths.resource_dir / CUSTOM_FILE);
  if (paths.user_dir) files.push_back(*paths.user_dir / CUSTOM_FILE);
  std::vector<FileStamp> out;
  out.reserve(files.size());
  for (fs::path& f : files) {
    FileStamp st;
    std::error_code ec;
    const auto status = fs::status(f, ec);
    if (!ec && fs::is_regular_file(status)) {
      st.size = fs::file_size(f, ec);
      if (!ec) st.time = fs::last_write_time(f, ec);
      st.present = !ec;
      // A file that vanishes or fails while it is being examined counts as absent, without a
      // half-filled size or time.
      if (ec) st = FileStamp{};
    }
    // Set last, since the reset above would clear the path.
    st.path = std::move(f);
    out.push_back(std::move(st));
  }
  return out;
}

namespace {

// The process index and the stamp of the files it was built from. Indexes replaced by a reload
// are kept: callers hold references to the index they were given. A reload happens only when a
// price file changed, so the few old ones cost little.
struct ProcessIndex {
  // Guards `built` and `stamp`; `current` can be read without it.
  std::mutex mu;
  std::vector<std::unique_ptr<const PriceIndex>> built;
  std::atomic<const PriceIndex*> current{nullptr};
  std::vector<FileStamp> stamp;
};

ProcessIndex& process_state() {
  static ProcessIndex state;
  return state;
}

}  // namespace

// Once an index exists, callers take only the atomic load and no lock. The acquire load pairs with
// the release store below, so a thread that sees the pointer also sees the finished index.
const PriceIndex& process_index() {
  ProcessIndex& st = process_state();
  if (const PriceIndex* p = st.current.load(std::memory_order_acquire)) return *p;
  // Built by the first caller; concurrent first callers wait for it and all see the whole index.
  std::lock_guard lock(st.mu);
  // Another caller may have built the index while this one waited for the lock.
  if (const PriceIndex* p = st.current.load(std::memory_order_acquire)) return *p;
  const SourcePaths paths = default_paths();
  // Stamped before building: a file edited during the build then differs from the stamp at the
  // next check and is read again. Stamping afterwards would hide that edit.
  st.stamp = stamp_sources(paths);
  st.built.push_back(std::make_unique<const PriceIndex>(build_index(paths)));
  st.current.store(st.built.back().get(), std::memory_order_release);
  return *st.built.back();
}

const Json& origin() {
  return process_index().origin;
}

bool is_plan(std::string_view model) {
  // Not `norm`, which would strip "sn-", one of the plan prefixes looked for below.
  const std::string name = core::lower_unicode(core::trim(model));
  if (name.empty()) return false;
  const std::string_view short_name = short_of(name);
  for (std::string_view prefix : PLAN_PREFIXES) {
    if (name.starts_with(prefix) || short_name.starts_with(prefix)) return true;
  }
  const auto slash = name.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view provider = std::string_view(name).substr(0, slash);
  return std::any_of(std::begin(PLAN_PROVIDERS), std::end(PLAN_PROVIDERS),
                     [&](std::string_view p) { return provider.find(p) != std::string_view::npos; });
}

// Tries the exact name, then the short name, then the closest prefix relation, where the full
// normalised name is compared, provider included. The pointer leads into `index` and lives no
// longer than it does.
const ModelPrice* find_in(const PriceIndex& index, std::string_view model) {
  const std::string name = norm(model);
  // Must come before the prefix search: every index name starts with the empty string, so an empty
  // model would otherwise match the longest name there is.
  if (name.empty() || name == "unknown" || name == "none") return nullptr;
  if (const ModelPrice* p = index.names.find(name)) return p;
  if (const ModelPrice* p = index.names.find(short_of(name))) return p;
  // The longest index name that the name starts with or that starts with the name; the first of
  // equally long ones in index order. Lengths count characters: among names that extend the model
  // name, byte counts can rank a shorter name with accented letters above a longer plain one.
  const ModelPrice* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [key, p] : index.names.entries()) {
    // A name never has more characters than bytes, so this skips only names that cannot win.
    if (key.size() <= best_len) continue;
    // Works in both directions. For "gpt-4o-x", the names "gpt-4" and "gpt-4o" both qualify and
    // the longer one wins; "gpt-4o-x-2025" would beat them both.
    const bool related =
        key.size() <= name.size() ? name.starts_with(key) : std::string_view(key).starts_with(name);
    if (!related) continue;
    const std::size_t chars = core::utf8_length(key);
    if (chars <= best_len) continue;
    best = &p;
    best_len = chars;
  }
  return best;
}

std::optional<Price> lookup_in(const PriceIndex& index, std::string_view model) {
  if (const ModelPrice* p = find_in(index, model)) return p->price;
  return std::nullopt;
}

// Takes a function rather than an index, so that each new name is looked up in whichever index is
// current at that moment.
Pricer::Pricer(std::function<const PriceIndex&()> index) : index_(std::move(index)) {}

// Remembers misses as well as hits, keyed by the name exactly as given, so "GPT-5" and "gpt-5"
// take two entries with the same answer.
Pricer::Memo Pricer::memo(std::string_view model) {
  {
    std::lock_guard lock(mu_);
    if (auto it = memo_.find(model); it != memo_.end()) return it->second;
  }
  // Walk the index outside the lock; two threads racing on a new name compute the same answer.
  const ModelPrice* found = find_in(index_(), model);
  // The price is copied, so a remembered entry does not depend on the index it came from.
  Memo m{is_plan(model), found != nullptr ? std::optional<ModelPrice>(*found) : std::nullopt};
  std::lock_guard lock(mu_);
  // When full, the memo stops growing but answers stay correct; `emplace` leaves an entry stored
  // meanwhile by another thread untouched.
  if (memo_.size() < MAX_MEMO) memo_.emplace(std::string(model), m);
  return m;
}

std::optional<Price> Pricer::lookup(std::string_view model) {
  const Memo m = memo(model);
  if (!m.price) return std::nullopt;
  return m.price->price;
}

std::optional<ModelPrice> Pricer::lookup_model(std::string_view model) {
  return memo(model).price;
}

// Keeps `total_` equal to `hit_` plus the sum of the miss counts. `f` runs after the lock is
// released, on this call's own copy of the price.
std::optional<double> Pricer::count_and_cost(std::string_view model,
                                             const std::function<double(const ModelPrice&)>& f) {
  const Memo m = memo(model);
  if (m.plan) return std::nullopt;  // billed by plan: no amount, and no lookup counted
  {
    std::lock_guard lock(mu_);
    ++total_;
    if (!m.price) {
      if (auto it = miss_pos_.find(model); it != miss_pos_.end()) {
        ++miss_[it->second].second;
      } else {
        // The index is taken before the append, so it is the position the new entry is about to
        // get.
        miss_pos_.emplace(std::string(model), miss_.size());
        miss_.emplace_back(std::string(model), 1);
      }
      return std::nullopt;
    }
    ++hit_;
  }
  return f(*m.price);
}

std::optional<double> Pricer::cost(std::string_view model, std::int64_t inp, std::int64_t cw, std::int64_t cr,
                                   std::int64_t out) {
  return count_and_cost(model, [&](const ModelPrice& p) {
    // Tiers go by the three input kinds together: 150000 uncached, 40000 written and 20000 read
    // make 210000, which passes a 200000 tier that none reaches alone. Time 0 selects the rule for
    // an unknown time.
    const std::int64_t input = core::add_sat(core::add_sat(inp, cw), cr);
    return cost_at(p.at(0, input), inp, cw, 0, cr, out);
  });
}

namespace {
// Shared by `cost` and `list_value`, so both price a record alike. `cw_1h` is left out of the
// input sum because it is already within `cw`.
double record_cost(const ModelPrice& p, const core::R& r) {
  const std::int64_t input = core::add_sat(core::add_sat(r.inp, r.cw), r.cr);
  return cost_at(p.at(r.ts, input), r.inp, r.cw, r.cw_1h, r.cr, r.out);
}
}  // namespace

std::optional<double> Pricer::cost(const core::R& r) {
  return count_and_cost(r.model, [&](const ModelPrice& p) { return record_cost(p, r); });
}

std::optional<double> Pricer::list_value(const core::R& r) {
  // Goes straight to `memo`, past `count_and_cost`, which would refuse plan models and change the
  // counters.
  const Memo m = memo(r.model);
  if (!m.price) return std::nullopt;
  return record_cost(*m.price, r);
}

Stats Pricer::stats() const {
  Stats s;
  std::vector<std::pair<std::string, std::int64_t>> misses;
  {
    // Only the copying happens under the lock; sorting and formatting work on the copies, so
    // pricing threads are not held up.
    std::lock_guard lock(mu_);
    s.total = total_;
    s.hit = hit_;
    misses = miss_;
  }
  // A stable sort leaves models with equal counts in the order they were first missed.
  std::stable_sort(misses.begin(), misses.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (misses.size() > MISS_TOP) misses.resize(MISS_TOP);
  s.top = std::move(misses);
  // No lookups gives "-" instead of a division by zero; 7 hits of 9 give "77.8%".
  s.rate = s.total == 0
               ? "-"
               : fmt::format("{:.1f}%", static_cast<double>(s.hit) / static_cast<double>(s.total) * 100);
  return s;
}

// The counters and the list of misses stay; only the remembered lookups go.
void Pricer::forget_prices() {
  std::lock_guard lock(mu_);
  memo_.clear();
}

void Pricer::reset_stats() {
  std::lock_guard lock(mu_);
  total_ = 0;
  hit_ = 0;
  // `miss_pos_` holds indexes into `miss_`, so the two must be cleared together. Remembered prices
  // stay valid and are kept.
  miss_.clear();
  miss_pos_.clear();
}

std::size_t Pricer::table_size() {
  return index_().names.size();
}

namespace {
Pricer& process_pricer() {
  // The lambda asks for the process index at each call, so this one object keeps working across
  // reloads with its statistics intact.
  static Pricer pricer([]() -> const PriceIndex& { return process_index(); });
  return pricer;
}
}  // namespace

bool reload_if_changed() {
  ProcessIndex& st = process_state();
  if (st.current.load(std::memory_order_acquire) == nullptr) return false;  // built at first use
  std::lock_guard lock(st.mu);
  const SourcePaths paths = default_paths();
  std::vector<FileStamp> now = stamp_sources(paths);
  if (now == st.stamp) return false;
  // As in `process_index`, the stamp is the one taken before the build, so an edit made meanwhile
  // shows up at the next check.
  st.stamp = std::move(now);
  st.built.push_back(std::make_unique<const PriceIndex>(build_index(paths)));
  st.current.store(st.built.back().get(), std::memory_order_release);
  // Must follow the store: if the memo were cleared first, a lookup in between would remember a
  // price from the old index again.
  process_pricer().forget_prices();
  return true;
}

// Builds the process index if there is none yet. `present` tells whether the file exists now,
// which can differ from when the index was built.
Json facts() {
  const PriceIndex& index = process_index();
  const SourcePaths paths = default_paths();
  std::vector<fs::path> files{paths.resource_dir / CUSTOM_FILE};
  if (paths.user_dir) files.push_back(*paths.user_dir / CUSTOM_FILE);
  Json list = Json::array();
  for (const fs::path& f : files) {
    std::error_code ec;
    Json e = Json::object();
    e["path"] = core::path_text(f);
    // With an error code, a file that cannot be examined is reported as not present instead of
    // throwing.
    e["present"] = fs::is_regular_file(f, ec);
    list.push_back(std::move(e));
  }
  Json out = Json::object();
  out["custom_files"] = std::move(list);
  for (const char* k : {"catalogue", "catalogue_date"})
    if (index.catalogue.contains(k)) out[k] = index.catalogue[k];
  return out;
}

std::optional<Price> lookup(std::string_view model) {
  return process_pricer().lookup(model);
}

std::optional<double> cost(std::string_view model, std::int64_t inp, std::int64_t cw, std::int64_t cr,
                           std::int64_t out) {
  return process_pricer().cost(model, inp, cw, cr, out);
}

std::optional<double> cost(const core::R& r) {
  return process_pricer().cost(r);
}

std::optional<double> list_value(const core::R& r) {
  return process_pricer().list_value(r);
}

Stats stats_counts() {
  return process_pricer().stats();
}

Json stats_json(const Stats& s) {
  Json j = Json::object();
  j["查询次数"] = s.total;
  j["命中"] = s.hit;
  // Derived, not counted: 9 lookups with 7 hits give 2. Plan models are in neither number.
  j["未命中"] = s.total - s.hit;
  j["命中率"] = s.rate;
  Json top = Json::array();
  for (const auto& [model, n] : s.top) top.push_back(Json::array({model, n}));
  j["未命中模型TOP"] = std::move(top);
  return j;
}

Json stats() {
  return stats_json(stats_counts());
}

void reset_stats() {
  process_pricer().reset_stats();
}

std::size_t table_size() {
  return process_pricer().table_size();
}

// Uses `lookup`, so running the test leaves the hit statistics alone.
void print_self_test(std::ostream& os, Pricer& pricer) {
  os << "价格表条目: " << core::group_thousands(static_cast<long long>(pricer.table_size())) << '\n';
  for (std::string_view model : SELF_TEST_MODELS) {
    os << "  " << pad_right(model, SELF_TEST_WIDTH);
    if (auto p = pricer.lookup(model)) {
      // Prices are held per token and shown per million: 0.000003 prints as 3.000. Cache prices
      // appear as stored, so 0 here means `cost_at` will charge a share of the input price.
      os << fmt::format(" in=${:.3f}/M  out=${:.3f}/M  cw=${:.3f}/M  cr=${:.4f}/M", p->in * 1e6, p->out * 1e6,
                        p->cw * 1e6, p->cr * 1e6);
    } else {
      os << " 未命中";
    }
    os << '\n';
  }
}

void print_self_test(std::ostream& os) {
  print_self_test(os, process_pricer());
}

}  // namespace vireon::pricing
