#pragma once
// The device file: one machine's usage records as it last aggregated them, for the other machines
// that share a sync folder. Text, line by line:
//
//   VIREON-DEVICE <tab> <format>
//   {"device_id":…,"device_name":…,"written_at":…,"records":N,"strings":M}
//   M lines, each one text of the string table
//   N lines, one record each: agent, date, session, model (string-table numbers), inp, cw, cr,
//     out, think, key (the text itself), ts, project (a string-table number), cw_1h, tool_cost
//     (empty when the tool gave none), separated by tabs
//   END <tab> N
//
// Texts escape backslash, tab, line feed and carriage return as \\, \t, \n, \r. A reader refuses a
// format above its own (the first line is all it needs for that), and a file without its last
// line or with any line out of shape: a sync tool that is still copying leaves such a file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

namespace vireon::sync {

constexpr int DEVICE_FORMAT = 1;
constexpr std::string_view DEVICE_MAGIC = "VIREON-DEVICE";
constexpr std::string_view DEVICE_SUFFIX = ".vireon";

struct DeviceHeader {
  int format = DEVICE_FORMAT;
  std::string device_id;
  std::string device_name;
  std::string written_at;  // ISO 8601 with its offset, as core::cst_iso writes it
  std::uint64_t records = 0;
};

// The whole file for these records (the header's `records` is set from them).
std::string encode_device_file(DeviceHeader header, const std::vector<core::R>& records);

struct DecodedDevice {
  DeviceHeader header;
  std::vector<core::R> records;
};

enum class DecodeProblem { none, newer_format, broken };

struct DecodeResult {
  DecodeProblem problem = DecodeProblem::none;
  std::string why;  // what is wrong, for the note
  DecodedDevice device;
};

// Reads a file's text. `header_only` stops after the header (records stay empty).
DecodeResult decode_device_file(std::string_view text, bool header_only = false);

// A device id as this program makes them: 16 lower-case hexadecimal digits.
bool valid_device_id(std::string_view id) noexcept;

}  // namespace vireon::sync
