/*
 * Keeps one payload current in the background and answers requests from whatever is stored at that
 * moment. The constructor only loads the files; start() runs the loop, whose tick() compares the
 * clock with the stored state and starts due work through refresh() and start_version_check().
 * Builds and version checks run on detached threads made by spawn(), and do_build() and
 * do_version() put their results back under lock_. That mutex is not recursive, so it is released
 * before spawn(), the build function or a listener is called. Payloads are shared as pointers to
 * const, so a reader keeps its payload while a newer one replaces it.
 */
#include "refresher/refresher.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "collect/run/wsl.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "history/history.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/wsl.hpp"

namespace vireon::refresher {

using core::cst_iso;
using core::mono_seconds;
using core::parse_iso;
using core::wall_seconds;

namespace {

Json placeholder_version(bool checking) {
  Json v = Json::object();
  v["version"] = nullptr;
  v["latest"] = nullptr;
  v["has_update"] = false;
  v["checking"] = checking;
  return v;
}

// A failing listener is logged and never keeps the others or the build from going on.
void tell_listeners(const std::vector<std::function<void(const PayloadPtr&)>>& listeners,
                    const PayloadPtr& payload) {
  // Runs on the caller's copy of the list with lock_ released, so a listener may call back into
  // the refresher without a deadlock.
  for (const auto& listener : listeners) {
    try {
      listener(payload);
    } catch (const std::exception& e) {
      core::log::warning("预备摘要回复失败: {}", e.what());
    }
  }
}

Json text_or_null(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

}  // namespace

Refresher::Refresher(BuildFn build, VersionFn version_fn, Options options)
    : build_(std::move(build)), version_fn_(std::move(version_fn)), options_(std::move(options)) {
  // Must come before the next line: a `dir` given alone also serves settings.json, and once `dir`
  // had its default the two cases could not be told apart.
  if (!options_.settings_dir) options_.settings_dir = options_.dir ? options_.dir : default_settings_dir();
  if (!options_.dir) options_.dir = default_dir();
  if (!options_.reload_spacing) options_.reload_spacing = RELOAD_SPACING_SECONDS;
  StoredSnapshot snap = load_snapshot(options_.dir);
  data_ = std::move(snap.data);
  built_at_ = std::move(snap.built_at);
  // An unreadable stamp leaves the time at 0, which makes the stored payload look very old, so the
  // first pass rebuilds it when the interval is on.
  if (built_at_) ts_ = parse_iso(*built_at_).value_or(0);
  settings_ = load_settings(options_.settings_dir);
  collect::wsl::set_enabled(settings_.wsl_sources);
  history::set_enabled(settings_.keep_history);
}

// The lock is released before the join because the loop needs it to see stopping_ and return.
Refresher::~Refresher() {
  std::unique_lock lk(lock_);
  stopping_ = true;
  changed_.notify_all();
  changed_.wait(lk, [&] { return threads_ == 0; });
  lk.unlock();
  if (thread_.joinable()) thread_.join();
}

double Refresher::now() const {
  return options_.wall ? options_.wall() : wall_seconds();
}

// Call it without lock_ held, since it takes the lock itself. The thread is counted before it
// exists, so the destructor cannot find a count of zero while one is just starting; a failed start
// takes the count back and gives false, and the caller then has to clear its own busy flag.
bool Refresher::spawn(const char* name, std::function<void()> body) {
  {
    std::lock_guard lk(lock_);
    ++threads_;
  }
  try {
    std::thread([this, name, body = std::move(body)] {
      platform::set_thread_name(name);
      body();
      std::lock_guard lk(lock_);
      --threads_;
      // Notified with the lock still held: the destructor cannot get past its wait, and destroy
      // changed_, until this call has returned.
      changed_.notify_all();
    }).detach();
    return true;
  } catch (const std::exception& e) {
    core::log::error("无法启动线程 {}: {}", name, e.what());
    std::lock_guard lk(lock_);
    --threads_;
    changed_.notify_all();
    return false;
  }
}

void Refresher::start() {
  std::lock_guard lk(lock_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] {
    platform::set_thread_name("vr-refresher");
    loop();
  });
}

// The loop copies the list once at its start to hand out the loaded snapshot, so a listener added
// after that first hears of the next good build.
void Refresher::on_data(std::function<void(const PayloadPtr&)> listener) {
  std::lock_guard lk(lock_);
  listeners_.push_back(std::move(listener));
}

void Refresher::loop() {
  PayloadPtr stored;
  std::vector<std::function<void(const PayloadPtr&)>> listeners;
  {
    std::lock_guard lk(lock_);
    stored = data_;
    listeners = listeners_;
  }
  if (stored) tell_listeners(listeners, stored);
  for (;;) {
    {
      std::lock_guard lk(lock_);
      if (stopping_) return;
    }
    const double pause = tick();
    // A replaced wait is not woken by the destructor, whose join then lasts until that wait
    // returns.
    if (options_.wait) {
      options_.wait(pause);
    } else {
      std::unique_lock lk(lock_);
      // Finishing threads notify changed_ too; the predicate sends the loop back to sleep for the
      // rest of its pause unless it is stopping.
      changed_.wait_for(lk, std::chrono::duration<double>(pause), [&] { return stopping_; });
    }
  }
}

// Copies the state under the lock and decides without it, because refresh() and
// start_version_check() lock again. `t` is read once so that all comparisons in a pass use the
// same instant.
double Refresher::tick() {
  int minutes = 0;
  bool queued = false, has_build_time = false, version_due = false, reload_ready = false;
  double last_success = 0;
  std::optional<double> reload_wait, build_ended;
  const double t = now();
  {
    std::lock_guard lk(lock_);
    minutes = settings_.refresh_minutes;
    queued = dirty_;
    has_build_time = built_at_.has_value();
    last_success = ts_;
    build_ended = build_ended_;
    // version_at_ is stamped after a failed check as well, so a failure is also followed by the
    // full 30 * 60 = 1800 seconds before the loop tries again.
    version_due = version_fn_ && settings_.auto_update_check && !version_running_ &&
                  (!version_at_ || t - *version_at_ >= UPDATE_CHECK_MINUTES * 60.0);
    if (reload_due_) {
      reload_ready = t >= *reload_due_;
      reload_wait = std::max(0.0, *reload_due_ - t);
    }
  }
  const bool reload_waits = reload_wait.has_value() && !reload_ready;
  // A last success stamped ahead of the clock (the clock was set back) is stale, not fresh. A
  // queued request waits until the last build ended RELOAD_SPACING_SECONDS ago.
  const bool spaced = build_ended && t >= *build_ended && t - *build_ended < *options_.reload_spacing;
  // With minutes = 10 and a last success at 1000, data is due from 1600 on. A failed build leaves
  // ts_ alone, so an overdue build stays due and is tried again on a later pass. With minutes = 0
  // only a missing first build counts here.
  const bool data_due =
      !has_build_time ||
      (minutes > 0 && ((queued && !spaced) || last_success > t || t - last_success >= minutes * 60.0));
  // Needed when the interval is off: a merged reload must still run although data_due is false.
  // When data is due, the refresh(false) below starts the build and clears reload_due_ itself.
  if (reload_ready && !data_due) refresh(true);
  if (!data_due && !version_due)
    return reload_waits ? std::min(IDLE_WAIT_SECONDS, *reload_wait) : IDLE_WAIT_SECONDS;
  if (data_due) refresh(false);
  if (version_due) start_version_check();
  return ACTIVE_WAIT_SECONDS;
}

// The choice and busy_ = true happen under one lock, so two callers cannot both start a build. The
// built_at in the reply is that of the payload already stored, not of the build just started.
Json Refresher::refresh(bool force) {
  Json reply = Json::object();
  reply["ok"] = true;
  bool start_build = false;
  const double t = now();
  {
    std::lock_guard lk(lock_);
    // Within the spacing after a build (and not when the clock went back past its end) a reload
    // waits for the span to pass; reloads arriving meanwhile join it.
    const bool spaced = force && build_ended_ && t >= *build_ended_ &&
                        t - *build_ended_ < *options_.reload_spacing && !(reload_due_ && t >= *reload_due_);
    if (busy_ || spaced) {
      dirty_ = true;
      // Only the first waiting reload sets the time, so later ones cannot push it back. With a
      // spacing of 5 and a build ended at 100, reloads at 102 and 104 both wait for 105.
      if (spaced && !reload_due_) reload_due_ = *build_ended_ + *options_.reload_spacing;
      reply["started"] = false;
      reply["queued"] = true;
    } else {
      reload_due_.reset();
      dirty_ = false;
      busy_ = true;
      start_build = true;
      reply["started"] = true;
      reply["queued"] = false;
    }
    reply["built_at"] = text_or_null(built_at_);
  }
  // Without this reset a failed thread start would leave busy_ set, and every later request would
  // be queued behind a build that does not exist.
  if (start_build && !spawn("vr-build", [this] { do_build(); })) {
    std::lock_guard lk(lock_);
    busy_ = false;
    error_ = "无法启动构建线程";
    reply["started"] = false;
  }
  return reply;
}

void Refresher::do_build() {
  const double started = mono_seconds();
  PayloadPtr result;
  std::optional<std::string> failure;
  try {
    Json built = build_([this](Json p) { publish_partial(std::move(p)); });
    // Thrown inside the try so that a result of the wrong type takes the same path as a failed
    // build.
    if (!built.is_object()) throw std::runtime_error("构建结果不是 JSON 对象");
    result = std::make_shared<const Json>(std::move(built));
  } catch (const std::exception& e) {
    failure = core::cut_chars(e.what(), MAX_BUILD_ERROR_CHARS);
  } catch (...) {
    failure = std::string("unknown failure");
  }
  std::string stamp;
  std::vector<std::function<void(const PayloadPtr&)>> listeners;
  {
    // Payload, time and duration change under one lock, so a reader never pairs a new payload with
    // an old time. A failure sets only the error and the old payload goes on being served.
    std::lock_guard lk(lock_);
    listeners = listeners_;
    partial_.reset();
    if (result) {
      const double t = now();
      data_ = result;
      build_seconds_ = mono_seconds() - started;
      built_at_ = cst_iso(t);
      stamp = *built_at_;
      ts_ = t;
      error_.reset();
    } else {
      error_ = failure;
    }
    busy_ = false;
    // Requests that came in during the build count as answered by it.
    dirty_ = false;
    // Set after a failure too, so reloads are spaced out even when builds keep failing.
    build_ended_ = now();
  }
  if (result) {
    tell_listeners(listeners, result);
    save_snapshot(*result, stamp, options_.dir);
    core::log::info("看板数据构建完成，用时 {:.1f} 秒", mono_seconds() - started);
    // A failed source is in the payload's scan_errors; the log keeps it for later as well.
    if (const auto errs = result->find("scan_errors"); errs != result->end() && errs->is_array()) {
      for (const Json& e : *errs) {
        if (!e.is_object()) continue;
        core::log::warning("数据源扫描失败 {}: {}", e.value("agent", std::string()),
                           e.value("error", std::string()));
      }
    }
  } else {
    core::log::error("构建失败: {}", *failure);
  }
  // A build allocates and frees hundreds of megabytes; what is free goes back to the system, so
  // the resident size between builds is that of the kept payload.
  platform::return_free_memory();
}

void Refresher::publish_partial(Json payload) {
  if (!payload.is_object()) return;
  auto p = std::make_shared<const Json>(std::move(payload));
  std::lock_guard lk(lock_);
  // A partial summary matters only before the first good payload; afterwards the complete older
  // one is preferred.
  if (!data_) partial_ = std::move(p);
}

Snapshot Refresher::snapshot_queueing_first_build() {
  std::lock_guard lk(lock_);
  if (data_) return Snapshot{data_, built_at_, error_, busy_};
  if (partial_) return Snapshot{partial_, std::nullopt, error_, true};
  dirty_ = true;
  Json placeholder = Json::object();
  placeholder["building"] = true;
  placeholder["refresh_minutes"] = settings_.refresh_minutes;
  // Reports busy even when the build is only queued, so the page shows it as under way.
  return Snapshot{std::make_shared<const Json>(std::move(placeholder)), std::nullopt, error_, true};
}

Snapshot Refresher::last_build() {
  std::lock_guard lk(lock_);
  return Snapshot{data_, built_at_, error_, busy_, build_seconds_};
}

Settings Refresher::change_settings(const SettingsChange& change) {
  Settings copy;
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(lock_);
    // Applied to the current settings under the lock, so two changes to different members made at
    // once are both kept.
    settings_ = apply_change(settings_, change);
    collect::wsl::set_enabled(settings_.wsl_sources);
    history::set_enabled(settings_.keep_history);
    dirty_ = true;
    copy = settings_;
    seq = ++settings_seq_;
  }
  // Writers of settings.json take turns, and one whose change was overtaken by a later one writes
  // nothing: the file ends with the settings in force, never with an older change.
  std::lock_guard file_lk(settings_file_lock_);
  // If changes 1 and 2 race and 2 writes first, settings_written_ is 2 and writer 1 skips. If 1
  // gets here first, it already writes the settings of 2, and writer 2 skips. The file lock is
  // taken before lock_, never while holding it.
  if (seq > settings_written_) {
    Settings newest;
    {
      std::lock_guard lk(lock_);
      newest = settings_;
      seq = settings_seq_;
    }
    save_settings(newest, options_.settings_dir);
    settings_written_ = seq;
  }
  return copy;
}

