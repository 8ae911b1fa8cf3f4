#pragma once
// The desktop side of the program: the dashboard window, the tray and the window loop, and the
// hand-over to an already running instance.
#include <optional>
#include <string>
#include <string_view>

#include "platform/web_window.hpp"

namespace vireon::shell {

// Caption of the notice shown when the window cannot show the dashboard; not the window's title,
// so that the search for the window by its title never finds the notice.
inline constexpr std::string_view VIEW_FAILED_CAPTION = "Vireon：无法显示面板窗口";

// What the user can do about each missing or failed piece of the web view.
std::string_view view_failed_advice(platform::ViewProblem problem);

// The notice's text: why the web view did not start, what to do about it, and where the dashboard
// is served meanwhile.
std::string view_failed_text(platform::ViewProblem problem, const std::string& reason,
                             const std::string& address);

class Window;

// Logs that the web view did not start and tells the user, in the window in place of the page and
// in a message box, with the dashboard's address; the service and the tray carry on.
void report_view_failed(Window& window, platform::ViewProblem problem, const std::string& reason,
                        const std::string& address);

// Opens the window on the service at `port`, starts the tray and runs the window loop; the exit
// code when the loop returns, or nullopt when no desktop can be shown (the caller then serves
// headless).
std::optional<int> run_desktop(int port);

// Second launch: finds the running instance's window and brings it forward; whether one was found.
bool activate_existing();

}  // namespace vireon::shell
