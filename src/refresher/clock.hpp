#pragma once
// Time texts of the dashboard: moments written in the fixed UTC+8 zone, and their parsing back.
#include <optional>
#include <string>
#include <string_view>

namespace vireon::refresher {

// Wall-clock seconds since the epoch, and a monotonic clock in seconds.
double wall_seconds();
double mono_seconds();

// The moment `epoch_seconds` in UTC+8, ISO 8601 to whole seconds with offset:
// 2025-01-31T14:05:09+08:00.
std::string cst_iso(double epoch_seconds);

// Epoch seconds of an ISO 8601 date-time ("YYYY-MM-DD[T ]HH:MM[:SS[.fff]]" with an optional "Z" or
// "+HH:MM" offset; no offset counts as UTC), nullopt when the text does not parse.
std::optional<double> parse_iso(std::string_view text);

}  // namespace vireon::refresher