Settings Refresher::settings() {
  std::lock_guard lk(lock_);
  return settings_;
}

Json Refresher::version_starting_check() {
  {
    std::lock_guard lk(lock_);
    if (version_) return *version_;
    if (!settings_.auto_update_check && !version_running_) {
      Json v = placeholder_version(false);
      v["auto_check"] = false;
      return v;
    }
  }
  // Also reached while a check runs; no second one starts then, and the caller gets the
  // placeholder.
  return version_check_now();
}

Json Refresher::version_check_now() {
  bool start = false;
  {
    std::lock_guard lk(lock_);
    start = version_fn_ && !version_running_;
    if (start) {
      version_running_ = true;
      version_.reset();  // asked for afresh: the old answer no longer stands for the new one
    }
  }
  if (start && !spawn("vr-version", [this] { do_version(); })) {
    std::lock_guard lk(lock_);
    version_running_ = false;
  }
  return placeholder_version(static_cast<bool>(version_fn_));
}

// Unlike version_check_now(), this leaves the old answer readable until the new one replaces it.
void Refresher::start_version_check() {
  if (!version_fn_) return;
  {
    std::lock_guard lk(lock_);
    if (version_running_) return;
    version_running_ = true;
  }
  if (!spawn("vr-version", [this] { do_version(); })) {
    std::lock_guard lk(lock_);
    version_running_ = false;
  }
}

