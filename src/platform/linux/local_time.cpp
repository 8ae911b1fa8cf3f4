// Local-time breakdown through localtime_r (thread-safe, reads the zone once per process).
#include "platform/local_time.hpp"

#include <time.h>

namespace vireon::platform {

LocalTime local_time(std::int64_t epoch_seconds) {
  const time_t secs = static_cast<time_t>(epoch_seconds);
  tm local{};
  localtime_r(&secs, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace vireon::platform
