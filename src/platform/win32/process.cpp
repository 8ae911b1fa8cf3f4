// Thread names (SetThreadDescription where the system has it), the stop requests of the console
// (Ctrl+C as SIGINT; Ctrl+Break, closing the console, logoff and shutdown as SIGTERM) and demangled
// type names.
#include "platform/process.hpp"

#include <cxxabi.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "platform/win32/wide.hpp"

namespace vireon::platform {
namespace {

std::atomic<int> pending_signal{0};
std::atomic<bool> handler_installed{false};

HANDLE stop_event() {
  static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD type) {
  pending_signal.store(type == CTRL_C_EVENT ? SIGINT : SIGTERM);
  ::SetEvent(stop_event());
  // Closing, logoff and shutdown end the process when the handler returns: give the waiting
  // thread a moment to stop the service first.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(2000);
  return TRUE;
}

}  // namespace

void set_thread_name(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(::GetCurrentThread(), win32_impl::widen(name).c_str());
}

void block_stop_signals() {
  stop_event();
  if (!handler_installed.exchange(true)) ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void unblock_stop_signals() {
  if (handler_installed.exchange(false)) ::SetConsoleCtrlHandler(on_console_event, FALSE);
}

int wait_stop_signal() {
  for (;;) {
    if (const int sig = pending_signal.exchange(0); sig != 0) return sig;
    ::WaitForSingleObject(stop_event(), INFINITE);
  }
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace vireon::platform
