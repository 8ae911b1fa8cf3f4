/*
 * Takes the program from launch to exit: log, single-instance check, clean-up, port choice,
 * service thread, then the window or headless serving. The service runs on a detached thread and
 * talks to the main thread through two shared objects, one holding failure traces and one a mark
 * that the start was decided. wait_ready listens to both and then probes the page over HTTP. The
 * order in run matters: files are moved and cleaned only after the instance check, and stop
 * signals are blocked before the service thread exists. Housekeeping failures are swallowed so
 * that they do not stop the start.
 */
#include "main/startup.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "collect/db/db_copy.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "main/desktop.hpp"
#include "main/extensions.hpp"
#include "platform/descriptors.hpp"
#include "platform/memory.hpp"
#include "platform/message_box.hpp"
#include "platform/net.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "server/service.hpp"
#include "update/download.hpp"

namespace vireon::shell {
namespace fs = std::filesystem;
namespace {

constexpr double PROBE_TIMEOUT_SECONDS = 0.8;
constexpr auto PROBE_PAUSE = std::chrono::milliseconds(250);
constexpr int STATUS_SERVER_ERROR = 500;
constexpr int MAX_PORT = 65535;

std::string type_name(const std::type_info& t) {
  std::string text = platform::type_name(t);
  // A failure rethrown with context carries a library wrapper type; the trace names what was thrown.
  constexpr std::string_view WRAPPER = "std::_Nested_exception<";
  // Turns "std::_Nested_exception<std::runtime_error>" into "std::runtime_error" by cutting the
  // prefix and the closing bracket. Names in another form pass unchanged.
  if (text.rfind(WRAPPER, 0) == 0 && text.back() == '>')
    text = text.substr(WRAPPER.size(), text.size() - WRAPPER.size() - 1);
  return text;
}

// Appends one line for each exception in a nested chain, outermost first: a nested cause is
// rethrown, caught and handed to the next call. `ep` must not be null, which failure_trace checks.
// Something that is not a std::exception ends the chain with a fixed text.
void trace_into(std::string& out, std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    if (!out.empty()) out += '\n';
    out += type_name(typeid(e)) + ": " + e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      trace_into(out, std::current_exception());
    }
  } catch (...) {
    if (!out.empty()) out += '\n';
    out += "unknown failure";
  }
}

// Serves until a stop signal arrives; they are blocked in every thread, so the main thread takes them here.
int serve_headless(int port) {
  const std::string address = fmt::format("http://127.0.0.1:{}/", port);
  core::log::info("无图形界面，以无窗口模式提供服务：{}", address);
  // Flushed at once because the next step blocks, and a piped stdout would otherwise hold the
  // address back.
  std::fputs((address + "\n").c_str(), stdout);
  std::fflush(stdout);
  const int sig = platform::wait_stop_signal();
  core::log::info("收到信号 {}，进程退出", sig);
  return 0;
}

}  // namespace

void ServeErrors::append(std::string_view trace) {
  // Cut before taking the lock, so the lock covers only the push. The end of a long trace is what
  // is kept.
  std::string kept = core::last_chars(trace, SERVE_ERROR_CHARS);
  std::lock_guard lock(mu_);
  texts_.push_back(std::move(kept));
}

bool ServeErrors::empty() const {
  std::lock_guard lock(mu_);
  return texts_.empty();
}

// Returns a copy, which stays valid after the lock is released while the service thread may append
// more.
std::optional<std::string> ServeErrors::last() const {
  std::lock_guard lock(mu_);
  if (texts_.empty()) return std::nullopt;
  return texts_.back();
}

// One object for the process, made on first use; the service thread may still refer to it after
// run has moved on.
ServeErrors& serve_errors() {
  static ServeErrors errors;
  return errors;
}

// The flag changes under the mutex, so a waiter that has just found it false cannot miss the
// wake-up. It is never reset, so later waits return at once.
void ServeStart::mark() {
  {
    std::lock_guard lock(mu_);
    marked_ = true;
  }
  cv_.notify_all();
}

