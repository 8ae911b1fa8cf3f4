#pragma once
// The one wall clock and monotonic clock of the program, and its one ISO 8601 parser: a lenient
// entry for dates found in other tools' data and a strict entry for the time stamps this program
// writes itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::core {

// Wall-clock seconds since the epoch, and a monotonic clock in seconds.
double wall_seconds();
double mono_seconds();

// The moment `epoch_seconds` in UTC+8, ISO 8601 to whole seconds with offset:
// 2025-01-31T14:05:09+08:00.
std::string cst_iso(double epoch_seconds);

// Strict: epoch seconds of an ISO 8601 date-time "YYYY-MM-DD[T ]HH:MM[:SS[.fff]]" with an optional
// "Z" or "+HH:MM" / "+HHMM" offset (no offset counts as UTC), the fraction kept; nullopt when the
// text does not parse.
std::optional<double> parse_iso(std::string_view text);

// Lenient: whole epoch seconds of "YYYY-MM-DD", optionally followed by "T" or a blank and
// HH[:MM[:SS[.fraction]]] (the fraction after "." or "," and dropped), then an optional offset
// +HH:MM[:SS] / +HHMM / +HH (no offset counts as UTC). No "Z": callers that accept it write it as
// "+00:00" first. nullopt when the text does not parse.
std::optional<std::int64_t> parse_iso_lenient(std::string_view text);

}  // namespace vireon::core
