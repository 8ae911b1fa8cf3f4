#pragma once
// The shell's constants: the window's title and background, the single-instance name, the port
// range, and the limits of the start-up. Kept apart from the start-up's functions so that the
// window, the bridge and the desktop read them without depending on the start-up.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace vireon::shell {

inline constexpr std::string_view WINDOW_TITLE = "Vireon";
inline constexpr std::string_view BG = "#0B0D10";
inline constexpr std::string_view INSTANCE_NAME = "Vireon.SingleInstance";
inline constexpr int FIRST_PORT = 8420;
inline constexpr int PORT_COUNT = 20;
inline constexpr double READY_TIMEOUT_SECONDS = 20.0;
// The allocator's heaps for the whole process: a build runs on many short-lived threads, and with
// a heap each, freed memory stayed resident across rebuilds (six times the first build's after 50).
inline constexpr int ALLOCATOR_HEAPS = 2;
// How old a temporary file or folder of an older version (no owner in its name) must be to go.
inline constexpr std::chrono::seconds UNOWNED_LEFTOVER_AGE = std::chrono::hours(24);
inline constexpr std::size_t SERVE_ERROR_CHARS = 1500;
inline constexpr std::string_view SERVE_FAILED_TEXT =
    "服务启动失败，请查看日志：%LOCALAPPDATA%\\Vireon\\app.log";

}  // namespace vireon::shell