// The predicate covers a mark made before the wait began as well as spurious wake-ups. False means
// the deadline passed unmarked.
bool ServeStart::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return marked_; });
}

ServeStart& serve_start() {
  static ServeStart start;
  return start;
}

void setup_log() {
  try {
    const fs::path file = core::state_dir() / "app.log";
    if (!core::log::to_file(file)) {
      core::log::to_stderr();
      core::log::warning("无法写入日志文件 {}（不是本用户的普通文件，或无法创建），日志改写到标准错误",
                         core::path_text(file));
    }
  } catch (...) {
    core::log::to_stderr();
  }
  // Logged last, when the log has a destination, be it the file or standard error.
  for (const std::string& note : core::take_folder_notes()) core::log::warning("{}", note);
}

bool is_selfcheck(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--selfcheck") return true;
  }
  return false;
}

// Records the time of this start in the state folder. A failure is ignored, since the program can
// run without the stamp.
void touch_boot_stamp() {
  try {
    const fs::path dir = core::state_dir();
    const double now = core::wall_seconds();
    // write_atomic removes its temporary file on every failure.
    (void)core::write_atomic(dir / "boot.stamp", fmt::format("{:.6f}", now), "boot-", ".tmp");
  } catch (...) {
  }
}

void carry_over_legacy() {
  try {
    const auto old = core::legacy_dir_from_env(core::env("LOCALAPPDATA"), core::home_dir());
    if (!old) return;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link in the old folder's place is left
    // alone. A missing folder ends here too.
    if (!fs::is_directory(fs::symlink_status(*old, ec))) return;
    const core::CarryOver done =
        core::carry_over(*old, core::config_dir(), core::state_dir(), core::cache_dir());
    for (const std::string& moved : done.moved) core::log::info("已从旧文件夹迁移：{}", moved);
    for (const std::string& problem : done.problems)
      core::log::warning("旧文件夹中的文件未能迁移：{}", problem);
    if (done.removed_old) core::log::info("旧文件夹 {} 已清空并删除", core::path_text(*old));
  } catch (...) {
  }
}

std::size_t remove_leftovers() {
  struct Owned {
    fs::path dir;
    std::string_view prefix, suffix;
    bool folders = false;
  };
  // Declared outside the try, so that a failure halfway still reports what was removed until then.
  std::size_t removed = 0;
  try {
    const fs::path config = core::config_dir();
    const fs::path state = core::state_dir();
    const fs::path cache = core::cache_dir();
    const fs::path temp = core::temp_dir();
    std::vector<Owned> owned = {
        {config, "st-", ""},         // settings.json being written
        {state, "snap-", ".tmp"},    // last-build.json being written
        {state, "boot-", ".tmp"},    // boot.stamp being written
        {cache, "sc-", ".tmp"},      // scan-cache.json being written
        {config, "carry-", ".tmp"},  // files being copied from the old folder
        {state, "carry-", ".tmp"},
        {cache, "carry-", ".tmp"},
        {temp, collect::TEMP_PREFIX, "", true},       // private database copies
        {temp, core::PRIVATE_TEMP_PREFIX, "", true},  // private folders of a run (tray icon, fallbacks)
        {temp, update::STAGING_PREFIX, "", true},     // staged updates, with their script and its log
    };
    if (const auto run = core::runtime_dir()) owned.push_back({*run, "tray-", ".tmp"});  // the tray icon
    for (const auto& o : owned) {
      removed += core::remove_leftovers(o.dir, o.prefix, o.suffix);
      // Older versions named these without their owner: only those of a day ago or more go, so
      // that an older version still running keeps what it is writing.
      removed += core::remove_stale_unowned(o.dir, o.prefix, o.suffix, o.folders, UNOWNED_LEFTOVER_AGE);
    }
  } catch (...) {
  }
  return removed;
}

