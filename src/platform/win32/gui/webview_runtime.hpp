#pragma once
// Finding the web view's engine: a WebView2Loader.dll beside the program when one is there, else
// the installed Evergreen runtime itself, located as the loader locates it (the EdgeUpdate client
// keys of the stable channel, per machine and per user). Nothing is ever loaded from the current
// folder, the downloads folder or the search path.
#include <optional>
#include <string>
#include <vector>

#include "platform/web_window.hpp"
#include "platform/win32/gui/webview2.hpp"

namespace vireon::platform::win32_native {

// The stable channel's client id, and the key under HKLM (32-bit view) and HKCU that names the
// installed runtime's folder in its value EBWebView.
inline constexpr const wchar_t* RUNTIME_CLIENT_STATE_KEY =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const wchar_t* RUNTIME_FOLDER_VALUE = L"EBWebView";
// The runtime's DLL inside that folder, for a 64-bit program.
inline constexpr const wchar_t* RUNTIME_DLL_PART = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// The DLL of the newest installed runtime whose folder holds one (per machine first on equal
// versions); nullopt when no key names a folder with the DLL (none installed, or only stale keys).
std::optional<std::wstring> installed_runtime_dll();

// The version in a runtime folder's last part ("...\\131.0.2903.146" → {131, 0, 2903, 146}); empty
// when the part is no dotted number.
std::vector<unsigned long> runtime_folder_version(const std::wstring& folder);

// What starts the engine: exactly one of the two entries, or the problem with its reason.
struct Engine {
  webview2::CreateEnvironmentFn loader = nullptr;           // WebView2Loader.dll's entry
  webview2::CreateEnvironmentInternalFn runtime = nullptr;  // the installed runtime's entry
  ViewProblem problem = ViewProblem::engine_missing;
  std::string reason;
};

// Loads the engine; its DLL stays loaded.
Engine find_engine();

}  // namespace vireon::platform::win32_native
