// The web window: a Win32 top-level window holding a WebView2 controller. The engine is a
// WebView2Loader.dll beside the program or the installed runtime itself (webview_runtime.hpp);
// without either the window stays an empty frame and `on_view_failed` says why. A browser process
// that fails is started again with a new view; a failed renderer reloads the page. The view takes
// the keyboard focus whenever the window is activated, and the window follows the DPI of the
// monitor it is on. Operations from other threads are posted to the window's thread.
#include "platform/web_window.hpp"
#include "platform/win32/gui/icon.hpp"
#include "platform/win32/gui/json_message.hpp"
#include "platform/win32/gui/native.hpp"
#include "platform/win32/gui/webview2.hpp"
#include "platform/win32/gui/webview_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace vireon::platform {
namespace {

constexpr UINT MSG_RUN = WM_APP + 10;           // lParam: a heap std::function<void()> to run
constexpr UINT MSG_VIEW_FAILED = WM_APP + 11;   // the view could not start; the reason is in Impl
constexpr UINT MSG_RESTART_VIEW = WM_APP + 12;  // the browser process failed: a new view
constexpr int BASE_DPI = 96;
// New views after a failed browser process without a page loaded in between; then the window
// says that the view failed.
constexpr int MAX_VIEW_RESTARTS = 3;
// The colour the view paints before the page does, for views made before the controller's own
// setting applies (AARRGGBB).
constexpr const wchar_t* BACKGROUND_VARIABLE = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";

// A COM object implementing one completion or event interface through a function.
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  // The count starts at 1 for the creator, who must call Release once; `iid` is the one interface
  // besides IUnknown that the object answers to.
  Callback(const GUID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      // COM requires a successful query to add a reference, which the caller then releases.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ must not be read once the object has deleted
    // itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  GUID iid_;
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// `with` hands a new callback to `use` and drops this side's reference afterwards.
template <class Interface, class... Args>
struct CallbackOf {
  // If `use` passes the callback to something that keeps a reference, the object lives on until
  // that is released. If nothing kept one, the count goes from 1 to 0 at the Release below and the
  // object is deleted there. The returned code is that of `use`, not of the callback's own run.
  template <class Fn, class Use>
  static HRESULT with(const GUID& iid, Fn fn, Use use) {
    auto* cb = new Callback<Interface, Args...>(iid, std::function<HRESULT(Args...)>(std::move(fn)));
    const HRESULT hr = use(static_cast<Interface*>(cb));
    cb->Release();
    return hr;
  }
};

// Takes ownership of a string from the COM task allocator: the copy is made first, then the
// original is freed. Null gives an empty string, so callers may pass an unset out value.
std::string take_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = win32_native::narrow(text);
  CoTaskMemFree(text);
  return out;
}

std::wstring env_wide(const wchar_t* name) {
  // The first call returns the size with the terminator, the second the length without it: for a
  // five-character value n is 6 and got is 5.
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, out.data(), n);
  // If the variable grew between the two calls, got is the larger size needed and nothing usable
  // was copied, so the result is empty.
  out.resize(got < n ? got : 0);
  return out;
}

// The browser profile of the window: in the program's own data folder, because the default (beside
// the executable) is not writable in an installed program folder.
std::wstring user_data_folder() {
  std::wstring base = env_wide(L"LOCALAPPDATA");
  // The fallback is the temp folder, whose path ends in a backslash; that is trimmed so that the
  // join below does not double it.
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    base.assign(temp, n);
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  }
  const std::wstring dir = base + L"\\Vireon";
  // The result is not tested because the call also fails when the folder already exists. The last
  // level, WebView2, is left for the browser runtime to make.
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir + L"\\WebView2";
}

std::string hresult_text(HRESULT hr) {
  // The text takes 11 bytes with its terminator: E_FAIL becomes 0x80004005.
  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(hr));
  return code;
}