// Returns the first port of the range that can be bound. When none can, it returns `first` anyway;
// binding in serve then fails and produces the error the user is shown. serve binds again later,
// so a port taken in between ends the same way.
int find_port(int first) {
  if (auto base = core::test_hook("VIREON_PORT_BASE")) {
    // The limit keeps the whole range valid: with a range of 10 ports, the highest base accepted
    // would be 65526, whose last port is 65535.
    if (auto n = core::parse_whole(*base); n && *n > 0 && *n <= MAX_PORT - PORT_COUNT + 1)
      first = static_cast<int>(*n);
  }
  for (int port = first; port < first + PORT_COUNT; ++port) {
    if (platform::port_binds(port)) return port;
  }
  return first;
}

std::string guard_loopback_url(const std::string& url) {
  const auto colon = url.find(':');
  const std::string scheme =
      core::lower_ascii(colon == std::string::npos ? std::string() : url.substr(0, colon));
  const std::string host = core::url_host_name(url);
  if (scheme != "http" || host != "127.0.0.1") throw std::runtime_error("拒绝访问非回环地址: " + url);
  const platform::LoopbackCheck check = platform::check_resolves_to_loopback(host);
  if (!check.error.empty()) throw std::runtime_error("无法解析主机: " + host + ": " + check.error);
  if (check.non_loopback) throw std::runtime_error("拒绝解析到非回环地址的主机: " + *check.non_loopback);
  return url;
}

// True once the service answers; false on a recorded failure, an ended thread or the deadline. The
// deadline is checked between probes, so the last probe may run somewhat past it.
bool wait_ready(int port, double timeout_seconds, const std::function<bool()>& thread_ended,
                const ServeErrors& errors, const ServeStart* start) {
  const std::string url = guard_loopback_url(fmt::format("http://127.0.0.1:{}/", port));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  // The client wants scheme, host and port without a path, so the trailing slash is dropped.
  httplib::Client client(url.substr(0, url.size() - 1));
  const auto probe = std::chrono::duration<double>(PROBE_TIMEOUT_SECONDS);
  client.set_connection_timeout(probe);
  client.set_read_timeout(probe);
  client.set_write_timeout(probe);
  client.set_keep_alive(false);
  // Sleeps until the port is bound or the start has failed, which saves probing while the service
  // still loads. The result can be ignored: after a timeout the loop below does not run, and after
  // a failure its error check returns. The cast is needed because adding a double duration gave
  // the deadline another type.
  if (start != nullptr)
    (void)start->wait_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
  while (std::chrono::steady_clock::now() < deadline) {
    if (thread_ended()) return false;
    if (!errors.empty()) return false;
    // A status below 500, even 404, shows that the server is answering. Without a response `res`
    // is empty and the loop tries again.
    if (auto res = client.Get("/"); res && res->status < STATUS_SERVER_ERROR) return true;
    std::this_thread::sleep_for(PROBE_PAUSE);
  }
  return false;
}

std::string failure_trace(std::exception_ptr ep) {
  std::string out;
  if (ep) trace_into(out, ep);
  return out;
}

// Body of the service thread; returns when the server stops or a step fails. No exception leaves
// it, since one escaping a thread would end the process.
void serve(int port, ServeErrors& errors, ServeStart& start) {
  try {
    httplib::Server srv;
    const server::ServiceConfig cfg = server::load_config_from_env();
    server::load_service(srv, cfg, install_service_extensions);
    core::log::info("服务线程启动 port={}", port);
    if (server::bind_loopback(srv, port) < 0) {
      throw std::runtime_error(fmt::format("无法在 127.0.0.1:{} 上监听（端口已被占用或无权使用）", port));
    }
    // Marked before listen_after_bind, because that call blocks for as long as the server runs.
    start.mark();
    srv.listen_after_bind();
  } catch (...) {
    const std::string trace = failure_trace(std::current_exception());
    core::log::error("服务线程异常退出:\n{}", trace);
    // Stored before the mark below, so that a waiter woken by the mark finds the trace. Marking on
    // failure as well spares wait_ready the rest of its timeout.
    errors.append(trace);
    start.mark();
  }
}

