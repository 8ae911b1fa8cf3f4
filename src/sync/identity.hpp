#pragma once
// Who this machine is among the ones that share a sync folder: an id made once and kept in the
// state folder, and the name its records go by.
#include <filesystem>
#include <string>
#include <string_view>

namespace vireon::sync {

constexpr const char* DEVICE_ID_FILE = "device-id";
constexpr std::size_t MAX_DEVICE_NAME_CHARS = 64;

// The id in `state_dir/device-id`; made there (16 random hexadecimal digits) when there is none. A
// file that holds something else is moved aside and replaced. Empty when none can be kept: the
// machine then writes no device file.
std::string device_id(const std::filesystem::path& state_dir);

// The chosen name without control characters and blanks around it, at most 64 characters; an
// empty one gives the host name, and without one "未命名设备".
std::string device_name(std::string_view chosen);

}  // namespace vireon::sync
