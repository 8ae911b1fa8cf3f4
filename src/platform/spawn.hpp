#pragma once
// Starting other programs: detached ones that outlive this process, and children that are waited
// for with a time limit. Neither inherits this process's open files or its console; their standard
// streams go to the null device, except on Windows for a detached console program, which keeps the
// streams of its own hidden console (commands such as timeout refuse any other input).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vireon::platform {

// How a detached program is started where the system tells the two apart: a console program
// without a console window, or a windowed program in a process group of its own. Linux starts
// both in a session of their own.
enum class Detach { hidden_console, own_group };

// Starts `program` with `args`, not waited for and not a child to reap; it outlives this process.
// nullopt on success, else the system's reason.
std::optional<std::string> start_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          Detach how = Detach::hidden_console);

// Variables (name, UTF-8 value) added to a started script's environment, replacing any of the
// same name.
using ScriptEnv = std::vector<std::pair<std::string, std::string>>;

// Starts the system's command interpreter on the script file `script`, detached as above with a
// hidden console: cmd.exe of the system folder on Windows (delayed expansion off, no AutoRun,
// started by the script's plain name in the script's folder, which is its working folder),
// /bin/sh elsewhere, with `env` added to its environment (a Windows script reads its paths from
// there: no character of a value is then read as part of a command, in any code page). No
// character of the script's path is read as part of a command either. nullopt on success, else
// the system's reason.
std::optional<std::string> start_script_detached(const std::filesystem::path& script,
                                                 const ScriptEnv& env = {});

// A started child process. Destroying it while it runs kills it and waits for its end.
class ChildProcess {
 public:
  // Starts `program` with `args`; on failure `error` (when given) receives the system's reason.
  static std::optional<ChildProcess> start(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           std::string* error = nullptr);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Waits up to `seconds` for the end; its exit code (128 + the signal for a killed one), or
  // nullopt when it still runs.
  std::optional<int> wait_for(double seconds);
  // Kills the child and waits for its end.
  void kill_and_wait();

 private:
  explicit ChildProcess(long handle) : handle_(handle) {}
  long handle_ = -1;  // the process id here
};

}  // namespace vireon::platform
