#pragma once
// The background refresher: keeps the last good summary payload, rebuilds it on its interval on
// one build thread at a time, merges requests that arrive during a build into that build, keeps
// the settings and the last build on disk, and caches the result of the version check.
#include <condition_variable>
#include <cstdint>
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
// A reload asked for within this many seconds after a build ended waits until they have passed,
// merged with every other reload in between: a flood of reloads costs at most one build per span.
constexpr double RELOAD_SPACING_SECONDS = 5.0;

// What `/api/summary` answers from: the good data, else the partial summary, else a placeholder.
struct Snapshot {
  PayloadPtr payload;
  std::optional<std::string> built_at;
  std::optional<std::string> error;
  bool busy = false;
  // How long the build of `payload` took; unknown for a payload read from last-build.json.
  std::optional<double> build_seconds;
};

class Refresher {
 public:
  using PublishFn = std::function<void(Json payload)>;
  using BuildFn = std::function<Json(const PublishFn& publish)>;
  using VersionFn = std::function<Json()>;

  // The clock, the loop's pauses, the reload spacing and the file folders can be replaced (tests run
  // the state table in milliseconds this way). Missing members take the real clock, a sleep that ends
  // early when the refresher is destroyed, and the state folder for last-build.json and the config
  // folder for settings.json; a `dir` given alone holds both files.
  struct Options {
    std::function<double()> wall;
    std::function<void(double seconds)> wait;
    DirFn dir;
    DirFn settings_dir;
    std::optional<double> reload_spacing;  // RELOAD_SPACING_SECONDS when missing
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
  // The last good build as it stands, queueing nothing: no payload before the first one.
  Snapshot last_build();
  void publish_partial(Json payload);
  // Starts a build, or marks it queued when one runs: {ok, started, queued, built_at}. A forced
  // refresh (the reload route, the tray) within RELOAD_SPACING_SECONDS of the end of the last build
  // is queued too, and the loop starts it once that span has passed.
  Json refresh(bool force);
  // Applies `change` to the settings, queues a build and writes settings.json (a failed write
  // keeps the new settings in memory); gives the new settings.
  Settings change_settings(const SettingsChange& change);
  // The cached version information; when there is none, starts a check in the background (only
  // while the setting auto_update_check is on, and unless one runs already: at most one at a time)
  // and gives a placeholder, with "auto_check": false when no check was started.
  Json version_starting_check();
  // Starts a check now, whatever the setting, unless one runs; gives the placeholder.
  Json version_check_now();
  // {built_at, busy, queued, error, settings, has_data}.
  Json status();
  // The settings in force.
  Settings settings();

  // One pass of the loop: starts what is due (a build first, then a version check, each on its own
  // thread, so a slow check never delays a build) and gives the pause before the next pass.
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
  void start_version_check();
  bool spawn(const char* name, std::function<void()> body);
  double now() const;

  BuildFn build_;
  VersionFn version_fn_;
  Options options_;

  std::mutex lock_;
  std::condition_variable changed_;
  PayloadPtr data_;
  std::optional<std::string> built_at_;
  std::optional<double> build_seconds_;
  PayloadPtr partial_;
  std::optional<std::string> error_;
  bool busy_ = false;
  bool dirty_ = false;
  std::optional<Json> version_;
  std::optional<double> version_at_;
  bool version_running_ = false;
  std::optional<double> build_ended_;   // wall time the last build ended
  std::optional<double> reload_due_;    // a merged reload starts once this time is reached
  std::mutex settings_file_lock_;       // settings.json is written under it, newest change only
  std::uint64_t settings_seq_ = 0;      // changes accepted (under lock_)
  std::uint64_t settings_written_ = 0;  // the change on disk (under settings_file_lock_)
  double ts_ = 0;
  Settings settings_;
  std::vector<std::function<void(const PayloadPtr&)>> listeners_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  int threads_ = 0;  // build and version threads still running
};

}  // namespace vireon::refresher
