// Local-time breakdown with the system's time-zone rules for the instant's own year.
#include "platform/local_time.hpp"

#include "platform/win32/wide.hpp"

namespace vireon::platform {

LocalTime local_time(std::int64_t epoch_seconds) {
  constexpr std::int64_t EPOCH_DIFF = 11644473600LL;  // seconds from 1601 to 1970
  const std::uint64_t ticks = static_cast<std::uint64_t>(epoch_seconds + EPOCH_DIFF) * 10'000'000ULL;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (epoch_seconds < -EPOCH_DIFF || !::FileTimeToSystemTime(&ft, &utc)) return {};
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

}  // namespace vireon::platform
