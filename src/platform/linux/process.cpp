// Thread names, stop signals (SIGINT, SIGTERM) and demangled type names.
#include "platform/process.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <memory>

namespace vireon::platform {
namespace {

constexpr std::size_t THREAD_NAME_MAX = 15;  // the kernel keeps 16 bytes with the terminator

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void set_thread_name(std::string_view name) {
  // A longer name would be refused with ERANGE and change nothing, so a 20-character name is cut
  // to its first 15.
  const std::string text(name.substr(0, THREAD_NAME_MAX));
  pthread_setname_np(pthread_self(), text.c_str());
}

// New threads inherit the mask of their creator, so this has to run before they are started to
// cover them too.
void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The signals must already be blocked in all threads; otherwise one could be delivered the default
// way and end the process instead of waiting here.
int wait_stop_signal() {
  const sigset_t set = stop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  // The demangled text comes from malloc, hence std::free.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace vireon::platform