int run(int argc, const char* const* argv) {
  platform::limit_allocator_heaps(ALLOCATOR_HEAPS);
  // A scan reads many files at once beside the service's connections: the whole allowance is
  // taken, so a low default limit does not turn into files that could not be opened.
  platform::raise_descriptor_limit();
  setup_log();
  // min(argc, 1) skips the program name but gives an empty list when argc is 0. This and the
  // self-check come before the instance check, so both also work beside a running instance.
  if (core::asks_version(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
    std::fputs(core::version_line("vireon").c_str(), stdout);
    return 0;
  }
  if (is_selfcheck(argc, argv)) {
    core::log::info("自检通过：程序加载与运行时正常");
    return 0;
  }
  touch_boot_stamp();
  core::log::info("=== 启动 exe={} frozen={} ===", core::exe_path().string(),
                  core::frozen() ? "True" : "False");

  // The runtime folder lasts as long as the login session; without one the state folder is the
  // private place every start of this account finds.
  const auto run_dir = core::runtime_dir();
  const fs::path lock_dir = run_dir ? *run_dir : core::state_dir();
  for (const std::string& note : core::take_folder_notes()) core::log::warning("{}", note);
  // Only already_exists ends this start; with another result the program goes on. Exit code 0
  // follows even if the other window could not be raised.
  if (platform::acquire_single_instance(INSTANCE_NAME, lock_dir) ==
      platform::InstanceResult::already_exists) {
    core::log::info("检测到已有实例在运行 → 唤起其窗口后本进程退出");
    try {
      activate_existing();
    } catch (...) {
      core::log::warning("二次启动唤起窗口失败（不影响已在运行的实例）:\n{}",
                         failure_trace(std::current_exception()));
    }
    return 0;
  }

  // Comes after the instance check, so a second launch does not move files under a running
  // instance, and before the service loads its settings and caches.
  carry_over_legacy();
  if (const std::size_t n = remove_leftovers(); n > 0)
    core::log::info("清理了 {} 个中断进程遗留的临时文件", n);
  for (const std::string& note : core::take_folder_notes()) core::log::warning("{}", note);

  const int port = find_port(FIRST_PORT);
  core::log::info("选定端口 {}", port);

  // Threads started from here on inherit the blocked stop signals; the main thread takes them.
  platform::block_stop_signals();
  // Shared ownership, because the detached thread may still set the flag after run has returned.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([port, ended] {
    serve(port);
    ended->store(true);
  }).detach();

  const bool ready = wait_ready(
      port, READY_TIMEOUT_SECONDS, [ended] { return ended->load(); }, serve_errors(), &serve_start());
  core::log::info("服务就绪={}", ready ? "True" : "False");
  if (!ready) {
    // A recorded failure ends the program with a message. Without one the service may just be
    // slow, so the window is opened anyway.
    if (auto failure = serve_errors().last()) {
      core::log::error("服务启动失败：\n{}", *failure);
      platform::message_box(SERVE_FAILED_TEXT, WINDOW_TITLE);
      return 1;
    }
    core::log::warning("服务在 20 秒内未就绪，仍尝试开窗口（页面可能暂时连不上）");
  }

  if (platform::has_display()) {
    // The main thread does not call wait_stop_signal while the window loop runs, so signals left
    // blocked would go unanswered there.
    platform::unblock_stop_signals();
    std::optional<int> code;
    try {
      code = run_desktop(port);
    } catch (...) {
      core::log::error("窗口事件循环异常:\n{}", failure_trace(std::current_exception()));
      return 1;
    }
    if (code) return *code;
    // run_desktop found no usable desktop. The signals are blocked again because serve_headless
    // waits for them that way.
    platform::block_stop_signals();
  }
  return serve_headless(port);
}

}  // namespace vireon::shell
