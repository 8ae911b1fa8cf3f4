// The WSL distributions: their registrations under HKCU (no distribution is started by reading
// them), which of them run (wsl.exe --list --running, which starts none), and the home folders of
// the running ones through the \\wsl.localhost share (\\wsl$ on older systems).
#include "platform/wsl.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"
#include "platform/win32/wsl.hpp"

namespace vireon::platform {
namespace fs = std::filesystem;
namespace {

constexpr DWORD LIST_WAIT_MS = 10000;
constexpr DWORD INSTALLED_STATE = 1;
constexpr DWORD LIST_PIPE_BYTES = 65536;

struct Registered {
  std::string name;
};

std::wstring key_of(const WslProbe& probe) {
  return probe.registry_key.empty() ? std::wstring(win32_impl::LXSS_KEY)
                                    : win32_impl::widen(probe.registry_key);
}

std::vector<Registered> registered(const WslProbe& probe) {
  std::vector<Registered> out;
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key_of(probe).c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS)
    return out;
  for (DWORD i = 0;; ++i) {
    wchar_t sub[256];
    DWORD sub_len = 256;
    if (RegEnumKeyExW(root, i, sub, &sub_len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    wchar_t name[256] = L"";
    DWORD name_bytes = sizeof(name) - sizeof(wchar_t);
    DWORD state = 0;
    DWORD state_bytes = sizeof(state);
    if (RegGetValueW(root, sub, L"DistributionName", RRF_RT_REG_SZ, nullptr, name, &name_bytes) !=
        ERROR_SUCCESS)
      continue;
    // A distribution being installed or removed has another state; an entry without one is old.
    if (RegGetValueW(root, sub, L"State", RRF_RT_REG_DWORD, nullptr, &state, &state_bytes) == ERROR_SUCCESS &&
        state != INSTALLED_STATE)
      continue;
    if (name[0] != L'\0') out.push_back({win32_impl::narrow(name)});
  }
  RegCloseKey(root);
  return out;
}

// The output of wsl.exe --list --running --quiet, or nothing when it is missing or fails.
std::string running_list(const WslProbe& probe) {
  std::wstring exe = probe.list_exe.wstring();
  if (exe.empty()) {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    exe = std::wstring(system, n) + L"\\wsl.exe";
  }
  if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // Large enough for any listing, so that the program never waits on a full pipe.
  if (!CreatePipe(&read, &write, &inherit, LIST_PIPE_BYTES)) return {};
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  // The pipe's end is the only handle the child gets.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_buf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool listed = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &write,
                                                sizeof(write), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdOutput = write;
  si.StartupInfo.hStdError = write;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + exe + L"\" --list --running --quiet";
  const BOOL started = listed && CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                                nullptr, &si.StartupInfo, &pi);
  if (listed) DeleteProcThreadAttributeList(attrs);
  CloseHandle(write);
  std::string out;
  if (started) {
    const bool ended = WaitForSingleObject(pi.hProcess, LIST_WAIT_MS) == WAIT_OBJECT_0;
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    if (!ended) TerminateProcess(pi.hProcess, 1);
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!ReadFile(read, chunk.data(), available, &got, nullptr) || got == 0) break;
      out.append(chunk.data(), got);
    }
    if (!ended || code != 0) out.clear();  // no running distribution makes it fail too
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(read);
  return out;
}

bool is_folder(const fs::path& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::vector<fs::path> homes_of(const std::string& name, const WslProbe& probe) {
  std::vector<fs::path> out;
  const std::wstring wide = win32_impl::widen(name);
  std::vector<std::wstring> shares{L"\\\\wsl.localhost\\", L"\\\\wsl$\\"};
  if (!probe.share.empty()) shares = {(probe.share / L"").wstring()};
  for (const std::wstring& share : shares) {
    const fs::path base = fs::path(share + wide);
    if (!is_folder(base)) continue;
    WIN32_FIND_DATAW found;
    const fs::path pattern = base / L"home" / L"*";
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring entry = found.cFileName;
        if (entry == L"." || entry == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
          continue;
        out.push_back(base / L"home" / entry);
      } while (FindNextFileW(h, &found));
      FindClose(h);
    }
    if (is_folder(base / L"root")) out.push_back(base / L"root");
    break;
  }
  return out;
}

}  // namespace

namespace win32_impl {

std::vector<std::string> parse_wsl_list(std::string_view bytes) {
  std::wstring text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
  if (!text.empty() && text.front() == 0xFEFF) text.erase(0, 1);
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = text.find(L'\n', at);
    std::wstring part = text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    while (!part.empty() && (part.back() == L'\r' || part.back() == L' ' || part.back() == L'\0'))
      part.pop_back();
    if (!part.empty()) names.push_back(narrow(part));
    if (end == std::wstring::npos) break;
    at = end + 1;
  }
  return names;
}

}  // namespace win32_impl

std::vector<WslDistribution> wsl_distributions(const WslProbe& probe) {
  std::vector<WslDistribution> out;
  const std::vector<Registered> all = registered(probe);
  if (all.empty()) return out;
  const std::vector<std::string> running = win32_impl::parse_wsl_list(running_list(probe));
  for (const Registered& r : all) {
    WslDistribution d;
    d.name = r.name;
    for (const std::string& n : running)
      d.running =
          d.running || CompareStringOrdinal(win32_impl::widen(n).c_str(), -1,
                                            win32_impl::widen(r.name).c_str(), -1, TRUE) == CSTR_EQUAL;
    if (d.running) d.homes = homes_of(r.name, probe);
    out.push_back(std::move(d));
  }
  return out;
}

bool wsl_supported() {
  return true;
}

bool wsl_installed(const WslProbe& probe) {
  return !registered(probe).empty();
}

}  // namespace vireon::platform