// Turns "#0B0D10" into RGB(0x0B, 0x0D, 0x10). The bytes are taken apart and put together again
// because COLORREF keeps red in the lowest byte, while the CSS number has it in the highest.
COLORREF parse_colour(const std::string& css, COLORREF fallback) {
  if (css.size() != 7 || css[0] != '#') return fallback;
  char* end = nullptr;
  const unsigned long v = std::strtoul(css.c_str() + 1, &end, 16);
  // The parse must reach the end of the string: "#12G456" stops at the G and gives the fallback.
  if (end != css.c_str() + 7) return fallback;
  return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// The image whose width is closest to `size`, as an icon; nullptr when there are none.
HICON pick_icon(const std::vector<RgbaImage>& images, int size) {
  const RgbaImage* best = nullptr;
  for (const RgbaImage& img : images) {
    // The comparison is strict, so the earlier image wins a tie: for size 32 with widths 16 and
    // 48, both 16 away, the first in the list is kept.
    if (best == nullptr || std::abs(img.width - size) < std::abs(best->width - size)) best = &img;
  }
  return best != nullptr ? win32_native::icon_from_rgba(*best) : nullptr;
}

// Converts a 96 dpi length to the given density, rounded to nearest: 640 at 144 dpi is 960.
int scaled(int pixels, int dpi) {
  return MulDiv(pixels, dpi, BASE_DPI);
}

using DpiForWindowFn = UINT(WINAPI*)(HWND);

// GetDpiForWindow where the system has it (Windows 10 1607 and later), else nullptr.
DpiForWindowFn dpi_for_window() {
  static const DpiForWindowFn fn = reinterpret_cast<DpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  return fn;
}

std::wstring background_value(COLORREF colour) {
  wchar_t text[16];
  wsprintfW(text, L"FF%02X%02X%02X", GetRValue(colour), GetGValue(colour), GetBValue(colour));
  return text;
}

}  // namespace

// The message is pasted in unquoted, so it must already be a JavaScript expression: {a:1} gives
// window.chrome.webview.postMessage({a:1}); as the statement.
std::string post_message_statement(std::string_view /*handler*/, std::string_view message) {
  // The web view has one channel to the host; the handler's name does not appear in the page.
  return "window.chrome.webview.postMessage(" + std::string(message) + ");";
}

