// A stand-in for wsl.exe in the Windows tests. Answers `--list --running --quiet` as wsl.exe does:
// the names in running.txt beside it (UTF-8, one a line) written as UTF-16LE lines; without that
// file it fails, as wsl.exe does when no distribution runs. Every command line it is started with
// is appended to calls.txt beside it, so a test sees that nothing asked it to start a distribution.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int wmain(int argc, wchar_t** argv) {
  namespace fs = std::filesystem;
  const fs::path here = fs::path(argv[0]).parent_path();
  {
    std::wofstream calls(here / "calls.txt", std::ios::app);
    for (int i = 1; i < argc; ++i) calls << (i > 1 ? L" " : L"") << argv[i];
    calls << L"\n";
  }
  const bool asked = argc == 4 && std::wstring(argv[1]) == L"--list" &&
                     std::wstring(argv[2]) == L"--running" && std::wstring(argv[3]) == L"--quiet";
  std::ifstream running(here / "running.txt", std::ios::binary);
  if (!asked || !running) return 1;
  _setmode(_fileno(stdout), _O_BINARY);
  std::string line;
  while (std::getline(running, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::wstring wide(line.size(), L'\0');
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), static_cast<int>(wide.size()))));
    wide += L"\r\n";
    std::fwrite(wide.data(), sizeof(wchar_t), wide.size(), stdout);
  }
  return 0;
}