void Refresher::do_version() {
  if (!version_fn_) return;
  {
    std::lock_guard lk(lock_);
    version_running_ = true;  // also when the loop runs the check itself
  }
  Json result;
  try {
    result = version_fn_();
  } catch (const std::exception& e) {
    result = Json::object();
    result["error"] = core::cut_chars(e.what(), MAX_VERSION_ERROR_CHARS);
  } catch (...) {
    result = Json::object();
    result["error"] = "unknown failure";
  }
  const double t = now();
  std::lock_guard lk(lock_);
  // A failed check is stored like an answer, so callers see its error until the next check.
  version_ = std::move(result);
  version_at_ = t;
  version_running_ = false;
}

Json Refresher::status() {
  // Read outside the lock: it asks the registry (Windows).
  const bool has_wsl = platform::wsl_supported() && collect::wsl::available();
  std::lock_guard lk(lock_);
  Json s = Json::object();
  s["built_at"] = text_or_null(built_at_);
  s["busy"] = busy_;
  s["queued"] = dirty_;
  s["error"] = text_or_null(error_);
  s["settings"] = settings_json(settings_);
  s["has_data"] = static_cast<bool>(data_);
  // Only where a WSL distribution is registered: the page then offers the setting.
  if (has_wsl) s["has_wsl"] = true;
  return s;
}

}  // namespace vireon::refresher
