#pragma once
// The calendar breakdown of an instant in the machine's time zone.
#include <cstdint>

namespace vireon::platform {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// `epoch_seconds` (seconds since 1970-01-01 UTC) in local time.
LocalTime local_time(std::int64_t epoch_seconds);

}  // namespace vireon::platform
