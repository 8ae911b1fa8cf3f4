/*
 * Maps the device ids in a payload to the names a report shows, and uses that map to label rows,
 * filter them by the wanted devices and word the error for an unknown one. This machine goes by
 * one fixed label, which is kept apart from the names other machines choose.
 */
#include "report/devices.hpp"

#include <algorithm>

namespace vireon::report {

namespace {

// Changes ASCII letters only. The bytes of other UTF-8 characters pass through untouched, so the
// local label survives comparison.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool names_local(const std::string& wanted) {
  const std::string w = lower(wanted);
  return w == LOCAL_DEVICE || w == "local" || w == "this";
}

}  // namespace

// This machine's label goes in first, so the list is never empty, even for a payload without
// devices. A local entry therefore only maps its id and adds no second label. A remote device with
// id "a1" that calls itself "Local" is shown as "a1".
DeviceNames::DeviceNames(const core::Json& payload) {
  labels_.push_back(local_);
  const auto devices = payload.find("devices");
  if (devices == payload.end() || !devices->is_array()) return;
  for (const core::Json& d : *devices) {
    if (!d.is_object()) continue;
    const std::string id = d.value("id", std::string());
    if (d.value("local", false)) {
      by_id_[id] = local_;
      continue;
    }
    std::string name = d.value("name", std::string());
    if (name.empty() || names_local(name)) name = id;  // another machine is never "本机"
    by_id_[id] = name;
    labels_.push_back(name);
  }
}

// An id the payload does not list is shown as it stands. The reference may point into `row` or
// into this object, so both must outlive its use.
const std::string& DeviceNames::label(const core::Json& row) const {
  const auto d = row.find("device");
  if (d == row.end() || !d->is_string()) return local_;
  const auto it = by_id_.find(d->get_ref<const std::string&>());
  return it != by_id_.end() ? it->second : d->get_ref<const std::string&>();
}

bool DeviceNames::listed(const std::vector<std::string>& wanted, const core::Json& row) const {
  if (wanted.empty()) return true;
  const std::string& shown = label(row);
  const auto d = row.find("device");
  const std::string id = d != row.end() && d->is_string() ? d->get<std::string>() : std::string();
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    // A word for this machine is decided by the shown label alone, so it also matches rows that
    // name no device.
    if (names_local(w)) return shown == local_;
    // A name shared by two machines matches the rows of both.
    return lower(w) == lower(shown) || (!id.empty() && lower(w) == id);
  });
}

// Stops at the first unknown name and reports only that one. With a device "laptop" in the data,
// asking for "foo" in English gives "--device foo: unknown device; devices in the data: 本机,
// laptop".
std::string unknown_device(const core::Json& payload, const std::vector<std::string>& wanted, bool english) {
  const DeviceNames names(payload);
  std::vector<std::string> ids;
  if (const auto devices = payload.find("devices"); devices != payload.end() && devices->is_array()) {
    for (const core::Json& d : *devices) ids.push_back(lower(d.value("id", std::string())));
  }
  for (const std::string& w : wanted) {
    const std::string lw = lower(w);
    const bool known = names_local(w) || std::find(ids.begin(), ids.end(), lw) != ids.end() ||
                       std::any_of(names.labels().begin(), names.labels().end(),
                                   [&](const std::string& l) { return lower(l) == lw; });
    if (known) continue;
    std::string list;
    for (const std::string& l : names.labels()) list += (list.empty() ? "" : ", ") + l;
    return english ? "--device " + w + ": unknown device; devices in the data: " + list
                   : "--device " + w + "：未知的设备；数据中的设备：" + list;
  }
  return {};
}

}  // namespace vireon::report
