#pragma once
// The console a program writes to: whether a standard stream is a terminal, and how wide it is.

namespace vireon::platform {

enum class Stream { Out, Err };

// True when the stream goes to a terminal (not a file or a pipe).
bool is_terminal(Stream stream);

// The terminal's width in columns for a stream that is a terminal, else 0.
int terminal_columns(Stream stream);

}  // namespace vireon::platform
