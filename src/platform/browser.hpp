#pragma once
// URLs as the system reads them, and the hand-over to the default browser.
#include <optional>
#include <string>
#include <string_view>

namespace vireon::platform {

// The scheme and host of an absolute URI; nullopt when the system's URI parser rejects the text.
// The host is empty when the URI has none.
struct UriParts {
  std::string scheme;
  std::string host;
};
std::optional<UriParts> parse_uri(std::string_view text);

// Asks the desktop to open `url` in the default browser; false when it could not.
bool open_in_browser(const std::string& url);

}  // namespace vireon::platform
