#pragma once
// The few WebView2 interfaces the dashboard window uses, declared from the public API reference
// (no SDK header exists for this tool chain). Each interface lists every method up to the last one
// used, in the documented order, because callers reach methods by their place in the table; methods
// that are never called are declared as placeholders with no parameters.
#include "platform/win32/gui/native.hpp"

#include <objbase.h>

namespace vireon::platform::webview2 {

// Identifies one event registration; the matching remove method would need it.
struct EventToken {
  __int64 value;
};

// Passed by value, so the order and size of the four bytes are part of the call. It differs from
// COLORREF, which has red in its lowest byte, so colours must be copied part by part: opaque
// #0B0D10 is {255, 0x0B, 0x0D, 0x10}.
struct Color {
  BYTE a;
  BYTE r;
  BYTE g;
  BYTE b;
};

// Each use fills exactly one place in the table. To start using such a method, replace its line
// with the real signature at the same position; adding, removing or moving a line shifts all the
// methods after it. Names must differ within a struct, as two equal ones would declare the same
// function twice.
#define VR_UNUSED(n) virtual HRESULT STDMETHODCALLTYPE unused_##n() = 0

// IUnknown takes places 0 to 2, so the first method here is at 3 and put_AreHostObjectsAllowed is
// at 16.
struct Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;
};

// Strings returned from here are allocated for the caller, who frees them with CoTaskMemFree.
struct WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Succeeds only when the page posted a plain string; get_WebMessageAsJson also covers objects
  // and numbers.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// Ending the list early is fine for objects the runtime makes, because a call only needs the right
// place, not the table's full length.
struct NavigationCompletedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;
};

// What failed: 0 the browser process (the view is gone), 1 a page's renderer, 2 an unresponsive
// renderer; the others (frames, helpers, the GPU process) recover by themselves.
enum ProcessFailedKind : int {
  BROWSER_PROCESS_EXITED = 0,
  RENDER_PROCESS_EXITED = 1,
  RENDER_PROCESS_UNRESPONSIVE = 2
};

struct ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

// Needed in advance because the handlers take a WebView and its methods take the handlers.
struct WebView;

struct ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, ProcessFailedEventArgs* args) = 0;
};

struct NavigationCompletedEventHandler : IUnknown {
  // For interfaces the host implements, the roles are reversed: the runtime calls Invoke by its
  // place, 3, so the parameters and calling convention must match exactly.
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, NavigationCompletedEventArgs* args) = 0;
};

struct WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, WebMessageReceivedEventArgs* args) = 0;
};

// Completion of AddScriptToExecuteOnDocumentCreated (the script's id) and of ExecuteScript (the
// result as JSON): the same shape.
struct StringCompletedHandler : IUnknown {
  // The text belongs to the runtime and must be copied if it is needed after the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR text) = 0;
};

struct WebView : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  VR_UNUSED(navigate_to_string);
  VR_UNUSED(add_navigation_starting);
  VR_UNUSED(remove_navigation_starting);
  VR_UNUSED(add_content_loading);
  VR_UNUSED(remove_content_loading);
  VR_UNUSED(add_source_changed);
  VR_UNUSED(remove_source_changed);
  VR_UNUSED(add_history_changed);
  VR_UNUSED(remove_history_changed);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(NavigationCompletedEventHandler* handler,
                                                            EventToken* token) = 0;
  VR_UNUSED(remove_navigation_completed);
  VR_UNUSED(add_frame_navigation_starting);
  VR_UNUSED(remove_frame_navigation_starting);
  VR_UNUSED(add_frame_navigation_completed);
  VR_UNUSED(remove_frame_navigation_completed);
  VR_UNUSED(add_script_dialog_opening);
  VR_UNUSED(remove_script_dialog_opening);
  VR_UNUSED(add_permission_requested);
  VR_UNUSED(remove_permission_requested);
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ProcessFailedEventHandler* handler,
                                                      EventToken* token) = 0;
  VR_UNUSED(remove_process_failed);
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
                                                                        StringCompletedHandler* handler) = 0;
  VR_UNUSED(remove_script_to_execute_on_document_created);
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, StringCompletedHandler* handler) = 0;
  VR_UNUSED(capture_preview);
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  VR_UNUSED(post_web_message_as_json);
  VR_UNUSED(post_web_message_as_string);
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedEventHandler* handler,
                                                           EventToken* token) = 0;
};

struct Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  VR_UNUSED(get_zoom_factor);
  VR_UNUSED(put_zoom_factor);
  VR_UNUSED(add_zoom_factor_changed);
  VR_UNUSED(remove_zoom_factor_changed);
  VR_UNUSED(set_bounds_and_zoom_factor);
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;  // 0: programmatic
  VR_UNUSED(add_move_focus_requested);
  VR_UNUSED(remove_move_focus_requested);
  VR_UNUSED(add_got_focus);
  VR_UNUSED(remove_got_focus);
  VR_UNUSED(add_lost_focus);
  VR_UNUSED(remove_lost_focus);
  VR_UNUSED(add_accelerator_key_pressed);
  VR_UNUSED(remove_accelerator_key_pressed);
  VR_UNUSED(get_parent_window);
  VR_UNUSED(put_parent_window);
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** webview) = 0;
};

// The controller's second version: the colour the view shows before the page paints.
struct Controller2 : Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;
  // Follows the inherited methods, at place 27. Reach it only through QueryInterface with
  // IID_CONTROLLER2, since a plain Controller may have a table that ends at 25.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

struct ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Controller* controller) = 0;
};

struct Environment : IUnknown {
  // A failing return value means the request was not accepted; otherwise the outcome comes through
  // the handler.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                                 ControllerCompletedHandler* handler) = 0;
};

struct EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Environment* environment) = 0;
};

#undef VR_UNUSED

// The loader's export that starts the browser runtime.
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                                                     IUnknown* options, EnvironmentCompletedHandler* handler);

// The installed runtime's own entry (EmbeddedBrowserWebView.dll), which the loader calls: the first
// argument is always true, the second 0 for an installed (Evergreen) runtime.
using CreateEnvironmentInternalFn = HRESULT(STDAPICALLTYPE*)(bool, int runtime_type, LPCWSTR user_data_folder,
                                                             IUnknown* options,
                                                             EnvironmentCompletedHandler* handler);
inline constexpr int RUNTIME_INSTALLED = 0;

// Interface ids, as published.
inline constexpr GUID IID_ENVIRONMENT_COMPLETED = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID IID_CONTROLLER_COMPLETED = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IID_NAVIGATION_COMPLETED = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr GUID IID_WEB_MESSAGE_RECEIVED = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IID_ADD_SCRIPT_COMPLETED = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr GUID IID_EXECUTE_SCRIPT_COMPLETED = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
inline constexpr GUID IID_PROCESS_FAILED = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
// Used the other way round: the host passes it to the runtime's controller to ask for Controller2.
inline constexpr GUID IID_CONTROLLER2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};

}  // namespace vireon::platform::webview2
