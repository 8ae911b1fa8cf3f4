#pragma once
// Small fakes shared by the refresher tests: a price table and record makers.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "refresher/aggregate.hpp"

namespace vireon::refresher::testing {

// The wall-clock time the refresher tests start at.
inline constexpr double T0 = 1738303509;  // 2025-01-31T14:05:09+08:00

// The smallest payload a snapshot accepts, with `tokens` as its total.
inline Json payload(int tokens) {
  Json p = Json::object();
  p["range"] = Json::object();
  p["matrix"] = Json::array();
  p["agents"] = Json::array();
  p["kpi_all"] = {{"tokens", tokens}};
  return p;
}

// Prices per token by model; models in `plans` are plan models whether priced or not. Every cost
// call is counted, the way the real pricing keeps statistics.
struct FakePrices {
  std::map<std::string, double> per_token;
  std::set<std::string> plans;
  int cost_calls = 0;

  std::optional<double> value(const R& r) const {
    auto it = per_token.find(r.model);
    if (it == per_token.end()) return std::nullopt;
    return static_cast<double>(r.inp + r.cw + r.cr + r.out) * it->second;
  }

  Pricing pricing() {
    Pricing p;
    p.has_price = [this](const std::string& m) { return per_token.count(m) != 0; };
    p.is_plan = [this](const std::string& m) { return plans.count(m) != 0; };
    p.cost = [this](const R& r) -> std::optional<double> {
      ++cost_calls;
      if (plans.count(r.model) != 0) return std::nullopt;
      return value(r);
    };
    p.list_value = [this](const R& r) { return value(r); };
    return p;
  }
};

inline R rec(std::string agent, std::string date, std::string session, std::string model, std::int64_t inp,
             std::int64_t cw = 0, std::int64_t cr = 0, std::int64_t out = 0, std::int64_t think = 0) {
  R r;
  r.agent = std::move(agent);
  r.date = std::move(date);
  r.session = std::move(session);
  r.model = std::move(model);
  r.inp = inp;
  r.cw = cw;
  r.cr = cr;
  r.out = out;
  r.think = think;
  return r;
}

// Polls `pred` (builds run on their own thread); gives up after a generous bound so a broken
// build cannot hang the suite.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace vireon::refresher::testing