struct WebWindow::Impl {
  WebWindow* owner = nullptr;
  HWND window = nullptr;
  DWORD thread = 0;
  HBRUSH background = nullptr;
  COLORREF colour = RGB(0x0B, 0x0D, 0x10);
  HICON big_icon = nullptr;
  HICON small_icon = nullptr;
  int min_width = 0;
  int min_height = 0;
  std::wstring url;
  std::wstring start_script;
  bool shown_once = false;
  int restarts = 0;
  ViewProblem problem = ViewProblem::engine_missing;
  std::string failure;
  std::wstring placeholder;
  webview2::Controller* controller = nullptr;
  webview2::WebView* view = nullptr;

  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The first message that carries the Impl pointer, given as the last argument of
    // CreateWindowExW; it is stored on the window so that later messages can find it.
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Covers messages sent before WM_NCCREATE, such as the first WM_GETMINMAXINFO, and those that
    // arrive after the pointer has been cleared.
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(hwnd, message, wparam, lparam);
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case MSG_RUN: {
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
        (*fn)();
        return 0;
      }
      case MSG_VIEW_FAILED:
        if (owner->on_view_failed) owner->on_view_failed(problem, failure);
        return 0;
      case MSG_RESTART_VIEW:
        release_view();
        if (restarts >= MAX_VIEW_RESTARTS) {
          fail(ViewProblem::view_failed, "WebView2 浏览器进程反复退出");
          return 0;
        }
        ++restarts;
        start_view();
        return 0;
      case WM_ACTIVATE:
        // The page takes the keys after a restore, an Alt+Tab or a second launch.
        if (LOWORD(wparam) != WA_INACTIVE) focus_view();
        break;
      case WM_SETFOCUS:
        focus_view();
        return 0;
      case WM_DPICHANGED: {
        // The window moved to a monitor of another scale: the system's suggested rectangle keeps
        // it the same size to the eye.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
      }
      case WM_SIZE:
        fit_view();
        if (view == nullptr && !placeholder.empty()) InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
      case WM_PAINT:
        if (view == nullptr && !placeholder.empty()) {
          paint_placeholder(hwnd);
          return 0;
        }
        break;
      case WM_GETMINMAXINFO: {
        const int dpi = dpi_of(hwnd);
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        info->ptMinTrackSize.x = scaled(min_width, dpi);
        info->ptMinTrackSize.y = scaled(min_height, dpi);
        return 0;
      }
      case WM_SHOWWINDOW:
        if (controller != nullptr) controller->put_IsVisible(wparam != 0 ? TRUE : FALSE);
        // Only the first showing: later ones keep the title bar the page chose.
        if (wparam != 0 && !shown_once) {
          shown_once = true;
          if (owner->on_shown) owner->on_shown();
        }
        break;
      case WM_MOVE:
        if (controller != nullptr) controller->NotifyParentWindowPositionChanged();
        break;
      case WM_CLOSE: {
        const bool close = owner->on_closing ? owner->on_closing() : true;
        if (close) DestroyWindow(hwnd);
        return 0;
      }
      case WM_DESTROY:
        release_view();
        window = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // The placeholder text, centred in light grey on the window's colour.
  void paint_placeholder(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client{};
    GetClientRect(hwnd, &client);
    FillRect(dc, &client, background);
    const int dpi = dpi_of(hwnd);
    // A negative height asks for the character height without internal leading: 16 at 144 dpi is
    // passed as -24.
    HFONT font = CreateFontW(-scaled(16, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                             L"Microsoft YaHei UI");
    HGDIOBJ old = SelectObject(dc, font != nullptr ? font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xC8, 0xCC, 0xD2));
    // Lines no wider than a comfortable reading width, centred.
    const int margin = scaled(48, dpi);
    // At 96 dpi a client width of 1000 gives min(904, 640) = 640 and a left edge of 180; a width
    // of 500 gives 404 and a left edge of 48.
    const int width = std::min<int>(client.right - client.left - 2 * margin, scaled(640, dpi));
    const int left = client.left + (client.right - client.left - width) / 2;
    RECT box{left, client.top + margin, left + width, client.bottom - margin};
    RECT measure = box;
    // DT_CALCRECT changes the rectangle instead of drawing, so a copy is measured and `box` keeps
    // its full width for the real drawing.
    DrawTextW(dc, placeholder.c_str(), -1, &measure, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
    const int height = measure.bottom - measure.top;
    // With a box 504 high and text 100 high, the top moves down by 202. Text taller than the box
    // starts at the top margin and is clipped below.
    if (height < box.bottom - box.top) box.top += (box.bottom - box.top - height) / 2;
    DrawTextW(dc, placeholder.c_str(), -1, &box, DT_WORDBREAK | DT_CENTER);
    // A font must not be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(dc, old);
    if (font != nullptr) DeleteObject(font);
    EndPaint(hwnd, &ps);
  }

  static int dpi_of(HWND hwnd) {
    if (const DpiForWindowFn fn = dpi_for_window(); fn != nullptr && hwnd != nullptr) {
      const UINT dpi = fn(hwnd);
      if (dpi > 0) return static_cast<int>(dpi);
    }
    HDC dc = GetDC(hwnd);
    const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSX) : BASE_DPI;
    if (dc != nullptr) ReleaseDC(hwnd, dc);
    return dpi > 0 ? dpi : BASE_DPI;
  }

  void focus_view() {
    if (controller != nullptr) controller->MoveFocus(0);  // programmatic
  }

  void fit_view() {
    // WM_SIZE can arrive before there is a controller and then does nothing here; on_controller
    // calls this again to set the first size.
    if (controller == nullptr || window == nullptr) return;
    RECT bounds{};
    GetClientRect(window, &bounds);
    controller->put_Bounds(bounds);
  }

  // Close shuts the browser view down before the references are dropped. The pointers are cleared,
  // so a second call does nothing.
  void release_view() {
    if (controller != nullptr) {
      controller->Close();
      controller->Release();
      controller = nullptr;
    }
    if (view != nullptr) {
      view->Release();
      view = nullptr;
    }
  }

  void fail(ViewProblem what, std::string reason) {
    problem = what;
    failure = std::move(reason);
    if (window != nullptr) PostMessageW(window, MSG_VIEW_FAILED, 0, 0);
  }

