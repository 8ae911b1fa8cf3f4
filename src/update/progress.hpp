#pragma once
// The process-wide update progress record the page polls during an update. Every write merges the
// fields it names under one lock; readers get a copy, never a half-written record.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace vireon::update {

struct Progress {
  std::string state = "idle";  // idle, downloading, verifying, ready, applying, error
  double percent = 0;          // one decimal place
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::string> version;
  std::string message;
  std::optional<std::string> source;
};

// The fields one write sets; the others keep their values. `version` and `source` hold
// "set to null" as an empty inner optional. Every member starts unset, so a change names only what
// it sets (designated initializers).
struct ProgressChange {
  std::optional<std::string> state{};
  std::optional<double> percent{};
  std::optional<std::uint64_t> downloaded{};
  std::optional<std::uint64_t> total{};
  std::optional<std::optional<std::string>> version{};
  std::optional<std::string> message{};
  std::optional<std::optional<std::string>> source{};
};

Progress set_progress(const ProgressChange& change);
Progress update_progress();

// {"state","percent","downloaded","total","version","message","source"} in this order.
core::Json progress_json(const Progress& p);

// received ÷ expected × 100 rounded to one decimal place, at most 100; 0 when nothing is expected.
double percent_of(std::uint64_t received, std::uint64_t expected);

namespace testing {
// Puts the record back to its initial state (tests only; the program never resets it).
void reset_progress();
}  // namespace testing

}  // namespace vireon::update
