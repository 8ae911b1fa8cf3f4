// A small Windows tool that the desktop test script runs inside wine to start the program with its
// environment and to look at and act on its windows from outside, as a user or the shell would.
//   probe run VAR=VALUE... -- program args...    start, wait, exit with the program's exit code
//   probe start VAR=VALUE... -- program args...  start without waiting; prints the process id
//   probe find TITLE            the program's window (its class and TITLE):
//                               "<hwnd> <visible> <iconic> <foreground>" (exit 1 when none)
//   probe close TITLE           asks the window to close (the title-bar button)
//   probe minimize TITLE        minimises the window
//   probe decoy TITLE           shows a window of Explorer's class titled TITLE until it is ended
//   probe hold FILE             holds FILE open, shared for reading only, until it is ended
//   probe resources EXE         the program file's version and what its manifest asks for
//   probe box CAPTION           the text of the message box with that caption (exit 1 when none)
//   probe box-ok CAPTION        presses the box's OK button
//   probe tray-click            a click on the tray icon
//   probe tray-command N        menu entry N (1 = first) of the tray menu
//   probe alive PID             exit 0 while the process runs, 1 once it has ended
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr UINT TRAY_CALLBACK = WM_APP + 1;  // as the program's tray window expects
constexpr const wchar_t* TRAY_CLASS = L"VireonTrayWindow";
constexpr const wchar_t* WINDOW_CLASS = L"VireonWebWindow";

std::string utf8(const std::wstring& w) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (wchar_t c : arg) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

int launch(int argc, wchar_t** argv, bool wait) {
  int i = 2;
  for (; i < argc && std::wcscmp(argv[i], L"--") != 0; ++i) {
    const std::wstring pair = argv[i];
    const auto eq = pair.find(L'=');
    if (eq == std::wstring::npos) continue;
    const std::wstring value = pair.substr(eq + 1);
    SetEnvironmentVariableW(pair.substr(0, eq).c_str(), value.empty() ? nullptr : value.c_str());
  }
  if (++i >= argc) return 2;
  std::wstring line;
  for (int k = i; k < argc; ++k) line += (k > i ? L" " : L"") + quote(argv[k]);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[i], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "probe: cannot start (error %lu)\n", GetLastError());
    return 127;
  }
  if (!wait) {
    std::printf("%lu\n", pi.dwProcessId);
    return 0;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

HWND box(const wchar_t* caption) {
  return FindWindowW(L"#32770", caption);  // the dialog class of message boxes
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring verb = argv[1];
  const wchar_t* arg = argc > 2 ? argv[2] : L"";
  if (verb == L"run" || verb == L"start") return launch(argc, argv, verb == L"run");
  if (verb == L"find") {
    HWND w = FindWindowW(WINDOW_CLASS, arg);
    if (w == nullptr) return 1;
    std::printf("%llu %d %d %d\n", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(w)),
                IsWindowVisible(w) ? 1 : 0, IsIconic(w) ? 1 : 0, GetForegroundWindow() == w ? 1 : 0);
    return 0;
  }
  if (verb == L"decoy") {
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"CabinetWClass";
    RegisterClassW(&cls);
    HWND w = CreateWindowW(L"CabinetWClass", arg, WS_OVERLAPPEDWINDOW, 10, 10, 400, 300, nullptr, nullptr,
                           cls.hInstance, nullptr);
    ShowWindow(w, SW_SHOW);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
  }
  if (verb == L"hold") {
    HANDLE f = CreateFileW(arg, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 1;
    std::puts("held");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
  }
  if (verb == L"resources") {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(arg, &ignored);
    std::vector<char> info(size);
    if (size == 0 || !GetFileVersionInfoW(arg, 0, size, info.data())) return 1;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed != nullptr)
      std::printf("version %lu.%lu.%lu.%lu\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                  HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    wchar_t* product = nullptr;
    if (VerQueryValueW(info.data(), L"\\StringFileInfo\\080404B0\\ProductName",
                       reinterpret_cast<void**>(&product), &len) &&
        product != nullptr)
      std::printf("product %s\n", utf8(product).c_str());
    HMODULE exe = LoadLibraryExW(arg, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    HRSRC manifest = exe != nullptr ? FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
    if (manifest != nullptr) {
      const char* text = static_cast<const char*>(LockResource(LoadResource(exe, manifest)));
      const std::string body(text, SizeofResource(exe, manifest));
      std::printf("manifest%s%s\n", body.find("level=\"asInvoker\"") != std::string::npos ? " asInvoker" : "",
                  body.find("PerMonitorV2") != std::string::npos ? " PerMonitorV2" : "");
    }
    return 0;
  }
  if (verb == L"close" || verb == L"minimize") {
    HWND w = FindWindowW(WINDOW_CLASS, arg);
    if (w == nullptr) return 1;
    if (verb == L"close") {
      PostMessageW(w, WM_CLOSE, 0, 0);
    } else {
      ShowWindow(w, SW_MINIMIZE);
    }
    return 0;
  }
  if (verb == L"box" || verb == L"box-ok") {
    HWND b = box(arg);
    if (b == nullptr) return 1;
    if (verb == L"box-ok") return PostMessageW(b, WM_COMMAND, IDOK, 0) ? 0 : 1;
    wchar_t text[4096] = L"";
    GetDlgItemTextW(b, 0xFFFF, text, 4096);  // the static control of a message box
    std::fputs(utf8(text).c_str(), stdout);
    return 0;
  }
  if (verb == L"tray-click" || verb == L"tray-command") {
    HWND t = FindWindowW(TRAY_CLASS, nullptr);
    if (t == nullptr) return 1;
    if (verb == L"tray-click") return PostMessageW(t, TRAY_CALLBACK, 1, WM_LBUTTONUP) ? 0 : 1;
    return PostMessageW(t, WM_COMMAND, static_cast<WPARAM>(_wtoi(arg)), 0) ? 0 : 1;
  }
  if (verb == L"alive") {
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(_wtoi(arg)));
    if (p == nullptr) return 1;
    const bool running = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    CloseHandle(p);
    return running ? 0 : 1;
  }
  return 2;
}