  void start_view() {
    const win32_native::Engine engine = win32_native::find_engine();
    if (engine.loader == nullptr && engine.runtime == nullptr) return fail(engine.problem, engine.reason);
    // Against the white flash before the first paint, also in views the runtime makes before the
    // controller's colour applies; a colour the user set stays.
    if (GetEnvironmentVariableW(BACKGROUND_VARIABLE, nullptr, 0) == 0)
      SetEnvironmentVariableW(BACKGROUND_VARIABLE, background_value(colour).c_str());
    const std::wstring profile = user_data_folder();
    const HRESULT hr =
        CallbackOf<webview2::EnvironmentCompletedHandler, HRESULT, webview2::Environment*>::with(
            webview2::IID_ENVIRONMENT_COMPLETED,
            [this](HRESULT result, webview2::Environment* env) { return on_environment(result, env); },
            [&](webview2::EnvironmentCompletedHandler* cb) {
              if (engine.loader != nullptr) return engine.loader(nullptr, profile.c_str(), nullptr, cb);
              return engine.runtime(true, webview2::RUNTIME_INSTALLED, profile.c_str(), nullptr, cb);
            });
    if (FAILED(hr)) fail(ViewProblem::engine_failed, "WebView2 运行时无法启动（" + hresult_text(hr) + "）");
  }

  HRESULT on_environment(HRESULT result, webview2::Environment* env) {
    if (FAILED(result) || env == nullptr) {
      fail(ViewProblem::engine_failed, "WebView2 运行时无法启动（" + hresult_text(result) + "）");
      return S_OK;
    }
    if (window == nullptr) return S_OK;
    const HRESULT hr = CallbackOf<webview2::ControllerCompletedHandler, HRESULT, webview2::Controller*>::with(
        webview2::IID_CONTROLLER_COMPLETED,
        [this](HRESULT r, webview2::Controller* c) { return on_controller(r, c); },
        [&](webview2::ControllerCompletedHandler* cb) {
          return env->CreateCoreWebView2Controller(window, cb);
        });
    if (FAILED(hr)) fail(ViewProblem::view_failed, "WebView2 控件无法创建（" + hresult_text(hr) + "）");
    return S_OK;
  }

  HRESULT on_controller(HRESULT result, webview2::Controller* c) {
    if (FAILED(result) || c == nullptr) {
      fail(ViewProblem::view_failed, "WebView2 控件无法创建（" + hresult_text(result) + "）");
      return S_OK;
    }
    if (window == nullptr) return S_OK;  // destroyed while the view was starting
    c->AddRef();
    controller = c;
    if (FAILED(c->get_CoreWebView2(&view)) || view == nullptr) {
      release_view();
      fail(ViewProblem::view_failed, "WebView2 控件无法创建");
      return S_OK;
    }
    webview2::Controller2* c2 = nullptr;
    if (SUCCEEDED(c->QueryInterface(webview2::IID_CONTROLLER2, reinterpret_cast<void**>(&c2))) &&
        c2 != nullptr) {
      c2->put_DefaultBackgroundColor({255, GetRValue(colour), GetGValue(colour), GetBValue(colour)});
      c2->Release();
    }
    webview2::Settings* settings = nullptr;
    if (SUCCEEDED(view->get_Settings(&settings)) && settings != nullptr) {
      settings->put_IsScriptEnabled(TRUE);
      settings->put_IsWebMessageEnabled(TRUE);
      settings->put_AreHostObjectsAllowed(FALSE);  // the bridge is the only native surface
      settings->put_IsStatusBarEnabled(FALSE);
      settings->Release();
    }
    webview2::EventToken token{};
    CallbackOf<webview2::NavigationCompletedEventHandler, webview2::WebView*,
               webview2::NavigationCompletedEventArgs*>::
        with(
            webview2::IID_NAVIGATION_COMPLETED,
            [this](webview2::WebView*, webview2::NavigationCompletedEventArgs* args) {
              BOOL success = FALSE;
              if (args != nullptr && SUCCEEDED(args->get_IsSuccess(&success)) && success != FALSE)
                restarts = 0;
              if (owner->on_loaded) owner->on_loaded();
              return S_OK;
            },
            [&](webview2::NavigationCompletedEventHandler* cb) {
              return view->add_NavigationCompleted(cb, &token);
            });
    CallbackOf<webview2::WebMessageReceivedEventHandler, webview2::WebView*,
               webview2::WebMessageReceivedEventArgs*>::
        with(
            webview2::IID_WEB_MESSAGE_RECEIVED,
            [this](webview2::WebView*, webview2::WebMessageReceivedEventArgs* args) {
              return on_web_message(args);
            },
            [&](webview2::WebMessageReceivedEventHandler* cb) {
              return view->add_WebMessageReceived(cb, &token);
            });
    CallbackOf<webview2::ProcessFailedEventHandler, webview2::WebView*, webview2::ProcessFailedEventArgs*>::
        with(
            webview2::IID_PROCESS_FAILED,
            [this](webview2::WebView*, webview2::ProcessFailedEventArgs* args) {
              return on_process_failed(args);
            },
            [&](webview2::ProcessFailedEventHandler* cb) { return view->add_ProcessFailed(cb, &token); });
    // The start script is registered before the first navigation, so the first page has it too.
    CallbackOf<webview2::StringCompletedHandler, HRESULT, LPCWSTR>::with(
        webview2::IID_ADD_SCRIPT_COMPLETED, [](HRESULT, LPCWSTR) { return S_OK; },
        [&](webview2::StringCompletedHandler* cb) {
          return view->AddScriptToExecuteOnDocumentCreated(start_script.c_str(), cb);
        });
    controller->put_IsVisible(IsWindowVisible(window) != FALSE ? TRUE : FALSE);
    fit_view();
    if (GetForegroundWindow() == window) focus_view();
    view->Navigate(url.c_str());
    return S_OK;
  }

