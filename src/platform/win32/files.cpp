// Atomic replacement (a new file written and flushed, then moved over the target in one step), the
// process id and its liveness, and the account's folders.
#include "platform/files.hpp"

#include <share.h>
#include <shlobj.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/win32/wide.hpp"

namespace vireon::platform {

using win32_impl::error_text;
using win32_impl::handle_of;
using win32_impl::narrow;
using win32_impl::native_of;

namespace {

std::string random_letters(std::size_t n) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
  std::string out(n, 'x');
  for (char& c : out) c = ALPHABET[pick(gen)];
  return out;
}

std::filesystem::path u8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// Creates `<prefix><pid>-XXXXXX<suffix>` in `dir` for writing, trying new letters while the name is
// taken. The owner's process id in the name lets a later start tell a crashed writer's leftover
// from the file of a writer still at work.
FileHandle create_temp(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                       std::filesystem::path& tmp, DWORD& err) {
  FileHandle file;
  err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && !file && err == ERROR_FILE_EXISTS; ++attempt) {
    tmp = dir / u8(std::string(prefix) + std::to_string(process_id()) + "-" + random_letters(6) +
                   std::string(suffix));
    file.reset(native_of(
        ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!file) err = ::GetLastError();
  }
  return file;
}

// Writes every byte; the system's error code, or ERROR_SUCCESS.
DWORD write_all(const FileHandle& file, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(file), p, chunk, &wrote, nullptr)) return ::GetLastError();
    p += wrote;
    left -= wrote;
  }
  return ERROR_SUCCESS;
}

// Moves `tmp` over `target`; the system's error code, or ERROR_SUCCESS.
DWORD move_over(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  // A reader that holds the target open without sharing its deletion (a virus scanner, an editor)
  // makes the replacement fail for a moment: a few retries outlast such a look.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return ERROR_SUCCESS;
    const DWORD code = ::GetLastError();
    if (attempt >= 10 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) return code;
    ::Sleep(50);
  }
}

}  // namespace

std::optional<std::string> replace_file(const std::filesystem::path& dir, const std::filesystem::path& target,
                                        std::string_view content, std::string_view prefix,
                                        std::string_view suffix) {
  std::filesystem::path tmp;
  DWORD err = ERROR_SUCCESS;
  FileHandle file = create_temp(dir, prefix, suffix, tmp, err);
  if (!file) return "cannot create temporary file: " + error_text(err);
  auto fail = [&](const char* what, DWORD code) {
    file.reset();
    ::DeleteFileW(tmp.c_str());
    return std::string(what) + ": " + error_text(code);
  };
  if (const DWORD code = write_all(file, content); code != ERROR_SUCCESS) return fail("write failed", code);
  if (!::FlushFileBuffers(handle_of(file))) return fail("fsync failed", ::GetLastError());
  std::string reason;
  if (!file.close(&reason)) {
    ::DeleteFileW(tmp.c_str());
    return "close failed: " + reason;
  }
  if (const DWORD code = move_over(tmp, target); code != ERROR_SUCCESS) return fail("rename failed", code);
  return std::nullopt;
}

TempFileWriter::TempFileWriter(const std::filesystem::path& dir, std::string_view prefix,
                               std::string_view suffix) {
  DWORD err = ERROR_SUCCESS;
  file_ = create_temp(dir, prefix, suffix, temp_, err);
  if (!file_) {
    create_error_ = "cannot create temporary file: " + error_text(err);
    temp_.clear();
    done_ = true;
  }
}

TempFileWriter::~TempFileWriter() {
  if (done_) return;
  file_.reset();
  ::DeleteFileW(temp_.c_str());
}

std::optional<std::string> TempFileWriter::write(std::string_view bytes) {
  if (!file_) return std::string("write failed: file not open");
  if (const DWORD code = write_all(file_, bytes); code != ERROR_SUCCESS)
    return "write failed: " + error_text(code);
  return std::nullopt;
}

std::optional<std::string> TempFileWriter::commit(const std::filesystem::path& target) {
  if (!file_) return std::string("commit failed: file not open");
  auto fail = [&](const std::string& what) {
    file_.reset();
    ::DeleteFileW(temp_.c_str());
    done_ = true;
    return what;
  };
  if (!::FlushFileBuffers(handle_of(file_))) return fail("fsync failed: " + error_text(::GetLastError()));
  std::string reason;
  if (!file_.close(&reason)) return fail("close failed: " + reason);
  if (const DWORD code = move_over(temp_, target); code != ERROR_SUCCESS)
    return fail("rename failed: " + error_text(code));
  done_ = true;
  return std::nullopt;
}

std::FILE* open_append(const std::filesystem::path& path) {
  return ::_wfsopen(path.c_str(), L"ab", _SH_DENYNO);
}

int process_id() {
  return static_cast<int>(::GetCurrentProcessId());
}

bool process_alive(int pid) {
  if (pid <= 0) return false;
  const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, owned by another account
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

std::filesystem::path temp_dir() {
  // TMP, else TEMP, else USERPROFILE, else the Windows folder, as the system decides.
  std::vector<wchar_t> buf(MAX_PATH + 1);
  DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  std::wstring path(buf.data(), n < buf.size() ? n : 0);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path.empty() ? std::filesystem::path(L"C:\\Windows\\Temp") : std::filesystem::path(path);
}

std::optional<std::filesystem::path> account_home() {
  wchar_t* path = nullptr;
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path != nullptr) {
    out = std::filesystem::path(path);
  }
  ::CoTaskMemFree(path);
  return out;
}

std::string user_id() {
  return narrow(win32_impl::account_sid());
}

std::filesystem::path exe_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vireon::platform
