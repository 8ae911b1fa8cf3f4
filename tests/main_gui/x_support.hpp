#pragma once
// Helpers of the window tests: waiting with a bound, and looking at windows from the outside
// through a display connection of the test's own (as a window manager or another program would).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vireon::testing {

// Calls `step` and then checks `done` until it holds or `limit` has passed; whether it held.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(30),
                     const std::function<void()>& step = {}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (step) step();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class XView {
 public:
  XView() : d_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;
  Display* get() const { return d_; }

  bool viewable(unsigned long w) const {
    XWindowAttributes a;
    return XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable;
  }

  // Width and height of the window itself (without a frame).
  std::pair<int, int> size(unsigned long w) const {
    XWindowAttributes a;
    if (XGetWindowAttributes(d_, w, &a) == 0) return {0, 0};
    return {a.width, a.height};
  }

  std::pair<int, int> min_size(unsigned long w) const {
    XSizeHints hints;
    long supplied = 0;
    if (XGetWMNormalHints(d_, w, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) return {0, 0};
    return {hints.min_width, hints.min_height};
  }

  std::optional<std::string> utf8_property(unsigned long w, const char* name) const {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1024, False, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success ||
        type == None) {
      if (data != nullptr) XFree(data);
      return std::nullopt;
    }
    std::string out(reinterpret_cast<const char*>(data), items);
    XFree(data);
    return out;
  }

  // What the window manager sends when the user clicks the close button.
  void request_close(unsigned long w) const {
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XSync(d_, False);
  }

  void iconify(unsigned long w) const {
    XIconifyWindow(d_, w, DefaultScreen(d_));
    XSync(d_, False);
  }

  // A real pointer click (through the XTest extension) at a point of the window.
  void click(unsigned long w, int x, int y) const {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d_, DefaultScreen(d_), rx, ry, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }

  // Share of the window's pixels that have exactly the colour 0xRRGGBB.
  double colour_share(unsigned long w, unsigned long rgb) const {
    const auto [width, height] = size(w);
    if (width <= 0 || height <= 0 || !viewable(w)) return 0;
    XImage* img = XGetImage(d_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    long hits = 0;
    for (int y = 0; y < height; y += 4) {
      for (int x = 0; x < width; x += 4) hits += (XGetPixel(img, x, y) & 0xFFFFFF) == rgb ? 1 : 0;
    }
    XDestroyImage(img);
    const long samples = static_cast<long>((width + 3) / 4) * ((height + 3) / 4);
    return static_cast<double>(hits) / static_cast<double>(samples);
  }

 private:
  Display* d_;
};

}  // namespace vireon::testing
