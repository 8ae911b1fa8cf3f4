#pragma once
// Helpers of the window tests: waiting with a bound, and looking at windows from the outside
// through a display connection of the test's own (as a window manager or another program would).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// An RGB picture, three bytes per pixel, rows top to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  unsigned long at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3;
    return (static_cast<unsigned long>(rgb[i]) << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
  }
};

// What the dashboard's headline shows in a picture of it (dark theme): the row of figure cards is
// the first band of rows at least 40 % of whose pixels have the card colour, and its figures are
// the pixels of the text colour inside that band.
struct Headline {
  int top = -1, bottom = -1;  // the band of card rows, -1 when there is none
  long figure_pixels = 0;
};

inline bool near_colour(unsigned long px, unsigned long rgb, int tolerance) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((px >> shift) & 0xFF), b = static_cast<int>((rgb >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

inline Headline headline_of(const Picture& pic) {
  constexpr unsigned long CARD = 0x12151A;  // --card
  constexpr unsigned long TEXT = 0xE6E8EB;  // --text
  Headline h;
  for (int y = 0; y < pic.height; ++y) {
    long card = 0;
    for (int x = 0; x < pic.width; ++x) card += pic.at(x, y) == CARD ? 1 : 0;
    const bool card_row = card * 10 >= static_cast<long>(pic.width) * 4;
    if (card_row && h.top < 0) h.top = y;
    if (!card_row && h.top >= 0) {
      h.bottom = y;
      break;
    }
  }
  if (h.top < 0) return h;
  if (h.bottom < 0) h.bottom = pic.height;
  for (int y = h.top; y < h.bottom; ++y) {
    for (int x = 0; x < pic.width; ++x) h.figure_pixels += near_colour(pic.at(x, y), TEXT, 40) ? 1 : 0;
  }
  return h;
}

// Figures stand in the headline cards: six cards of figures give well over a thousand
// text-coloured pixels, six dashes drawn in the text colour under three hundred (and muted dashes,
// as the page draws them while it loads, none).
inline constexpr long FIGURE_PIXELS = 600;
inline bool figures_visible(const Picture& pic) {
  return headline_of(pic).figure_pixels >= FIGURE_PIXELS;
}

// A binary PPM file (P6, 8 bits) as a picture; nullopt when it is no such file.
inline std::optional<Picture> read_ppm(const std::string& bytes) {
  std::size_t at = 0;
  const auto token = [&]() -> std::string {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    const std::size_t start = at;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    return bytes.substr(start, at - start);
  };
  if (token() != "P6") return std::nullopt;
  Picture pic;
  pic.width = std::atoi(token().c_str());
  pic.height = std::atoi(token().c_str());
  if (token() != "255" || pic.width <= 0 || pic.height <= 0) return std::nullopt;
  ++at;  // the one blank after the header
  const std::size_t n = static_cast<std::size_t>(pic.width) * static_cast<std::size_t>(pic.height) * 3;
  if (bytes.size() < at + n) return std::nullopt;
  pic.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  return pic;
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

  // The window's pixels now; an empty picture when it is not viewable.
  Picture picture(unsigned long w) const {
    Picture pic;
    const auto [width, height] = size(w);
    if (width <= 0 || height <= 0 || !viewable(w)) return pic;
    XImage* img = XGetImage(d_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
    if (img == nullptr) return pic;
    pic.width = width;
    pic.height = height;
    pic.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::size_t i = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long px = XGetPixel(img, x, y);
        pic.rgb[i++] = static_cast<std::uint8_t>((px >> 16) & 0xFF);
        pic.rgb[i++] = static_cast<std::uint8_t>((px >> 8) & 0xFF);
        pic.rgb[i++] = static_cast<std::uint8_t>(px & 0xFF);
      }
    }
    XDestroyImage(img);
    return pic;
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
