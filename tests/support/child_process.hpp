#pragma once
// Process tests start the real executables. This is their one way to do it: a sandbox folder tree
// with the environment a child sees, and a child process whose output goes to files in it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vireon::testing {

namespace fs = std::filesystem;

// A hang guard, not a timing threshold: a child that takes this long is stuck.
inline constexpr std::chrono::milliseconds CHILD_STUCK{120'000};

// The folder of the executables under test (VIREON_BIN_DIR, set by CTest).
inline fs::path bin_dir() {
  const char* dir = std::getenv("VIREON_BIN_DIR");
  return fs::path(dir != nullptr ? dir : "bin");
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder tree, removed with the object: home, appdata, local, tmp, run (the per-session
// runtime folder) and a resource folder with a minimal page. A child started with `environment()`
// sees the tree as its profile, no display, and whatever `set` adds or removes.
class Sandbox {
 public:
  explicit Sandbox(std::string_view tag = "proc") {
    static std::atomic<int> seq{0};
    root_ = fs::temp_directory_path() /
            ("vr-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    fs::remove_all(root_);
    for (const char* d : {"home", "appdata", "local", "tmp", "run", "res/webapp/static"}) {
      fs::create_directories(root_ / d);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);
    write(res() / "webapp/static/index.html", "<!doctype html><title>Vireon</title>");
    env_ = {{"HOME", home().string()},           {"APPDATA", appdata().string()},
            {"LOCALAPPDATA", local().string()},  {"TMPDIR", tmp().string()},
            {"XDG_RUNTIME_DIR", run().string()}, {"VIREON_RESOURCE_DIR", res().string()},
            {"DISPLAY", std::nullopt},           {"WAYLAND_DISPLAY", std::nullopt}};
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  fs::path root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path appdata() const { return root_ / "appdata"; }
  fs::path local() const { return root_ / "local"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path run() const { return root_ / "run"; }
  fs::path res() const { return root_ / "res"; }
  // The program's own folder under LOCALAPPDATA: log, boot stamp, settings, last build.
  fs::path data_dir() const { return local() / "Vireon"; }

  // A variable of the child's environment; nullopt removes it.
  void set(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }
  std::optional<std::string> get(const std::string& name) const {
    auto it = env_.find(name);
    return it != env_.end() ? it->second : std::nullopt;
  }

  // Writes `content` to `path` (relative paths are under home()), creating parent folders.
  fs::path write(const fs::path& path, std::string_view content) const {
    const fs::path p = path.is_absolute() ? path : home() / path;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }

  // This process's environment with the sandbox's values put in and its removals taken out.
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      if (env_.count(kv.substr(0, kv.find('='))) == 0) out.push_back(kv);
    }
    for (const auto& [k, v] : env_) {
      if (v) out.push_back(k + "=" + *v);
    }
    return out;
  }

 private:
  fs::path root_;
  std::map<std::string, std::optional<std::string>> env_;
};

// A started executable (a bare name is looked up on PATH). Standard output and error go to the files given
// (empty: not captured); `env` null means this process's environment. A child still running when the object
// goes away is killed.
class Child {
 public:
  Child(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>* env,
        fs::path out = {}, fs::path err = {})
      : out_(std::move(out)), err_(std::move(err)) {
    start(exe, args, env);
  }
  // A program of the build in a sandbox, its output in `<sandbox>/<name>.out` and `.err`.
  Child(const Sandbox& box, const std::string& program, const std::vector<std::string>& args,
        const std::string& name)
      : out_(box.root() / (name + ".out")), err_(box.root() / (name + ".err")) {
    const std::vector<std::string> env = box.environment();
    start(bin_dir() / program, args, &env);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // The exit code (128 + signal for a killed child, 127 for one that never started), or nullopt
  // when the child is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = CHILD_STUCK) {
    if (pid_ <= 0) return 127;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= end) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return code_;
  }
  bool alive() { return started() && !wait(std::chrono::milliseconds(0)); }

  void signal(int sig) const {
    if (pid_ > 0 && !code_) ::kill(pid_, sig);
  }
  // Sends `sig` and returns the exit code once the child has ended.
  std::optional<int> stop(int sig = SIGTERM) {
    signal(sig);
    return wait();
  }
  void kill() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  std::string out() const { return out_.empty() ? std::string() : slurp(out_); }
  std::string err() const { return err_.empty() ? std::string() : slurp(err_); }

  // The first line of standard output without its end, once written; empty when the child ends
  // or stays silent until the hang guard.
  std::string first_line(std::chrono::milliseconds limit = CHILD_STUCK) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string text = out();
      if (const auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
      if (!alive() || std::chrono::steady_clock::now() >= end) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void start(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>* env) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_.empty())
      posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err_.empty())
      posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string path = exe.string();
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env != nullptr ? *env : std::vector<std::string>{};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, path.c_str(), &fa, nullptr, argv.data(),
                     env != nullptr ? envp.data() : environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }

  pid_t pid_ = -1;
  std::optional<int> code_;
  fs::path out_, err_;
};

struct Finished {
  std::optional<int> code;  // nullopt: stuck, killed at the hang guard
  std::string out, err;
};

// Runs a program of the build to its end in the sandbox.
inline Finished run_program(const Sandbox& box, const std::string& program,
                            const std::vector<std::string>& args = {}, const std::string& name = "run") {
  Child child(box, program, args, name);
  Finished f;
  f.code = child.wait();
  f.out = child.out();
  f.err = child.err();
  return f;
}

}  // namespace vireon::testing
