#pragma once
// A stored payload for the HTTP benchmarks: the synthetic records aggregated at a flat price, as a
// previous build of about `rows` matrix rows would have left it.
#include <optional>
#include <string>

#include "bench/refresher/corpus.hpp"
#include "core/clock.hpp"
#include "refresher/aggregate.hpp"

namespace vireon::bench {

inline refresher::Pricing flat_pricing() {
  refresher::Pricing p;
  p.has_price = [](const std::string&) { return true; };
  p.is_plan = [](const std::string&) { return false; };
  p.cost = [](const core::R& r) -> std::optional<double> {
    return static_cast<double>(r.inp + r.cw + r.cr + r.out) * 1e-6;
  };
  return p;
}

inline core::Json stored_payload(std::size_t rows) {
  const auto records = make_records(rows * 10, rows);
  refresher::AggregateInput in;
  in.records = &records;
  in.now = core::wall_seconds();
  return refresher::aggregate(in, flat_pricing());
}

}  // namespace vireon::bench
