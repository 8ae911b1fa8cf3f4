#pragma once
// The process entry up to the moment the dashboard gets its address: log set-up, self-check run,
// boot stamp, single instance, port choice, the service thread and the wait for it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/app.hpp"

namespace vireon::shell {

// Failure texts kept by the service thread (SERVE_ERROR); written by that thread, read by the main
// thread.
class ServeErrors {
 public:
  // Keeps the last SERVE_ERROR_CHARS characters of `trace`.
  void append(std::string_view trace);
  bool empty() const;
  std::optional<std::string> last() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};
ServeErrors& serve_errors();

// Marked by the service thread once its socket listens or its start failed. The wait for the
// service makes its first try only then: a try made before the socket exists is refused and costs
// a whole pause before the next one.
class ServeStart {
 public:
  void mark();
  // Whether it was marked before `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool marked_ = false;
};
ServeStart& serve_start();

// Points the process log at app.log in the state folder, or at standard error when that fails, and
// writes the notes of refused folders into it.
void setup_log();

// Whether `--selfcheck` is among the arguments after the program name.
bool is_selfcheck(int argc, const char* const* argv);

// Replaces boot.stamp in the state folder with the current time; failures are ignored.
void touch_boot_stamp();

// Moves the files of the folder older versions used without LOCALAPPDATA (HOME/Vireon) into the
// config, state and cache folders, each only when the new place has none, and logs what it did.
void carry_over_legacy();

// Removes the temporary files and folders that processes of this program no longer running left
// behind (settings, last build, scan cache, boot stamp and tray icon being written, private
// database copies, private folders of a run); those of running processes stay. Those of older versions, whose
// names carry no process id, go once they are UNOWNED_LEFTOVER_AGE old. How many went.
std::size_t remove_leftovers();

// The first port from `first` on (PORT_COUNT ports) that binds on 127.0.0.1, else `first`.
// The test hook VIREON_PORT_BASE, when set to a port number, replaces `first` (lets tests use their
// own range).
int find_port(int first = FIRST_PORT);

// `url` unchanged when it is http on 127.0.0.1 and its host resolves only to loopback addresses;
// throws std::runtime_error otherwise.
std::string guard_loopback_url(const std::string& url);

// Polls GET / on the port until an answer below 500 (true), the thread has ended, a failure text
// exists, or `timeout_seconds` have passed (false). With `start`, the first try waits (within the
// same time limit) until the service thread has marked it.
bool wait_ready(int port, double timeout_seconds, const std::function<bool()>& thread_ended,
                const ServeErrors& errors = serve_errors(), const ServeStart* start = nullptr);

// The failure as a trace text: one "type: message" line per nested exception, outermost first.
std::string failure_trace(std::exception_ptr ep);

// Body of the service thread: loads the service and runs it on 127.0.0.1:port. A failure is logged
// and its last SERVE_ERROR_CHARS characters are kept in `errors`. `start` is marked once the socket
// listens or the start failed.
void serve(int port, ServeErrors& errors = serve_errors(), ServeStart& start = serve_start());

// The whole entry; the process exit code.
int run(int argc, const char* const* argv);

}  // namespace vireon::shell