  // A failed browser process takes the view with it: a new one is made from the loop, outside
  // this call from the old view. A failed or hung renderer only needs the page again.
  HRESULT on_process_failed(webview2::ProcessFailedEventArgs* args) {
    int kind = -1;
    if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    if (kind == webview2::BROWSER_PROCESS_EXITED) {
      if (window != nullptr) PostMessageW(window, MSG_RESTART_VIEW, 0, 0);
    } else if ((kind == webview2::RENDER_PROCESS_EXITED || kind == webview2::RENDER_PROCESS_UNRESPONSIVE) &&
               view != nullptr) {
      view->Reload();
    }
    return S_OK;
  }

  HRESULT on_web_message(webview2::WebMessageReceivedEventArgs* args) {
    if (args == nullptr || !owner->on_message) return S_OK;
    LPWSTR source = nullptr;
    // Stays without a value when the source cannot be read, which the owner can tell apart from an
    // empty address.
    std::optional<std::string> page;
    if (SUCCEEDED(args->get_Source(&source)) && source != nullptr) page = take_string(source);
    LPWSTR json = nullptr;
    std::string text;
    if (SUCCEEDED(args->get_WebMessageAsJson(&json))) text = take_string(json);
    owner->on_message(page, win32_native::JsonMessage(text));
    return S_OK;
  }

  void execute(const std::wstring& script) {
    if (view == nullptr) return;  // no page to run it in
    CallbackOf<webview2::StringCompletedHandler, HRESULT, LPCWSTR>::with(
        webview2::IID_EXECUTE_SCRIPT_COMPLETED, [](HRESULT, LPCWSTR) { return S_OK; },
        [&](webview2::StringCompletedHandler* cb) { return view->ExecuteScript(script.c_str(), cb); });
  }

  // Runs `fn` now on the window's thread, or posts it there from any other thread.
  void on_window_thread(std::function<void()> fn) {
    if (GetCurrentThreadId() == thread) {
      fn();
      return;
    }
    // The function must outlive this call, so it moves to the heap. A successful post hands it to
    // the MSG_RUN case; otherwise it is deleted here and does not run.
    auto* boxed = new std::function<void()>(std::move(fn));
    if (window == nullptr || PostMessageW(window, MSG_RUN, 0, reinterpret_cast<LPARAM>(boxed)) == FALSE)
      delete boxed;
  }
};

