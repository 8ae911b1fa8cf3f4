#pragma once
// The information dialog of failures the user must see.
#include <string_view>

namespace vireon::platform {

// An information dialog with an OK button (no owner window) that returns once closed; without a
// display, or when the toolkit cannot start, the caption and text go to standard error instead.
void message_box(std::string_view text, std::string_view caption);

}  // namespace vireon::platform
