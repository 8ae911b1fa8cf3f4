#pragma once
// The console a program writes to: whether a standard stream is a terminal, and how wide it is.

#include <string>
#include <vector>

namespace vireon::platform {

enum class Stream { Out, Err };

// True when the stream goes to a terminal (not a file or a pipe).
bool is_terminal(Stream stream);

// The terminal's width in columns for a stream that is a terminal, else 0.
int terminal_columns(Stream stream);

// Makes the console show the program's UTF-8 output as UTF-8 (a Windows console otherwise reads it
// in the machine's legacy code page; nothing to do on Linux).
void use_utf8_console();

// The program's arguments after its name, as UTF-8 (on Windows read wide from the system, since
// `argv` holds them in the legacy code page there).
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace vireon::platform