WebWindow::WebWindow(const WebWindowOptions& options) : impl_(std::make_unique<Impl>()) {
  Impl* self = impl_.get();
  self->owner = this;
  self->thread = GetCurrentThreadId();
  self->colour = parse_colour(options.background, self->colour);
  self->background = CreateSolidBrush(self->colour);
  self->min_width = options.min_width;
  self->min_height = options.min_height;
  self->url = win32_native::widen(options.url);
  self->start_script = win32_native::widen(options.start_script);

  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = Impl::proc;
  cls.hInstance = win32_native::instance();
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.hbrBackground = self->background;
  cls.lpszClassName = win32_native::WEB_WINDOW_CLASS;
  RegisterClassExW(&cls);  // fails harmlessly when registered before

  const std::wstring title = win32_native::widen(options.title);
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : BASE_DPI;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  self->window =
      CreateWindowExW(0, win32_native::WEB_WINDOW_CLASS, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                      CW_USEDEFAULT, scaled(options.width, dpi), scaled(options.height, dpi), nullptr,
                      nullptr, win32_native::instance(), self);
  if (self->window == nullptr) throw std::runtime_error("the dashboard window could not be made");
  // Made at the system's DPI; on a monitor of another scale the window takes that monitor's.
  if (const int own = Impl::dpi_of(self->window); own != dpi) {
    SetWindowPos(self->window, nullptr, 0, 0, scaled(options.width, own), scaled(options.height, own),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The class's brush is shared by every window of the class; this window paints its own colour.
  SetClassLongPtrW(self->window, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(self->background));

  self->big_icon = pick_icon(options.icons, GetSystemMetrics(SM_CXICON));
  self->small_icon = pick_icon(options.icons, GetSystemMetrics(SM_CXSMICON));
  if (self->big_icon != nullptr)
    SendMessageW(self->window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(self->big_icon));
  if (self->small_icon != nullptr)
    SendMessageW(self->window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(self->small_icon));

  self->start_view();
}

WebWindow::~WebWindow() {
  Impl* self = impl_.get();
  if (self->window != nullptr) {
    // Cleared first, so that the messages of DestroyWindow bypass handle(): no callback runs and
    // no quit message is posted. That is also why the view has to be released by hand here.
    SetWindowLongPtrW(self->window, GWLP_USERDATA, 0);
    self->release_view();
    DestroyWindow(self->window);
    self->window = nullptr;
  }
  if (self->big_icon != nullptr) DestroyIcon(self->big_icon);
  if (self->small_icon != nullptr) DestroyIcon(self->small_icon);
  // The brush stays: the window class may still name it.
}

void WebWindow::show() {
  impl_->on_window_thread([self = impl_.get()] {
    // Tested when the function runs, since the window may have been destroyed after it was posted.
    if (self->window == nullptr) return;
    // SW_SHOW would leave a minimised window minimised, so that case needs SW_RESTORE.
    ShowWindow(self->window, IsIconic(self->window) != FALSE ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(self->window);
  });
}

void WebWindow::hide() {
  impl_->on_window_thread([self = impl_.get()] {
    // The resulting WM_SHOWWINDOW hides the view too; window and page stay alive for a later
    // show().
    if (self->window != nullptr) ShowWindow(self->window, SW_HIDE);
  });
}

// Does not ask on_closing, because no WM_CLOSE is sent. Windows lets only the owning thread
// destroy a window, hence the detour.
void WebWindow::destroy() {
  impl_->on_window_thread([self = impl_.get()] {
    if (self->window != nullptr) DestroyWindow(self->window);
  });
}

void WebWindow::run_script(std::string script) {
  impl_->on_window_thread(
      [self = impl_.get(), script = win32_native::widen(script)] { self->execute(script); });
}

void WebWindow::load(std::string url) {
  impl_->on_window_thread([self = impl_.get(), url = win32_native::widen(url)] {
    // Stored even without a view: on_controller navigates to whatever address is here when the
    // view becomes available.
    self->url = url;
    if (self->view != nullptr) self->view->Navigate(url.c_str());
  });
}

void WebWindow::show_placeholder(std::string text) {
  impl_->on_window_thread([self = impl_.get(), text = win32_native::widen(text)] {
    self->placeholder = text;
    if (self->window != nullptr) InvalidateRect(self->window, nullptr, TRUE);
  });
}

bool WebWindow::destroyed() const {
  return impl_->window == nullptr;
}

WindowHandle WebWindow::handle() const {
  return reinterpret_cast<WindowHandle>(impl_->window);
}

namespace win32_native {

// True from the moment on_controller obtains the view until release_view; it does not mean that a
// page has finished loading.
bool web_view_ready(const WebWindow& window) {
  return window.impl().view != nullptr;
}

}  // namespace win32_native
}  // namespace vireon::platform
