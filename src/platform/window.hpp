#pragma once
// Finding, showing and raising the dashboard window by its title, and the title-bar attributes.
// The window handle is the native top-level window id (an X window on Linux). Every function opens
// its own connection to the display, so any thread may call it; without a display nothing is found.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vireon::platform {

using WindowHandle = std::uintptr_t;  // wide enough for a window pointer as well as an X id

// Show commands of `show_window`: the system's SW_SHOW and SW_RESTORE, named apart from the macros
// that the Windows headers define for them.
inline constexpr int SHOW_WINDOW = 5;
inline constexpr int RESTORE_WINDOW = 9;

// Name of the client message by which another process asks the window's owner to show it; the
// message's first number is the show command.
inline constexpr const char* ACTIVATE_MESSAGE = "_VIREON_ACTIVATE";

// Title-bar attributes, by their numbers.
inline constexpr std::uint32_t ATTR_USE_DARK_MODE = 20;
inline constexpr std::uint32_t ATTR_BORDER_COLOR = 34;
inline constexpr std::uint32_t ATTR_CAPTION_COLOR = 35;
inline constexpr std::uint32_t ATTR_TEXT_COLOR = 36;

// Prepares the process for the calls below (an error handler for the private display
// connections). Call once early, before the window toolkit starts; the other calls do it too.
void init_window_support();

// The first top-level window whose title is exactly `title` (the UTF-8 window name, else the
// legacy name), hidden windows included; nullopt when there is none or no display.
std::optional<WindowHandle> find_window(std::string_view title);

// Minimised (iconic state) and visible (mapped and viewable).
bool is_iconic(WindowHandle window);
bool is_visible(WindowHandle window);

// Asks the window's owner to show (SHOW_WINDOW) or restore (RESTORE_WINDOW) the window; false when the
// request could not be sent.
bool show_window(WindowHandle window, int command);

// Raises the window and asks the window manager to activate it.
void force_foreground(WindowHandle window);

// Sets one title-bar attribute. On Linux attribute 20 selects the dark (non-zero) or light theme
// variant of the window; the colour attributes have no native counterpart and are only recorded.
// Every call is recorded (see `attribute_calls`). False for an unknown attribute or when the
// window could not be reached.
bool set_window_attribute(WindowHandle window, std::uint32_t attribute, std::uint32_t value);

struct AttributeCall {
  WindowHandle window = 0;
  std::uint32_t attribute = 0;
  std::uint32_t value = 0;
  bool operator==(const AttributeCall&) const = default;
};

// The attribute calls of this process so far, in call order.
std::vector<AttributeCall> attribute_calls();
void clear_attribute_calls();

}  // namespace vireon::platform
