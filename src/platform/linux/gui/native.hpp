#pragma once
// The GTK objects behind the platform's window and tray, for the Linux desktop tests that drive the
// toolkit directly. Nothing outside the platform and those tests includes this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "platform/web_window.hpp"

namespace vireon::platform::linux_native {

GtkWindow* gtk_window(const WebWindow& window);
WebKitWebView* web_view(const WebWindow& window);

// The tray's menu; nullptr before `start_tray` succeeded.
GtkMenu* tray_menu();
// The tray icon's title (its tooltip); empty before `start_tray` succeeded.
std::string tray_title();
// The tooltip of the XEmbed icon the indicator fell back to; nullopt while it uses none.
std::optional<std::string> tray_fallback_tooltip();

}  // namespace vireon::platform::linux_native
