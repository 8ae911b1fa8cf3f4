#pragma once
// The background refresher: keeps the last good summary payload, rebuilds it on its interval on
// one build thread at a time, merges requests that arrive during a build into that build, keeps
// the settings and the last build on disk, and caches the result of the version check.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

#include "refresher/store.hpp"

namespace vireon::refresher {

using core::Json;
using PayloadPtr = std::shared_ptr<const Json>;

constexpr int UPDATE_CHECK_MINUTES = 30;
constexpr double IDLE_WAIT_SECONDS = 5.0;
constexpr double ACTIVE_WAIT_SECONDS = 2.0;
constexpr std::size_t MAX_BUILD_ERROR_CHARS = 200;
constexpr std::size_t MAX_VERSION_ERROR_CHARS = 120;

// What `/api/summary` answers from: the good data, else the partial summary, else a placeholder.
struct Snapshot {
  PayloadPtr payload;
  std::optional<std::string> built_at;
  std::optional<std::string> error;
  bool busy = false;
};

class Refresher {
 public:
  using PublishFn = std::function<void(Json payload)>;
  using BuildFn = std::function<Json(const PublishFn& publish)>;
  using VersionFn = std::function<Json()>;

  // The clock, the loop's pauses and the file folder can be replaced (tests run the state table in
  // milliseconds this way). Missing members take the real clock, a sleep that ends early when the
  // refresher is destroyed, and the application data folder.
  struct Options {
    std::function<double()> wall;
    std::function<void(double seconds)> wait;
    DirFn dir;
  };

  // Loads last-build.json and settings.json; does not start anything.
  explicit Refresher(BuildFn build, VersionFn version_fn = nullptr, Options options = {});
  // Stops the loop and waits for running build and version threads (the program itself never
  // destroys its refresher).
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Starts the loop thread "vr-refresher" unless it already runs.
  void start();

  // What a summary reply shows now. Nothing to show (no good data, no partial summary) gives the
  // placeholder and queues a build.
  Snapshot snapshot_queueing_first_build();
  void publish_partial(Json payload);
  // Starts a build, or marks it queued when one runs: {ok, started, queued, built_at}.
  Json refresh(bool force);
  // Applies `change` to the settings, queues a build and writes settings.json (a failed write
  // keeps the new settings in memory); gives the new settings.
  Settings change_settings(const SettingsChange& change);
  // The cached version information; when there is none, starts a check in the background (only
  // while the setting auto_update_check is on) and gives a placeholder, with "auto_check": false
  // when no check was started.
  Json version_starting_check();
  // Starts a check now, whatever the setting, unless one runs; gives the placeholder.
  Json version_check_now();
  // {built_at, busy, queued, error, settings, has_data}.
  Json status();

  // One pass of the loop: runs what is due and gives the pause before the next pass.
  double tick();

  // Called with every newly stored payload (after a good build, and for the snapshot when the
  // loop starts), on the refresher's own threads and outside its lock, so that the replies'
  // serialised forms can be made before a request asks. Each call adds a listener; all are called,
  // in the order they were added.
  void on_data(std::function<void(const PayloadPtr&)> listener);

 private:
  void loop();
  void do_build();
  void do_version();
  bool spawn(const char* name, std::function<void()> body);
  double now() const;

  BuildFn build_;
  VersionFn version_fn_;
  Options options_;

  std::mutex lock_;
  std::condition_variable changed_;
  PayloadPtr data_;
  std::optional<std::string> built_at_;
  PayloadPtr partial_;
  std::optional<std::string> error_;
  bool busy_ = false;
  bool dirty_ = false;
  std::optional<Json> version_;
  std::optional<double> version_at_;
  bool version_running_ = false;
  double ts_ = 0;
  Settings settings_;
  std::vector<std::function<void(const PayloadPtr&)>> listeners_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  int threads_ = 0;  // build and version threads still running
};

}  // namespace vireon::refresher
