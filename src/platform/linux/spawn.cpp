// Child processes with fork and exec: the child closes every inherited descriptor, points its
// standard streams at /dev/null and reports a failed exec through a close-on-exec pipe.
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vireon::platform {
namespace {

// waitpid has no timeout, so wait_for polls at this pace and can overrun its limit by about one
// step.
constexpr auto WAIT_POLL = std::chrono::milliseconds(20);

// The pointers lead into the caller's strings, which must live until exec. The list is built
// before fork because allocating memory in the child is not async-signal-safe.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

constexpr unsigned MAX_FD = ~0U;

// Closes the descriptors first..last (async-signal-safe); falls back to single closes where the
// kernel lacks close_range.
void close_from_to(unsigned first, unsigned last) {
  // Happens when the kept descriptor is 3: the range below it would be 3 to 2.
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const unsigned top = open_max > 0 ? static_cast<unsigned>(open_max) : 1024U;
  for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

// In the forked child: null streams, no other descriptor but `keep`, then exec. Only
// async-signal-safe calls.
[[noreturn]] void exec_child(const char* program, char* const* argv, int keep) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // With keep at 5 this closes 3 and 4, and the next line closes 6 and up. The kept pipe end
  // closes by itself when exec succeeds.
  close_from_to(3, keep < 0 ? MAX_FD : keep - 1);
  if (keep >= 0) close_from_to(keep + 1, MAX_FD);
  // The signal mask survives exec. Without this reset, a program started from a thread that blocks
  // SIGTERM would have it blocked as well.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(program, argv);
  // Reached only when execv failed, since on success it does not return.
  const int err = errno;
  if (keep >= 0) (void)!::write(keep, &err, sizeof err);
  ::_exit(127);
}

// Reads the child's exec error from the pipe: 0 when exec succeeded (the pipe closed empty).
int exec_error(int read_fd) {
  // The read ends when an error arrives or when the last write end closes, so the parent has to
  // close its own write end first or it would wait forever.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(read_fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(read_fd);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<std::string> start_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          Detach /*how: one session of its own either way*/) {
  const std::string prog = program.string();
  std::vector<char*> argv = argv_of(prog, args);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first because the close calls may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::string(std::strerror(err));
  }
  if (pid == 0) {
    // The middle process starts a new session and leaves at once, so the program is reparented and
    // nobody has to reap it.
    ::close(fds[0]);
    ::setsid();
    // The second fork leaves the program without the role of session leader, so it cannot pick up
    // a controlling terminal by opening one.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int err = errno;
      (void)!::write(fds[1], &err, sizeof err);
      ::_exit(127);
    }
    if (grandchild > 0) ::_exit(0);
    exec_child(prog.c_str(), argv.data(), fds[1]);
  }
  ::close(fds[1]);
  int status = 0;
  // Reaps the middle process, which exits right after its fork, so no zombie remains. An error
  // written meanwhile waits in the pipe.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (const int err = exec_error(fds[0]); err != 0) return std::string(std::strerror(err));
  return std::nullopt;
}

std::optional<std::string> start_script_detached(const std::filesystem::path& script, const ScriptEnv& env) {
  if (env.empty()) return start_detached("/bin/sh", {script.string()});
  // env(1) sets the variables: nothing to change in this process, nothing to do after fork.
  std::vector<std::string> args;
  for (const auto& [name, value] : env) args.push_back(name + "=" + value);
  args.push_back("/bin/sh");
  args.push_back(script.string());
  return start_detached("/usr/bin/env", args);
}

std::optional<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, std::string* error) {
  const std::string prog = program.string();
  std::vector<char*> argv = argv_of(prog, args);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (error != nullptr) *error = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    exec_child(prog.c_str(), argv.data(), fds[1]);
  }
  ::close(fds[1]);
  if (const int err = exec_error(fds[0]); err != 0) {
    // After a failed exec the child still has to be reaped, or it would stay as a zombie.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (error != nullptr) *error = std::strerror(err);
    return std::nullopt;
  }
  return ChildProcess(pid);
}

// The source gives up its handle so that only one object kills and reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still held here is killed before the new one takes its place.
    if (handle_ > 0) kill_and_wait();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

// A child not yet reaped does not outlive its object; start_detached is the way to leave a program
// running.
ChildProcess::~ChildProcess() {
  if (handle_ > 0) kill_and_wait();
}

// Checks before it looks at the clock, so 0 seconds means a single look. nullopt means still
// running, or no child held.
std::optional<int> ChildProcess::wait_for(double seconds) {
  if (handle_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
    if (r == static_cast<pid_t>(handle_)) {
      // Once reaped, the process number may be reused, so it is dropped here to keep a later kill
      // from hitting a stranger.
      handle_ = -1;
      return exit_code(status);
    }
    if (r < 0 && errno != EINTR) {
      handle_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(WAIT_POLL);
  }
}

void ChildProcess::kill_and_wait() {
  if (handle_ <= 0) return;
  ::kill(static_cast<pid_t>(handle_), SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so a wait without a time limit is acceptable here.
  while (::waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 && errno == EINTR) {
  }
  handle_ = -1;
}

}  // namespace vireon::platform
