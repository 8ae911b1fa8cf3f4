/*
 * Supplies the id and display name a machine uses in the sync folder. A valid stored id is reused;
 * otherwise a fresh one is written first and returned only if the write succeeded. Names are
 * cleaned before they are cut to length.
 */
#include "sync/identity.hpp"

#include <cstdio>
#include <random>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "sync/device_file.hpp"

namespace vireon::sync {

namespace {

constexpr std::uint64_t ID_MAX_BYTES = 256;

std::string fresh_id() {
  std::random_device rd;
  // Two draws fill the high and low 32 bits; %016llx pads with zeros, so the text always has 16
  // digits, 17 bytes with the terminator.
  const std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string read_id(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  const auto text = core::read_state_file(path, ID_MAX_BYTES);
  return text ? std::string(core::trim(*text)) : std::string();
}

}  // namespace

std::string device_id(const std::filesystem::path& state_dir) {
  const std::filesystem::path path = state_dir / DEVICE_ID_FILE;
  if (std::string id = read_id(path); valid_device_id(id)) return id;
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  const std::string id = fresh_id();
  // Created only where nothing has the name yet, so two programs starting together keep one id.
  if (std::FILE* f = platform::create_new(path)) {
    const bool ok = std::fwrite(id.data(), 1, id.size(), f) == id.size();
    // Buffered bytes can still fail at fclose, so both results count; on failure the steps below
    // take over.
    if (std::fclose(f) == 0 && ok) return id;
  }
  // Also reached when another program created the file first; its id is then adopted.
  if (std::string other = read_id(path); valid_device_id(other)) return other;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    core::move_state_file_aside(path, "不是本程序写下的设备编号");
  if (const auto err = core::write_atomic(path, id, "devid-", ".tmp")) {
    core::log::warning("无法保存本机的设备编号: {}", *err);
    return {};
  }
  return id;
}

std::string device_name(std::string_view chosen) {
  std::string clean;
  for (const char c : core::utf8_repair(chosen)) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or more; the cast keeps them from comparing as
    // negative where char is signed.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  }
  std::string name = core::cut_chars(core::trim(clean), MAX_DEVICE_NAME_CHARS);
  if (name.empty())
    name = core::cut_chars(core::trim(core::utf8_repair(platform::host_name())), MAX_DEVICE_NAME_CHARS);
  return name.empty() ? std::string("未命名设备") : name;
}

}  // namespace vireon::sync
