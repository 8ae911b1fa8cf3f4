// The save dialog: the common "Save As" dialog, run modally on the calling thread.
#include "platform/save_dialog.hpp"
#include "platform/win32/gui/native.hpp"

#include <commdlg.h>

#include <algorithm>
#include <vector>

namespace vireon::platform {
namespace {

// The longest path the dialog may hand back.
constexpr std::size_t MAX_PATH_CHARS = 32768;

}  // namespace

std::optional<std::filesystem::path> choose_save_path(const SaveDialog& dialog) {
  std::vector<wchar_t> file(MAX_PATH_CHARS, L'\0');
  const std::wstring name = win32_native::widen(dialog.default_name);
  name.copy(file.data(), std::min(name.size(), file.size() - 1));
  // The filter is pairs of NUL-terminated texts, ended by one more NUL.
  std::wstring filter;
  if (!dialog.pattern.empty()) {
    filter = win32_native::widen(dialog.filter_name) + L'\0' + win32_native::widen(dialog.pattern) + L'\0';
  }
  filter += win32_native::widen("所有文件") + L'\0' + L"*.*" + L'\0' + L'\0';
  const std::wstring title = win32_native::widen(dialog.title);
  std::wstring ext;
  if (const auto dot = dialog.pattern.rfind('.'); dot != std::string::npos)
    ext = win32_native::widen(dialog.pattern.substr(dot + 1));

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = reinterpret_cast<HWND>(dialog.owner);
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrTitle = title.c_str();
  ofn.lpstrDefExt = ext.empty() ? nullptr : ext.c_str();
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
  if (GetSaveFileNameW(&ofn) == FALSE) return std::nullopt;
  return std::filesystem::path(std::wstring(file.data()));
}

}  // namespace vireon::platform
