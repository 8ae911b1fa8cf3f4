/*
 * Joins this machine's usage records with those of the sync folder's other machines, and later
 * sums the finished matrix per machine. The function made by settings_device_sync runs the
 * exchange; merge_devices takes its result, appends the peers' records and fixes the device
 * numbering, with this machine at 0. devices_json needs that same table after the aggregation, to
 * lead the rows' device ids back to positions.
 */
#include "refresher/devices.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/paths.hpp"
#include "refresher/store.hpp"
#include "sync/identity.hpp"

namespace vireon::refresher {

using core::Json;

DeviceTable merge_devices(std::vector<core::R>& records, DeviceSync& sync) {
  DeviceTable t;
  t.ids.push_back(sync.local_id);
  t.names.push_back(sync.local_name);
  t.written.push_back(sync.local_written);
  std::size_t extra = 0;
  for (const sync::Peer& p : sync.peers) extra += p.records.size();
  // `of` has to match `records` index for index: three local records and two peers with 2 and 1
  // records end as 0,0,0,1,1,2.
  t.of.assign(records.size(), 0);
  t.of.reserve(records.size() + extra);
  records.reserve(records.size() + extra);
  for (sync::Peer& p : sync.peers) {
    const auto d = static_cast<std::uint32_t>(t.ids.size());
    t.ids.push_back(p.id);
    t.names.push_back(p.name);
    t.written.emplace_back(p.written_at);
    records.insert(records.end(), std::make_move_iterator(p.records.begin()),
                   std::make_move_iterator(p.records.end()));
    t.of.resize(records.size(), d);
    // The records have been moved out, so `sync` keeps its peers but none of their records;
    // merging it again would add devices without usage.
    p.records.clear();
    p.records.shrink_to_fit();
  }
  return t;
}

void add_device_notes(const DeviceSync& sync, std::map<std::string, std::string>& notes,
                      std::map<std::string, std::string>& names) {
  for (const auto& [file, note] : sync.notes) {
    // The prefix keeps file names apart from the source ids in the same maps: "a.json" is filed
    // under "sync:a.json".
    const std::string key = file.empty() ? "sync" : "sync:" + file;
    notes[key] = note;
    names[key] = file.empty() ? "同步文件夹" : "同步文件夹中的 " + file;
  }
}

Json devices_json(const Json& matrix, const DeviceTable& table) {
  struct Sum {
    std::int64_t tokens = 0, requests = 0;
    double cost = 0;
  };
  std::unordered_map<std::string, std::size_t> at;
  // emplace keeps the first position of a repeated id, so rows with this machine's id count at 0
  // even when a peer carries it too.
  for (std::size_t i = 0; i < table.ids.size(); ++i) at.emplace(table.ids[i], i);
  std::vector<Sum> sums(table.ids.size());
  if (matrix.is_array()) {
    for (const Json& row : matrix) {
      // A row without a device is this machine's (a build without a sync folder).
      std::size_t pos = 0;
      if (const auto d = row.find("device"); d != row.end() && d->is_string()) {
        const auto it = at.find(d->get_ref<const std::string&>());
        // Usage of a device outside the table is dropped, not credited to this machine.
        if (it == at.end()) continue;
        pos = it->second;
      }
      Sum& s = sums[pos];
      s.tokens = core::add_sat(s.tokens, row.value("tokens", std::int64_t{0}));
      s.requests = core::add_sat(s.requests, row.value("requests", std::int64_t{0}));
      s.cost += row.value("cost", 0.0);
    }
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < table.ids.size(); ++i) {
    Json d = Json::object();
    d["id"] = table.ids[i];
    d["name"] = table.names[i];
    d["local"] = i == 0;
    d["tokens"] = sums[i].tokens;
    d["cost"] = sums[i].cost;
    d["requests"] = sums[i].requests;
    d["last_written"] = table.written[i] ? Json(*table.written[i]) : Json(nullptr);
    out.push_back(std::move(d));
  }
  return out;
}

DeviceSyncFn settings_device_sync() {
  struct Shared {
    std::mutex mu;
    sync::Exchanger exchanger;
  };
  // std::function needs a copyable callable and a mutex is not one; through the shared pointer,
  // copies of the function use the same lock and exchanger.
  auto shared = std::make_shared<Shared>();
  return [shared](const std::vector<core::R>& local, double now) {
    const Settings settings = load_settings(default_settings_dir());
    DeviceSync out;
    out.local_id = sync::device_id(core::state_dir());
    out.local_name = sync::device_name(settings.device_name);
    out.enabled = !settings.sync_folder.empty();
    // Without a folder the id and name are still filled in, since merge_devices makes the first
    // device from them.
    if (!out.enabled) return out;
    std::lock_guard lk(shared->mu);
    sync::ExchangeResult r =
        shared->exchanger.run(core::u8path(settings.sync_folder), out.local_id, out.local_name, local, now);
    out.local_written = std::move(r.written_at);
    out.peers = std::move(r.peers);
    out.notes = std::move(r.notes);
    return out;
  };
}

}  // namespace vireon::refresher
