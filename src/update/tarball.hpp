#pragma once
// Unpacking the Linux release asset: a gzip-compressed tar of the program folder's contents.
#include <cstdint>
#include <filesystem>

namespace vireon::update {

inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 2ULL * 1024 * 1024 * 1024;

// Unpacks `archive` into the folder `dest` (created; must not exist yet). Only folders and
// regular files are accepted, with their permission bits; absolute names, ".." parts, links and
// devices, a damaged archive or more than MAX_UNPACKED_BYTES throw std::runtime_error, and
// whatever was unpacked stays for the caller to remove.
void unpack_tarball(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace vireon::update
