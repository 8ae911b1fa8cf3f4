#pragma once
// The device dimension of the build: this machine's records beside the other machines' from the
// sync folder, each record with the device it came from, and the payload's `devices` list.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "sync/exchange.hpp"

namespace vireon::refresher {

// What one build's exchange gave: this machine and the others.
struct DeviceSync {
  std::string local_id;  // empty: the machine has no id (then it writes nothing)
  std::string local_name;
  std::optional<std::string> local_written;  // when its device file was last written
  bool enabled = false;                      // a sync folder is set
  std::vector<sync::Peer> peers;
  std::map<std::string, std::string> notes;  // file name ("" the folder) -> note
};

// Runs the exchange for the build's own records at `now` (wall-clock seconds).
using DeviceSyncFn = std::function<DeviceSync(const std::vector<core::R>& local, double now)>;

// Every device of a build, this machine first; `of[i]` is the device of the build's record i.
struct DeviceTable {
  std::vector<std::string> ids;
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> written;
  std::vector<std::uint32_t> of;
};

// Appends the other machines' records to `records` (this machine's) and says whose each is.
DeviceTable merge_devices(std::vector<core::R>& records, DeviceSync& sync);

// The notes of the exchange as skip notes, `sync` for the folder and `sync:<file>` for a file,
// with the names the coverage list shows for them.
void add_device_notes(const DeviceSync& sync, std::map<std::string, std::string>& notes,
                      std::map<std::string, std::string>& names);

// The payload's `devices`: per device, this machine first, {"id","name","local","tokens","cost",
// "requests","last_written"}, summed from the matrix rows' `device`.
core::Json devices_json(const core::Json& matrix, const DeviceTable& table);

// The real exchange: the sync folder and device name of settings.json, the id in the state
// folder; one exchanger per process, so unchanged records are not written again.
DeviceSyncFn settings_device_sync();

}  // namespace vireon::refresher
