#pragma once
// Currency: every price is US dollars per token; the dashboard and the console report show yuan at
// one fixed rate.
namespace vireon::core {

inline constexpr double CNY_RATE = 7.1;  // yuan per US dollar

}  // namespace vireon::core
