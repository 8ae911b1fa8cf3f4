#pragma once
// The system's dialog for choosing where to save a file.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/window.hpp"

namespace vireon::platform {

struct SaveDialog {
  std::string title;
  std::string default_name;  // the file name offered, in the user's documents folder
  std::string filter_name;   // e.g. "CSV 文件"; empty: no filter
  std::string pattern;       // e.g. "*.csv"
  WindowHandle owner = 0;    // the window the dialog belongs to; 0 for none
};

// Runs the dialog modally on the calling thread (the toolkit's): the path the user chose, nullopt
// when they cancelled. The dialog itself asks before replacing an existing file.
std::optional<std::filesystem::path> choose_save_path(const SaveDialog& dialog);

}  // namespace vireon::platform
