#pragma once
// The device dimension of the report: which machine a matrix row is from ("本机" for this one,
// the others by the name they chose), `--device` and the devices view's key.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace vireon::report {

constexpr const char* LOCAL_DEVICE = "本机";

// Device id -> the name the report shows, from the payload's `devices`.
class DeviceNames {
 public:
  explicit DeviceNames(const core::Json& payload);
  // The row's device as shown: "本机" for this machine's rows (and rows that name none).
  const std::string& label(const core::Json& row) const;
  // Whether `row` is from one of `wanted` (names shown, ids or "本机"/"local", any case); every
  // row when `wanted` is empty.
  bool listed(const std::vector<std::string>& wanted, const core::Json& row) const;
  // Every label the payload knows, this machine first.
  const std::vector<std::string>& labels() const { return labels_; }

 private:
  std::unordered_map<std::string, std::string> by_id_;
  std::vector<std::string> labels_;
  std::string local_ = LOCAL_DEVICE;
};

// The error line for a --device that names no device of the payload; empty when all are known.
std::string unknown_device(const core::Json& payload, const std::vector<std::string>& wanted, bool english);

}  // namespace vireon::report
