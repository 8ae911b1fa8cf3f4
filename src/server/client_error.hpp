#pragma once
// The page's channel for its own script errors: POST /api/client-error logs one warning line,
// at most 12 accepted reports per 60 seconds.
#include <httplib.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "server/http.hpp"

namespace vireon::server {

inline constexpr std::size_t CLIENT_ERR_MAX = 12;
inline constexpr double CLIENT_ERR_WINDOW_SECONDS = 60.0;
inline constexpr std::size_t CLIENT_MSG_CHARS = 500;
inline constexpr std::size_t CLIENT_SRC_CHARS = 200;
inline constexpr long long CLIENT_LINE_MAX = 10'000'000;
// A non-text member is written as JSON text only this many levels down (deeper parts as "[…]" or
// "{…}") and only as far as the cut can reach, so a huge or deeply nested value costs nothing more.
inline constexpr std::size_t CLIENT_TEXT_DEPTH = 16;

// Arrival times of accepted reports, shared by all request threads.
class ClientErrorLimiter {
 public:
  explicit ClientErrorLimiter(Clock clock) : clock_(std::move(clock)) {}
  // Records a report and returns true, or returns false (nothing recorded) when 12 or more were
  // accepted in the last 60 seconds.
  bool try_accept();

 private:
  Clock clock_;
  std::mutex mu_;
  std::deque<double> times_;
};

// A member as log text: empty for missing, null, false, 0, "" and empty containers; text as it is;
// other values in their JSON form (true as "True"), written at most CLIENT_TEXT_DEPTH levels deep
// and cut after at least `max_chars` characters' worth of bytes.
std::string client_text(const nlohmann::json& body, const char* key, std::size_t max_chars);

// The `line` member as a whole number in 0..10,000,000; 0 for anything that is not one.
long long client_line(const nlohmann::json& body);

// The route handler.
void handle_client_error(ClientErrorLimiter& limiter, const httplib::Request& req, httplib::Response& res);

}  // namespace vireon::server
