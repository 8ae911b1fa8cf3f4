// URI parsing and the default-browser launch through GIO.
#include <gio/gio.h>

#include "platform/browser.hpp"

namespace vireon::platform {

std::optional<UriParts> parse_uri(std::string_view text) {
  // GLib needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  GError* err = nullptr;
  GUri* uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, &err);
  if (uri == nullptr) {
    if (err != nullptr) g_error_free(err);
    return std::nullopt;
  }
  UriParts parts;
  // The strings belong to uri, so they are copied before it is released; "about:blank" has a
  // scheme but no host.
  if (const char* scheme = g_uri_get_scheme(uri)) parts.scheme = scheme;
  if (const char* host = g_uri_get_host(uri)) parts.host = host;
  g_uri_unref(uri);
  return parts;
}

bool open_in_browser(const std::string& url) {
  GError* err = nullptr;
  // True means the launch was accepted, not that the page opened.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err) != 0) return true;
  if (err != nullptr) g_error_free(err);
  return false;
}

}  // namespace vireon::platform
