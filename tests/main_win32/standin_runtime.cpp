// A stand-in for the installed WebView2 runtime's EmbeddedBrowserWebView.dll, built from the
// program's own declarations of the interfaces: it answers the environment, controller and view
// calls as the runtime would (completions from the caller's message loop, not inside the call),
// fetches the page a navigation names from the loopback service and reports that navigation as
// complete, and writes every call it was asked into "standin.log" beside itself, one line each.
// `vr_standin_fail(kind)` plays a failed browser process (0) or renderer (1) for the tests.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/gui/webview2.hpp"

namespace wv = vireon::platform::webview2;

namespace {

// Plays the browser engine inside the calling process. Work that must finish later is wrapped in a
// std::function and posted to a message-only window, so completion handlers run on the thread that
// pumps that window's messages. The path goes from the exported create call to an Environment,
// from there to a Controller that owns a View, and from the View's Navigate or Reload through a
// worker thread back to the loop. Handlers get an extra reference before they are queued or stored
// and lose it after their last use. Without a running message loop on the thread that made the
// first call, no completion arrives.
constexpr UINT MSG_RUN = WM_APP + 77;

// Held while a line is written, because the page-fetching threads and the loop thread both call
// report().
std::mutex LOG_MU;

// A length of -1 makes the counted size include the terminator: L"ab" gives n = 3, so the string
// gets 2 characters and the second call puts its final zero on the string's own terminator. An
// empty or unconvertible text gives an empty string.
std::string utf8(const wchar_t* w) {
  if (w == nullptr) return "(null)";
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring own_folder() {
  HMODULE self = nullptr;
  // Looking the module up by an address inside it yields this DLL and not the program that loaded
  // it. The reference count stays unchanged, so there is no handle to free afterwards.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&own_folder), &self);
  wchar_t path[MAX_PATH] = L"";
  GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring p = path;
  return p.substr(0, p.find_last_of(L'\\'));
}

// Opens and closes the file for each line, so a line is on disk when the call returns and the
// tests can read or delete the log in between. Binary mode keeps the ending a bare "\n", which the
// tests search for. If the file can't be opened, the line is dropped.
void report(const std::string& line) {
  std::lock_guard lock(LOG_MU);
  const std::wstring path = own_folder() + L"\\standin.log";
  FILE* f = _wfopen(path.c_str(), L"ab");
  if (f == nullptr) return;
  std::fputs((line + "\n").c_str(), f);
  std::fclose(f);
}

// Runs `fn` later from the message loop of the thread that made this window.
HWND POSTER = nullptr;
LRESULT CALLBACK poster_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == MSG_RUN) {
    // Takes over the function object that later() allocated, so it is freed once it has run.
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
    (*fn)();
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}
// The window belongs to the thread that makes the first call, and every function runs there. That
// first call comes from the exported create function, before any worker thread exists, so the
// unguarded check of POSTER holds. Later calls may come from any thread, as PostMessageW crosses
// threads.
void later(std::function<void()> fn) {
  if (POSTER == nullptr) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = poster_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"VrStandinPoster";
    RegisterClassW(&cls);
    POSTER =
        CreateWindowW(L"VrStandinPoster", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
  }
  PostMessageW(POSTER, MSG_RUN, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}

// The HTTP status of GET `uri` on 127.0.0.1, 0 when there is no answer.
int fetch_status(const std::string& uri) {
  const std::string prefix = "http://127.0.0.1:";
  if (uri.rfind(prefix, 0) != 0) return 0;
  const std::size_t slash = uri.find('/', prefix.size());
  const std::string port = uri.substr(prefix.size(), slash - prefix.size());
  const std::string path = slash == std::string::npos ? "/" : uri.substr(slash);
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    // Zero-filled and read one byte short, so the text is terminated whatever arrives.
    char head[64] = {};
    const int n = recv(s, head, sizeof(head) - 1, 0);
    // The code starts at index 9 and atoi stops at the space behind it. An answer of 12 bytes or
    // fewer leaves the status at 0.
    if (n > 12) status = std::atoi(head + 9);  // "HTTP/1.1 200"
  }
  closesocket(s);
  return status;
}

// The IUnknown part shared by every object here. The count starts at 1, so whoever calls new owns
// a reference and must release it. QueryInterface knows IUnknown and the ids given to the
// constructor; with an empty list it answers IUnknown alone.
template <class I>
class Object : public I {
 public:
  explicit Object(std::vector<GUID> iids) : iids_(std::move(iids)) {}
  // Virtual because Release() deletes through this base, and View and Controller give back their
  // references in their destructors.
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    bool known = IsEqualGUID(riid, IID_IUnknown);
    for (const GUID& g : iids_) known = known || IsEqualGUID(riid, g);
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<I*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local, since refs_ is gone once the object has deleted itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::vector<GUID> iids_;
  std::atomic<ULONG> refs_{1};
};

// Fills an interface slot that the tests don't need. The override keyword makes the build fail if
// the interface has no slot of that name.
#define VR_STUB(n)                                  \
  HRESULT STDMETHODCALLTYPE unused_##n() override { \
    return E_NOTIMPL;                               \
  }

