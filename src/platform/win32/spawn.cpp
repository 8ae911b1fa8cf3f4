// Child processes with CreateProcessW. The command line is quoted the way the C runtime splits it
// back into arguments; the only handle a child inherits is the null device, which its standard
// streams use (an explicit handle list, so no other inheritable handle of this process leaks), or
// none at all for a detached console program, which uses its hidden console's streams.
#include "platform/spawn.hpp"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>

#include "platform/win32/wide.hpp"

namespace vireon::platform {
namespace {

// The exit code given to a child that is killed: as for SIGKILL elsewhere.
constexpr UINT KILLED_EXIT = 128 + 9;

// One argument as the C runtime's parser reads it back: quoted when it is empty or holds a space,
// tab or quote; backslashes are doubled only before a quote (including the closing one).
void append_quoted(std::wstring& line, const std::wstring& arg) {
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
    if (c == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, win32_impl::widen(a));
  }
  return line;
}

// This process's environment with `extra` added (replacing variables of the same name, compared
// without case as the system does), as a block for CreateProcessW, sorted by name.
std::wstring environment_block(const ScriptEnv& extra) {
  const auto upper = [](std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(::towupper(c));
    return s;
  };
  const auto name_of = [](const std::wstring& entry) {
    const auto eq = entry.find(L'=', 1);  // "=C:=C:\x": the name may begin with '='
    return entry.substr(0, eq);
  };
  std::vector<std::wstring> added;
  std::vector<std::wstring> names;
  for (const auto& [name, value] : extra) {
    added.push_back(win32_impl::widen(name) + L"=" + win32_impl::widen(value));
    names.push_back(upper(win32_impl::widen(name)));
  }
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      const std::wstring entry = p;
      bool replaced = false;
      for (const auto& n : names) replaced = replaced || upper(name_of(entry)) == n;
      if (!replaced) entries.push_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return upper(name_of(a)) < upper(name_of(b));
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// Starts a process that inherits no handle at all and keeps the standard streams of the hidden
// console it gets (CREATE_NO_WINDOW): a script's commands that read the console (timeout) refuse
// a redirected input and would end at once. `environment` and `folder`: a block and a working
// folder for the child, or null for this process's own. Its handle, or null with `error` set.
HANDLE create_with_console(const std::filesystem::path& program, std::wstring line, DWORD flags,
                           std::string& error, const std::wstring* environment = nullptr,
                           const std::filesystem::path* folder = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  void* env = environment != nullptr ? const_cast<wchar_t*>(environment->c_str()) : nullptr;
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        flags | CREATE_UNICODE_ENVIRONMENT, env,
                        folder != nullptr ? folder->c_str() : nullptr, &si, &pi)) {
    error = win32_impl::error_text(::GetLastError());
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Starts the process with `flags`; its handle (the caller closes it) or null with `error` set.
HANDLE create(const std::filesystem::path& program, std::wstring line, DWORD flags, std::string& error) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE null_dev =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                    OPEN_EXISTING, 0, nullptr);
  if (null_dev == INVALID_HANDLE_VALUE) {
    error = win32_impl::error_text(::GetLastError());
    return nullptr;
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_buf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  HANDLE keep = null_dev;
  const bool listed = ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                      ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &keep,
                                                  sizeof keep, nullptr, nullptr);
  if (!listed) {
    error = win32_impl::error_text(::GetLastError());
    ::CloseHandle(null_dev);
    return nullptr;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_dev;
  si.StartupInfo.hStdOutput = null_dev;
  si.StartupInfo.hStdError = null_dev;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                   nullptr, &si.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(null_dev);
  if (!ok) {
    error = win32_impl::error_text(err);
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

// A process handle kept in the `long` of ChildProcess: kernel handles have 32 significant bits and
// are sign-extended back, which the system guarantees for handles shared with 32-bit programs.
long to_long(HANDLE h) {
  return static_cast<long>(reinterpret_cast<std::intptr_t>(h));
}
HANDLE to_handle(long v) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(v));
}

// Starts a detached process from its full command line; `environment` and `folder` as for
// create_with_console (a console program only).
std::optional<std::string> start_detached_line(const std::filesystem::path& program, const std::wstring& line,
                                               Detach how, const std::wstring* environment = nullptr,
                                               const std::filesystem::path* folder = nullptr) {
  const DWORD flags =
      how == Detach::own_group ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : CREATE_NO_WINDOW;
  // A console program keeps its hidden console's streams; a windowed one has none to keep.
  const auto start = [&](DWORD f, std::string& why) {
    return how == Detach::own_group ? create(program, line, f, why)
                                    : create_with_console(program, line, f, why, environment, folder);
  };
  std::string error;
  const HANDLE h = start(flags | CREATE_BREAKAWAY_FROM_JOB, error);
  if (h != nullptr) {
    ::CloseHandle(h);
    return std::nullopt;
  }
  // A job that forbids breaking away refuses the flag; the program still starts, only inside it.
  error.clear();
  const HANDLE again = start(flags, error);
  if (again == nullptr) return error;
  ::CloseHandle(again);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> start_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& args, Detach how) {
  return start_detached_line(program, command_line(program, args), how);
}

std::optional<std::string> start_script_detached(const std::filesystem::path& script, const ScriptEnv& env) {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return win32_impl::error_text(::GetLastError());
  const std::filesystem::path cmd = std::filesystem::path(std::wstring(dir, n)) / L"cmd.exe";
  // The script is started by its plain name from its own folder, the interpreter's working folder:
  // the command line holds no character of the user's folders, where a % would be expanded. Its
  // values come in its environment, which it reads inside quotes with delayed expansion off
  // (/v:off, whatever the registry says). With /s the interpreter removes only the outer pair of
  // quotes around the command; /d skips the AutoRun commands of the registry. Commands are not
  // looked for in that working folder (the temporary folder), only on the search path.
  const std::filesystem::path folder = script.parent_path();
  // wine's interpreter expands the text a variable expanded to once more: there the values come
  // with each % doubled, which that second pass turns back into one.
  const bool expands_twice =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  ScriptEnv all;
  for (const auto& [name, value] : env) {
    std::string v;
    for (const char c : value) {
      v += c;
      if (c == '%' && expands_twice) v += '%';
    }
    all.emplace_back(name, v);
  }
  all.emplace_back("NoDefaultCurrentDirectoryInExePath", "1");
  const std::wstring block = environment_block(all);
  const std::wstring line =
      L"\"" + cmd.wstring() + L"\" /d /v:off /s /c \"\".\\" + script.filename().wstring() + L"\"\"";
  return start_detached_line(cmd, line, Detach::hidden_console, &block, &folder);
}

std::optional<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, std::string* error) {
  std::string why;
  const HANDLE h = create(program, command_line(program, args), CREATE_NO_WINDOW, why);
  if (h == nullptr) {
    if (error != nullptr) *error = why;
    return std::nullopt;
  }
  return ChildProcess(to_long(h));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (handle_ > 0) kill_and_wait();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (handle_ > 0) kill_and_wait();
}

std::optional<int> ChildProcess::wait_for(double seconds) {
  if (handle_ <= 0) return std::nullopt;
  const double ms = seconds <= 0 ? 0.0 : seconds * 1000.0;
  const DWORD limit = ms >= 4.0e9 ? INFINITE - 1 : static_cast<DWORD>(ms);
  const HANDLE h = to_handle(handle_);
  const DWORD r = ::WaitForSingleObject(h, limit);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  const bool known = r == WAIT_OBJECT_0 && ::GetExitCodeProcess(h, &code);
  ::CloseHandle(h);
  handle_ = -1;
  return known ? static_cast<int>(code) : -1;
}

void ChildProcess::kill_and_wait() {
  if (handle_ <= 0) return;
  const HANDLE h = to_handle(handle_);
  ::TerminateProcess(h, KILLED_EXIT);
  ::WaitForSingleObject(h, INFINITE);
  ::CloseHandle(h);
  handle_ = -1;
}

}  // namespace vireon::platform
