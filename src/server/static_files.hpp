#pragma once
// Files of the page folder: content type by extension, ETag and Last-Modified validators, 304 on a
// matching If-None-Match or a not-older If-Modified-Since. Only regular files whose real path lies
// inside the folder are served; everything else is a 404.
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::server {

// Content type for a file name by its extension (application/octet-stream when unknown).
std::string_view content_type_for(const std::filesystem::path& name);

// "Sun, 06 Nov 1994 08:49:37 GMT" for epoch seconds, and back (nullopt when unreadable).
std::string http_date(std::int64_t epoch_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

class StaticFiles {
 public:
  // `dir` must exist and be a folder; throws otherwise.
  explicit StaticFiles(const std::filesystem::path& dir);

  // Serves `relative` (the decoded path below the folder) into `res`.
  void serve(std::string_view relative, const httplib::Request& req, httplib::Response& res) const;

  // The real path of `relative` when it names a regular file inside the folder.
  std::optional<std::filesystem::path> resolve(std::string_view relative) const;

 private:
  std::filesystem::path root_;  // real path of the folder
};

}  // namespace vireon::server
