/*
 * Answers requests for files below one folder with a 200, 206, 304 or 404. serve hands the path to
 * resolve, which yields a file only when its real path lies under root_; that file's size and
 * modification time then become the validators that decide between a 304 and sending the content.
 * http_date and parse_http_date are counterparts, so a date sent as Last-Modified can come back in
 * If-Modified-Since and compare equal. The constructor sets root_, and the const methods only read
 * it.
 */
#include "server/static_files.hpp"

#include <algorithm>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "core/dates.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file_info.hpp"
#include "server/http.hpp"

namespace vireon::server {
namespace fs = std::filesystem;
namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};
// Extensions are lower case with their dot, the form content_type_for looks up. The size must
// equal the number of rows: a spare row would have an empty extension and give files without one
// an empty type.
constexpr std::array<TypeEntry, 20> CONTENT_TYPES = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".map", "application/json; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
}};

constexpr std::array<const char*, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void not_found(httplib::Response& res) {
  res.status = STATUS_NOT_FOUND;
  set_json(res, STATUS_NOT_FOUND, R"({"ok":false,"error":"not found"})");
}

// Weak comparison of an If-None-Match list with our tag.
bool etag_matches(std::string_view header, std::string_view etag) {
  auto strip = [](std::string_view t) {
    t = core::trim(t);
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  // Without a comma, substr(0, npos) takes the whole rest and the emptied header ends the loop.
  // The tag serve builds holds no comma, so splitting cannot cut it.
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view item = core::trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (item == "*" || strip(item) == strip(etag)) return true;
  }
  return false;
}

}  // namespace

std::string_view content_type_for(const fs::path& name) {
  const std::string ext = core::lower_ascii(core::path_text(name.extension()));
  for (const auto& e : CONTENT_TYPES) {
    if (e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

std::string http_date(std::int64_t epoch_seconds) {
  // Rounding down keeps second in 0..86399 before 1970 as well: -1 becomes day -1, second 86399.
  const std::int64_t days = core::floor_div(epoch_seconds, core::DAY_SECONDS);
  const long long second = epoch_seconds - days * core::DAY_SECONDS;
  const core::Civil date = core::civil_from_days(days);
  // Adding 7 handles days before 1970: -5 gives -1, then 6, a Saturday.
  const auto weekday = static_cast<std::size_t>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", WEEKDAYS[weekday], date.d,
                MONTHS[date.m - 1], static_cast<long long>(date.y), second / 3600, second / 60 % 60,
                second % 60);
  return buf;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  const std::string s(core::trim(text));
  char wday[4] = {};
  char mon[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  int consumed = 0;
  // %n is not counted among the 7 conversions. consumed stays 0 unless GMT was matched, and
  // comparing it with the length refuses trailing text. The weekday is read but not compared with
  // the date.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT%n", wday, &day, mon, &year, &hh, &mm, &ss,
                  &consumed) != 7 ||
      consumed != static_cast<int>(s.size())) {
    return std::nullopt;
  }
  int month = -1;
  for (std::size_t i = 0; i < MONTHS.size(); ++i) {
    if (std::string_view(MONTHS[i]) == mon) month = static_cast<int>(i);
  }
  if (month < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // Linear in the day and the time fields, so "31 Feb" or a leap second roll over into what follows.
  const std::int64_t days = core::days_from_civil(year, static_cast<unsigned>(month + 1), 1) + (day - 1);
  // Sun, 06 Nov 1994 08:49:37 is day 9075 plus 31777 seconds, so 784111777.
  return days * core::DAY_SECONDS + hh * 3600LL + mm * 60LL + ss;
}

StaticFiles::StaticFiles(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw std::runtime_error("静态文件目录不存在: " + core::path_text(dir));
  // resolve compares real paths component by component, so links in the folder's own path have to
  // be resolved here too, or its files would not match.
  root_ = fs::canonical(dir, ec);
  if (ec) throw std::runtime_error("静态文件目录无法解析: " + core::path_text(dir) + ": " + ec.message());
}

std::optional<fs::path> StaticFiles::resolve(std::string_view relative) const {
  // A leading slash would make the join below drop root_, and system calls would end the path at a
  // NUL.
  if (relative.empty() || relative.find('\0') != std::string_view::npos || relative.front() == '/')
    return std::nullopt;
  std::error_code ec;
  // canonical fails for a path that does not exist, so a missing file ends here.
  const fs::path real = fs::canonical(root_ / core::u8path(relative), ec);
  if (ec) return std::nullopt;
  // Inside means below the folder's own real path, after every link is resolved: the folder's
  // components are the first components of the file's, and the file has at least one more. Whole
  // components, so neither "static-other" beside "static" nor a drive or share name passes.
  const auto [in_real, in_root] = std::mismatch(real.begin(), real.end(), root_.begin(), root_.end());
  if (in_root != root_.end() || in_real == real.end()) return std::nullopt;
  // A subfolder passes the comparison above and is refused here.
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

void StaticFiles::serve(std::string_view relative, const httplib::Request& req,
                        httplib::Response& res) const {
  const auto file = resolve(relative);
  const auto info = file ? platform::file_info(*file) : std::nullopt;
  if (!info) return not_found(res);
  // HTTP dates carry whole seconds. Keeping the fraction would make a file look newer than the
  // Last-Modified sent for it.
  const std::int64_t mtime_seconds = core::floor_div(info->modified_ns, 1'000'000'000);
  char tag[64];
  std::snprintf(tag, sizeof tag, "W/\"%llx-%llx\"", static_cast<unsigned long long>(info->size),
                static_cast<unsigned long long>(info->modified_ns));
  const std::string etag = tag;
  const std::string last_modified = http_date(mtime_seconds);

  bool fresh = false;
  // A tag list takes precedence: when it is present and does not match, the date is not consulted.
  if (req.has_header("If-None-Match")) {
    fresh = etag_matches(last_header(req, "If-None-Match"), etag);
  } else if (req.has_header("If-Modified-Since")) {
    const auto since = parse_http_date(last_header(req, "If-Modified-Since"));
    fresh = since && mtime_seconds <= *since;
  }
  // Set before the branch so that the 304 carries the validators too.
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", last_modified);
  if (fresh) {
    res.status = STATUS_NOT_MODIFIED;
    return;
  }
  auto content = core::read_file(*file);
  if (!content) return not_found(res);
  // With the one byte range the connection layer lets through, the library sends that part.
  res.status = req.ranges.empty() ? STATUS_OK : STATUS_PARTIAL_CONTENT;
  res.set_content(std::move(*content), std::string(content_type_for(*file)));
}

}  // namespace vireon::server
