// The loader beside the program, else the installed runtime found through the EdgeUpdate keys.
#include "platform/win32/gui/webview_runtime.hpp"

#include <cwchar>

namespace vireon::platform::win32_native {
namespace {

std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::wstring> registry_text(HKEY hive, const wchar_t* key, const wchar_t* value) {
  HKEY opened = nullptr;
  // The 32-bit view: where EdgeUpdate writes on 64-bit Windows (WOW6432Node); HKCU\Software is
  // shared by both views.
  if (RegOpenKeyExW(hive, key, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring text(MAX_PATH, L'\0');
  std::optional<std::wstring> out;
  for (int tries = 0; tries < 3; ++tries) {
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    const LONG r =
        RegQueryValueExW(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
    if (r == ERROR_MORE_DATA) {
      text.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (r == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      text.resize(bytes / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      out = text;
    }
    break;
  }
  RegCloseKey(opened);
  return out;
}

std::string system_text(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text != nullptr ? narrow(text) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out.empty() ? "错误 " + std::to_string(code) : out;
}

Engine load_engine() {
  Engine engine;
  std::string loader_problem;
  // The loader only by its full path beside the program.
  const std::wstring loader_path = program_folder() + L"\\WebView2Loader.dll";
  if (is_file(loader_path)) {
    HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) {
      loader_problem = "程序目录中的 WebView2Loader.dll 无法加载（" + system_text(GetLastError()) + "）";
    } else {
      engine.loader = reinterpret_cast<webview2::CreateEnvironmentFn>(
          reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
      if (engine.loader != nullptr) return engine;
      loader_problem = "程序目录中的 WebView2Loader.dll 缺少 CreateCoreWebView2EnvironmentWithOptions";
    }
  }
  const std::optional<std::wstring> dll = installed_runtime_dll();
  if (!dll) {
    engine.problem = loader_problem.empty() ? ViewProblem::engine_missing : ViewProblem::engine_broken;
    engine.reason = "未找到已安装的 Microsoft Edge WebView2 运行时";
    if (!loader_problem.empty()) engine.reason = loader_problem + "，也" + engine.reason;
    return engine;
  }
  // Its own folder first for the DLLs it needs itself.
  HMODULE runtime = LoadLibraryExW(dll->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (runtime == nullptr) {
    engine.problem = ViewProblem::engine_broken;
    engine.reason =
        "WebView2 运行时文件无法加载（" + narrow(*dll) + "：" + system_text(GetLastError()) + "）";
    return engine;
  }
  engine.runtime = reinterpret_cast<webview2::CreateEnvironmentInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(runtime, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (engine.runtime == nullptr) {
    engine.problem = ViewProblem::engine_broken;
    engine.reason =
        "WebView2 运行时文件缺少 CreateWebViewEnvironmentWithOptionsInternal（" + narrow(*dll) + "）";
  }
  return engine;
}

}  // namespace

std::vector<unsigned long> runtime_folder_version(const std::wstring& folder) {
  std::wstring last = folder;
  while (!last.empty() && (last.back() == L'\\' || last.back() == L'/')) last.pop_back();
  const auto slash = last.find_last_of(L"\\/");
  if (slash != std::wstring::npos) last = last.substr(slash + 1);
  std::vector<unsigned long> parts;
  std::size_t at = 0;
  while (at <= last.size()) {
    const std::size_t dot = last.find(L'.', at);
    const std::wstring part = last.substr(at, dot == std::wstring::npos ? std::wstring::npos : dot - at);
    if (part.empty() || part.size() > 9 || part.find_first_not_of(L"0123456789") != std::wstring::npos)
      return {};
    parts.push_back(std::wcstoul(part.c_str(), nullptr, 10));
    if (dot == std::wstring::npos) break;
    at = dot + 1;
  }
  return parts;
}

std::optional<std::wstring> installed_runtime_dll() {
  std::optional<std::wstring> best;
  std::vector<unsigned long> best_version;
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const auto folder = registry_text(hive, RUNTIME_CLIENT_STATE_KEY, RUNTIME_FOLDER_VALUE);
    if (!folder || folder->empty()) continue;
    std::wstring base = *folder;
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
    const std::wstring dll = base + RUNTIME_DLL_PART;
    if (!is_file(dll)) continue;  // a key left by an uninstalled runtime
    const std::vector<unsigned long> version = runtime_folder_version(base);
    if (!best || version > best_version) {
      best = dll;
      best_version = version;
    }
  }
  return best;
}

Engine find_engine() {
  // Looked up at each start of a view, so that a runtime installed meanwhile is found; a DLL
  // loaded once stays loaded.
  return load_engine();
}

}  // namespace vireon::platform::win32_native
