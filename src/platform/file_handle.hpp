#pragma once
// The one owner of an open file (or socket) of the system: whatever opens one hands it over in a
// FileHandle, which closes it when it goes.
#include <cstdint>
#include <string>

namespace vireon::platform {

// An open file of the system, closed when the handle goes.
class FileHandle {
 public:
  using Native = std::intptr_t;
  static constexpr Native INVALID = -1;

  FileHandle() noexcept = default;
  explicit FileHandle(Native native) noexcept : native_(native) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  explicit operator bool() const noexcept { return native_ != INVALID; }
  Native native() const noexcept { return native_; }
  Native release() noexcept {
    const Native n = native_;
    native_ = INVALID;
    return n;
  }
  // Closes the file now; false (with the system's reason in `reason` when given) when closing
  // reports a failure, which for a written file can mean lost data.
  bool close(std::string* reason = nullptr) noexcept;
  // Closes the file, if any, ignoring failures, and takes `native` in its place.
  void reset(Native native = INVALID) noexcept;

 private:
  Native native_ = INVALID;
};

}  // namespace vireon::platform
