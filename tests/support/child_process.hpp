#pragma once
// Process tests start the real executables. This is their one way to do it: a sandbox folder tree
// with the environment a child sees, and a child process whose output goes to files in it. On
// Windows the child is made with CreateProcessW and a UTF-16 environment block; a stop request
// there ends it (the console control events of a test's child cannot be aimed at it alone).
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "tests/support/ports.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace vireon::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr int SIGTERM_CODE = 15;
inline constexpr int SIGKILL_CODE = 9;
#else
inline constexpr int SIGTERM_CODE = SIGTERM;
inline constexpr int SIGKILL_CODE = SIGKILL;
#endif

// UTF-8 text of a path, the form environment values and command lines take here.
inline std::string path_utf8(const fs::path& p) {
  const std::u8string t = p.u8string();
  return std::string(t.begin(), t.end());
}

// A hang guard, not a timing threshold: a child that takes this long is stuck.
inline constexpr std::chrono::milliseconds CHILD_STUCK{120'000};

// The folder of the executables under test (VIREON_BIN_DIR, set by CTest).
inline fs::path bin_dir() {
  const auto dir = platform::env_var("VIREON_BIN_DIR");
  if (!dir) return fs::path("bin");
  return fs::path(std::u8string(dir->begin(), dir->end()));
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Random digits for folder names: process ids come round again quickly (under wine at once), and
// a folder a crashed test left must never be taken for a fresh one.
inline std::string random_tag() {
  static std::mt19937 gen{std::random_device{}()};
  static std::mutex mu;
  const std::lock_guard lock(mu);
  return std::to_string(gen() % 1000000);
}

// A fresh folder tree, removed with the object: home, appdata, local, tmp, run (the per-session
// runtime folder) and a resource folder with a minimal page. A child started with `environment()`
// sees the tree as its profile, no display, a port range of the sandbox's own (VIREON_PORT_BASE,
// see ports.hpp) and whatever `set` adds or removes.
class Sandbox {
 public:
  explicit Sandbox(std::string_view tag = "proc") {
    static std::atomic<int> seq{0};
    root_ =
        fs::temp_directory_path() / ("vr-" + std::string(tag) + "-" + std::to_string(platform::process_id()) +
                                     "-" + std::to_string(seq++) + "-" + random_tag());
    fs::remove_all(root_);
    for (const char* d : {"home", "appdata", "local", "tmp", "run", "res/webapp/static"}) {
      fs::create_directories(root_ / d);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);
    write(res() / "webapp/static/index.html", "<!doctype html><title>Vireon</title>");
    env_ = {{platform::home_variable(), path_utf8(home())},
            {"APPDATA", path_utf8(appdata())},
            {"LOCALAPPDATA", path_utf8(local())},
            {"VIREON_RESOURCE_DIR", path_utf8(res())},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"VIREON_PORT_BASE", std::to_string(ports_.first())}};
#ifdef _WIN32
    env_["TMP"] = env_["TEMP"] = path_utf8(tmp());
#else
    env_["TMPDIR"] = path_utf8(tmp());
    env_["XDG_RUNTIME_DIR"] = path_utf8(run());
#endif
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  fs::path root() const {
    return root_;
  }
  fs::path home() const {
    return root_ / "home";
  }
  fs::path appdata() const {
    return root_ / "appdata";
  }
  fs::path local() const {
    return root_ / "local";
  }
  fs::path tmp() const {
    return root_ / "tmp";
  }
  fs::path run() const {
    return root_ / "run";
  }
  fs::path res() const {
    return root_ / "res";
  }
  // The first of the twenty ports the program started from this sandbox tries (VIREON_PORT_BASE);
  // no other test process on the machine uses them while the sandbox lives.
  int port_base() const {
    return ports_.first();
  }
  // A port of the sandbox's own outside that range, for another server the test starts.
  int spare_port() const {
    return ports_.spare();
  }
  // A Linux desktop session: no LOCALAPPDATA and no XDG base-folder variables, so the program's
  // folders are their defaults below home(). Windows keeps LOCALAPPDATA.
  void linux_session() {
#ifndef _WIN32
    for (const char* v : {"LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      set(v, std::nullopt);
    session_ = true;
#endif
  }
  // The program's folders: log, boot stamp and last build (state); settings and own prices
  // (config); scan cache (cache). All one folder under LOCALAPPDATA unless linux_session().
  fs::path data_dir() const {
    return session_ ? home() / ".local" / "state" / "vireon" : local() / "Vireon";
  }
  fs::path config_dir() const {
    return session_ ? home() / ".config" / "vireon" : local() / "Vireon";
  }
  fs::path cache_dir() const {
    return session_ ? home() / ".cache" / "vireon" : local() / "Vireon";
  }

  // A variable of the child's environment; nullopt removes it.
  void set(const std::string& name, std::optional<std::string> value) {
    env_[name] = std::move(value);
  }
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
    for (const std::string& kv : current_environment()) {
      if (env_.count(kv.substr(0, kv.find('=', 1))) == 0) out.push_back(kv);
    }
    for (const auto& [k, v] : env_) {
      if (v) out.push_back(k + "=" + *v);
    }
    return out;
  }

 private:
  static std::vector<std::string> current_environment() {
    std::vector<std::string> out;
#ifdef _WIN32
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
      const int n = ::WideCharToMultiByte(CP_UTF8, 0, e, -1, nullptr, 0, nullptr, nullptr);
      std::string kv(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, e, -1, kv.data(), n, nullptr, nullptr);
      if (!kv.empty() && kv.front() != '=') out.push_back(std::move(kv));  // "=C:" entries are the shell's
    }
    if (block != nullptr) ::FreeEnvironmentStringsW(block);
#else
    for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
#endif
    return out;
  }

  PortSlot ports_;
  fs::path root_;
  bool session_ = false;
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
#ifdef _WIN32
    if (!code_) {
      if (::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
      DWORD code = 0;
      ::GetExitCodeProcess(process_, &code);
      code_ = killed_ != 0 ? 128 + killed_ : static_cast<int>(code);
      ::CloseHandle(process_);
      process_ = nullptr;
    }
    return code_;
#else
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
#endif
  }
  bool alive() {
    return started() && !wait(std::chrono::milliseconds(0));
  }

#ifdef _WIN32
  void signal(int sig) {
    if (pid_ > 0 && !code_ && process_ != nullptr && ::TerminateProcess(process_, 128 + sig)) killed_ = sig;
  }
#else
  void signal(int sig) const {
    if (pid_ > 0 && !code_) ::kill(pid_, sig);
  }
#endif
  // Sends `sig` and returns the exit code once the child has ended.
  std::optional<int> stop(int sig = SIGTERM_CODE) {
    signal(sig);
    return wait();
  }
  void kill() {
    if (pid_ > 0 && !code_) {
      signal(SIGKILL_CODE);
      wait();
    }
  }

  // What the child wrote; on Windows with the console's CR LF line ends made LF.
  std::string out() const {
    return out_.empty() ? std::string() : lf(slurp(out_));
  }
  std::string err() const {
    return err_.empty() ? std::string() : lf(slurp(err_));
  }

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
#ifdef _WIN32
  static std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
  }
  // One argument quoted the way the C runtime's command-line parser reads it back.
  static void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      return;
    }
    line += L'"';
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
  }
  static HANDLE output_file(const fs::path& p) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  void start(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>* env) {
    fs::path program = exe;
    if (program.extension().empty()) program += ".exe";
    std::wstring line;
    append_quoted(line, program.wstring());
    for (const auto& a : args) append_quoted(line, wide(a));
    std::wstring block;
    if (env != nullptr) {
      std::vector<std::wstring> entries;
      for (const auto& e : *env) entries.push_back(wide(e));
      std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
      });
      for (const auto& e : entries) block.append(e).push_back(L'\0');
      block.push_back(L'\0');
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    HANDLE out = out_.empty() ? nullptr : output_file(out_);
    HANDLE err = err_.empty() ? nullptr : output_file(err_);
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out != nullptr ? out : ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = err != nullptr ? err : ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // A bare name is looked up the way the system runs commands (the program's folder, PATH).
    const BOOL made = ::CreateProcessW(program.has_parent_path() ? program.c_str() : nullptr, line.data(),
                                       nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                       env != nullptr ? block.data() : nullptr, nullptr, &si, &pi);
    if (out != nullptr) ::CloseHandle(out);
    if (err != nullptr) ::CloseHandle(err);
    if (!made) return;
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = static_cast<int>(pi.dwProcessId);
  }

  HANDLE process_ = nullptr;
  int killed_ = 0;
  int pid_ = -1;
#else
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
#endif
  static std::string lf(std::string text) {
#ifdef _WIN32
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += text[i];
    }
    return out;
#else
    return text;
#endif
  }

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
