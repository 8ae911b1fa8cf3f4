#pragma once
// Helpers shared by the pricing sources and their tests; not part of the module's interface.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::pricing {

// A price as read: NaN, infinite and negative values give 0.
double clean_price(double v) noexcept;

// Text holding a decimal number (surrounding blanks and a leading '+' allowed), else nullopt.
std::optional<double> parse_number_text(std::string_view s) noexcept;

// A file path written for an SQLite URI: everything but unreserved characters and '/' escaped, so
// that '?', '#' and '%' in a folder name cannot change what the URI means.
std::string uri_path(const std::filesystem::path& path);

}  // namespace vireon::pricing