// Keeps no values: a setter either logs its switch through put(), as in "setting host_objects 0",
// or accepts it silently, and the getters answer E_NOTIMPL.
class Settings final : public Object<wv::Settings> {
 public:
  Settings() : Object({}) {}
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return put("script", v); }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return put("web_message", v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return put("status_bar", v); }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return put("host_objects", v); }

 private:
  static HRESULT put(const char* what, BOOL v) {
    report(std::string("setting ") + what + " " + (v ? "1" : "0"));
    return S_OK;
  }
};

class NavigationArgs final : public Object<wv::NavigationCompletedEventArgs> {
 public:
  explicit NavigationArgs(bool ok) : Object({}), ok_(ok) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = ok_ ? TRUE : FALSE;
    return S_OK;
  }

 private:
  bool ok_;
};

class FailedArgs final : public Object<wv::ProcessFailedEventArgs> {
 public:
  explicit FailedArgs(int kind) : Object({}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  int kind_;
};

class View;
// Not an owning pointer: the newest View sets it in its constructor and clears it in its
// destructor.
View* LATEST_VIEW = nullptr;

class View final : public Object<wv::WebView> {
 public:
  View() : Object({}) { LATEST_VIEW = this; }
  ~View() override {
    // An older view may die after its successor was made, and must then leave the successor's
    // pointer in place.
    if (LATEST_VIEW == this) LATEST_VIEW = nullptr;
    for (auto* h : navigation_) h->Release();
    for (auto* h : failed_) h->Release();
    for (auto* h : messages_) h->Release();
  }
  // Each call makes a new object whose first reference passes to the caller.
  HRESULT STDMETHODCALLTYPE get_Settings(wv::Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  // Hands out a copy from the COM task allocator, which the caller frees. Each byte of uri_
  // becomes one wide character, which is exact for ASCII URIs.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    const std::wstring w(uri_.begin(), uri_.end());
    *uri = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
    wcscpy(*uri, w.c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Remembered because Reload() fetches it again and get_Source() reports it.
    uri_ = utf8(uri);
    report("navigate " + uri_);
    go();
    return S_OK;
  }
  VR_STUB(navigate_to_string)
  VR_STUB(add_navigation_starting)
  VR_STUB(remove_navigation_starting)
  VR_STUB(add_content_loading)
  VR_STUB(remove_content_loading)
  VR_STUB(add_source_changed)
  VR_STUB(remove_source_changed)
  VR_STUB(add_history_changed)
  VR_STUB(remove_history_changed)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(wv::NavigationCompletedEventHandler* h,
                                                    wv::EventToken* token) override {
    // The list holds its own reference until the view's destructor releases it.
    h->AddRef();
    navigation_.push_back(h);
    // The tokens are fixed numbers, 1 to 3 by kind of event, since the matching remove calls are
    // stubs and never look at them.
    token->value = 1;
    report("add navigation_completed");
    return S_OK;
  }
  VR_STUB(remove_navigation_completed)
  VR_STUB(add_frame_navigation_starting)
  VR_STUB(remove_frame_navigation_starting)
  VR_STUB(add_frame_navigation_completed)
  VR_STUB(remove_frame_navigation_completed)
  VR_STUB(add_script_dialog_opening)
  VR_STUB(remove_script_dialog_opening)
  VR_STUB(add_permission_requested)
  VR_STUB(remove_permission_requested)
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv::ProcessFailedEventHandler* h,
                                              wv::EventToken* token) override {
    h->AddRef();
    failed_.push_back(h);
    token->value = 2;
    report("add process_failed");
    return S_OK;
  }
  VR_STUB(remove_process_failed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
                                                                wv::StringCompletedHandler* h) override {
    report("document script " + std::to_string(std::wcslen(script)) + " chars");
    complete(h, L"\"1\"");
    return S_OK;
  }
  VR_STUB(remove_script_to_execute_on_document_created)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, wv::StringCompletedHandler* h) override {
    std::string text = utf8(script);
    // Line breaks become spaces so that a script of several lines still takes one log line; the
    // text is then cut at 120 bytes.
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    report("execute " + text.substr(0, 120));
    complete(h, L"null");
    return S_OK;
  }
  VR_STUB(capture_preview)
  HRESULT STDMETHODCALLTYPE Reload() override {
    report("reload");
    go();
    return S_OK;
  }
  VR_STUB(post_web_message_as_json)
  VR_STUB(post_web_message_as_string)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv::WebMessageReceivedEventHandler* h,
                                                   wv::EventToken* token) override {
    h->AddRef();
    // Stored and released like the others, but no message is ever sent to these handlers.
    messages_.push_back(h);
    token->value = 3;
    return S_OK;
  }

  // Calls the handlers directly, inside the caller's own call, unlike the completions, which wait
  // for the loop.
  void fail(int kind) {
    report("process failed " + std::to_string(kind));
    for (auto* h : failed_) {
      auto* args = new FailedArgs(kind);
      h->Invoke(this, args);
      args->Release();
    }
  }

 private:
  static void complete(wv::StringCompletedHandler* h, const wchar_t* result) {
    if (h == nullptr) return;
    // Covers the time in the queue, when the caller may already have let go of the handler. The
    // result text is copied into the closure for the same reason. A null handler means nobody
    // waits, so nothing is posted.
    h->AddRef();
    later([h, r = std::wstring(result)] {
      h->Invoke(S_OK, r.c_str());
      h->Release();
    });
  }
  // The page is fetched on a thread of its own, as the browser would; its completion comes from the loop.
  void go() {
    // Keeps the view alive while the thread and the queued completion use it; the matching
    // Release() comes after the last handler.
    AddRef();
    // A copy, because another Navigate may change uri_ while the worker is still fetching.
    const std::string uri = uri_;
    std::thread([this, uri] {
      const int status = fetch_status(uri);
      report("loaded " + uri + " " + std::to_string(status));
      // Back on the loop thread, so navigation_ is touched by that thread alone and needs no lock.
      // Only status 200 counts as success; a refused connection gives 0 and thus a completed but
      // failed navigation.
      later([this, status] {
        for (auto* h : navigation_) {
          auto* args = new NavigationArgs(status == 200);
          h->Invoke(this, args);
          args->Release();
        }
        Release();
      });
    }).detach();
  }

  std::string uri_;
  std::vector<wv::NavigationCompletedEventHandler*> navigation_;
  std::vector<wv::ProcessFailedEventHandler*> failed_;
  std::vector<wv::WebMessageReceivedEventHandler*> messages_;
};

