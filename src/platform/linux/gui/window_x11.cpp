// Window search, activation and title-bar attributes through Xlib, each call on a private display
// connection so that no thread shares the toolkit's connection.
#include "platform/window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace vireon::platform {
namespace {

constexpr long ICONIC_STATE = 3;   // WM_STATE value of a minimised window
constexpr long SOURCE_PAGER = 2;   // _NET_ACTIVE_WINDOW source: a pager, honoured by window managers
constexpr int MAX_TREE_DEPTH = 4;  // root → frame → client is as deep as top-level windows go

std::mutex CONNECTIONS_MU;
std::set<Display*> CONNECTIONS;  // private connections whose errors are ours to swallow
XErrorHandler PREVIOUS_HANDLER = nullptr;

std::mutex CALLS_MU;
std::vector<AttributeCall> CALLS;

// Errors on our own connections (a window that vanished during a walk) are expected and ignored;
// all others go to the handler that was in place before.
int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(CONNECTIONS_MU);
    if (CONNECTIONS.count(display) != 0) return 0;
  }
  return PREVIOUS_HANDLER != nullptr ? PREVIOUS_HANDLER(display, event) : 0;
}

class Connection {
 public:
  Connection() {
    init_window_support();
    display_ = XOpenDisplay(nullptr);
    if (display_ != nullptr) {
      std::lock_guard lock(CONNECTIONS_MU);
      CONNECTIONS.insert(display_);
    }
  }
  ~Connection() {
    if (display_ == nullptr) return;
    XSync(display_, False);
    {
      std::lock_guard lock(CONNECTIONS_MU);
      CONNECTIONS.erase(display_);
    }
    XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

 private:
  Display* display_ = nullptr;
};

// A window property as raw items; empty when absent.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;
  unsigned long items = 0;
};

Property read_property(const Connection& c, Window w, Atom name, Atom type) {
  Property p;
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.get(), w, name, 0, 1 << 16, False, type, &actual, &format, &items, &after,
                         &data) != Success) {
    return p;
  }
  if (data != nullptr && actual != None) {
    const std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    p.type = actual;
    p.format = format;
    p.items = items;
    p.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
  }
  if (data != nullptr) XFree(data);
  return p;
}

std::optional<std::string> window_title(const Connection& c, Window w) {
  const Property net = read_property(c, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"));
  if (net.format == 8) return net.bytes;
  const Property legacy = read_property(c, w, XA_WM_NAME, AnyPropertyType);
  if (legacy.format == 8) return legacy.bytes;
  return std::nullopt;
}

std::optional<Window> search(const Connection& c, Window w, std::string_view title, int depth) {
  if (depth > 0) {
    const auto name = window_title(c, w);
    // Embedded windows (a tray icon waiting for its tray) may carry the same title; they are not
    // the application's own top-level windows.
    if (name && *name == title && read_property(c, w, c.atom("_XEMBED_INFO"), AnyPropertyType).format == 0) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(c.get(), w, &attrs) != 0 && attrs.override_redirect == False &&
          attrs.c_class == InputOutput) {
        return w;
      }
    }
  }
  if (depth >= MAX_TREE_DEPTH) return std::nullopt;
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(c.get(), w, &root_return, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  // Topmost first, as a window search by title finds the front one first.
  for (unsigned int i = count; i-- > 0 && !found;) found = search(c, children[i], title, depth + 1);
  if (children != nullptr) XFree(children);
  return found;
}

void send_client_message(const Connection& c, Window target, Window about, Atom type, long event_mask,
                         std::initializer_list<long> data) {
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = about;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  int i = 0;
  for (long v : data) ev.xclient.data.l[i++] = v;
  XSendEvent(c.get(), target, False, event_mask, &ev);
}

}  // namespace

void init_window_support() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    PREVIOUS_HANDLER = XSetErrorHandler(on_x_error);
  });
}

std::optional<WindowHandle> find_window(std::string_view title) {
  Connection c;
  if (!c) return std::nullopt;
  const auto found = search(c, DefaultRootWindow(c.get()), title, 0);
  if (!found) return std::nullopt;
  return static_cast<WindowHandle>(*found);
}

bool is_iconic(WindowHandle window) {
  Connection c;
  if (!c) return false;
  const Atom wm_state = c.atom("WM_STATE");
  const Property p = read_property(c, window, wm_state, wm_state);
  if (p.format != 32 || p.items < 1) return false;
  long state = 0;
  std::memcpy(&state, p.bytes.data(), sizeof state);
  return state == ICONIC_STATE;
}

bool is_visible(WindowHandle window) {
  Connection c;
  if (!c) return false;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(c.get(), window, &attrs) == 0) return false;
  return attrs.map_state == IsViewable;
}

bool show_window(WindowHandle window, int command) {
  Connection c;
  if (!c) return false;
  // With no event mask the event goes to the client that created the window: its owner.
  send_client_message(c, window, window, c.atom(ACTIVATE_MESSAGE), NoEventMask, {command});
  XSync(c.get(), False);
  return true;
}

void force_foreground(WindowHandle window) {
  Connection c;
  if (!c) return;
  XRaiseWindow(c.get(), window);
  send_client_message(c, DefaultRootWindow(c.get()), window, c.atom("_NET_ACTIVE_WINDOW"),
                      SubstructureRedirectMask | SubstructureNotifyMask, {SOURCE_PAGER, CurrentTime, 0});
  XSync(c.get(), False);
}

bool set_window_attribute(WindowHandle window, std::uint32_t attribute, std::uint32_t value) {
  {
    std::lock_guard lock(CALLS_MU);
    CALLS.push_back({window, attribute, value});
  }
  switch (attribute) {
    case ATTR_USE_DARK_MODE: {
      Connection c;
      if (!c) return false;
      // The theme variant hint that window managers read to draw a dark or light frame.
      const Atom variant = c.atom("_GTK_THEME_VARIANT");
      if (value != 0) {
        static const char DARK[] = "dark";
        XChangeProperty(c.get(), window, variant, c.atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(DARK), static_cast<int>(sizeof DARK - 1));
      } else {
        XDeleteProperty(c.get(), window, variant);
      }
      XSync(c.get(), False);
      return true;
    }
    case ATTR_BORDER_COLOR:
    case ATTR_CAPTION_COLOR:
    case ATTR_TEXT_COLOR:
      return true;
    default:
      return false;
  }
}

std::vector<AttributeCall> attribute_calls() {
  std::lock_guard lock(CALLS_MU);
  return CALLS;
}

void clear_attribute_calls() {
  std::lock_guard lock(CALLS_MU);
  CALLS.clear();
}

}  // namespace vireon::platform
