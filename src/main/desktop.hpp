#pragma once
// The desktop side of the program: the dashboard window, the tray and the window loop, and the
// hand-over to an already running instance.
#include <optional>

namespace vireon::shell {

// Opens the window on the service at `port`, starts the tray and runs the window loop; the exit
// code when the loop returns, or nullopt when no desktop can be shown (the caller then serves
// headless).
std::optional<int> run_desktop(int port);

// Second launch: finds the running instance's window and brings it forward; whether one was found.
bool activate_existing();

}  // namespace vireon::shell