// Owns one View for its whole life through the reference the View was born with. Callers that took
// a reference of their own can keep the view beyond it.
class Controller final : public Object<wv::Controller2> {
 public:
  Controller() : Object({wv::IID_CONTROLLER2}), view_(new View()) {}
  ~Controller() override { view_->Release(); }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    report(std::string("visible ") + (visible ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
  VR_STUB(get_zoom_factor)
  VR_STUB(put_zoom_factor)
  VR_STUB(add_zoom_factor_changed)
  VR_STUB(remove_zoom_factor_changed)
  VR_STUB(set_bounds_and_zoom_factor)
  HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
    report("move_focus " + std::to_string(reason));
    return S_OK;
  }
  VR_STUB(add_move_focus_requested)
  VR_STUB(remove_move_focus_requested)
  VR_STUB(add_got_focus)
  VR_STUB(remove_got_focus)
  VR_STUB(add_lost_focus)
  VR_STUB(remove_lost_focus)
  VR_STUB(add_accelerator_key_pressed)
  VR_STUB(remove_accelerator_key_pressed)
  VR_STUB(get_parent_window)
  VR_STUB(put_parent_window)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  // Only logged: the view lives on until its references are released.
  HRESULT STDMETHODCALLTYPE Close() override {
    report("close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::WebView** webview) override {
    view_->AddRef();
    *webview = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(wv::Color*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv::Color c) override {
    char text[32];
    // Alpha comes first, so an opaque #0B0D10 is written as "background FF0B0D10".
    std::snprintf(text, sizeof(text), "background %02X%02X%02X%02X", c.a, c.r, c.g, c.b);
    report(text);
    return S_OK;
  }

 private:
  View* view_;
};

class Environment final : public Object<wv::Environment> {
 public:
  Environment() : Object({}) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                         wv::ControllerCompletedHandler* h) override {
    wchar_t cls[64] = L"";
    GetClassNameW(parent, cls, 64);
    report("controller parent class " + utf8(cls));
    h->AddRef();
    later([h] {
      auto* c = new Controller();
      h->Invoke(S_OK, c);
      // Drops the creation reference, so the controller survives only if the handler took one of
      // its own.
      c->Release();
      h->Release();
    });
    return S_OK;
  }
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool checked, int runtime_type, LPCWSTR user_data_folder,
                                                IUnknown* options, wv::EnvironmentCompletedHandler* handler) {
  wchar_t colour[32] = L"";
  GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour, 32);
  // Logged before the handler is checked, so a call refused with E_POINTER leaves its line too. An
  // unset variable leaves the colour empty.
  report("environment checked " + std::to_string(checked ? 1 : 0) + " type " + std::to_string(runtime_type) +
         " options " + (options != nullptr ? "set" : "none") + " profile " + utf8(user_data_folder) +
         " colour " + utf8(colour));
  if (handler == nullptr) return E_POINTER;
  handler->AddRef();
  later([handler] {
    auto* env = new Environment();
    handler->Invoke(S_OK, env);
    env->Release();
    handler->Release();
  });
  return S_OK;
}

// For the tests: the latest view's browser process (0) or renderer (1) fails.
extern "C" __declspec(dllexport) void vr_standin_fail(int kind) {
  if (LATEST_VIEW != nullptr) LATEST_VIEW->fail(kind);
}
