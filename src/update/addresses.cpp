#include "update/addresses.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace vireon::update {
namespace {

// One block of a special-purpose registry: the prefix's bytes and its length in bits.
struct Block {
  std::array<std::uint8_t, 16> bytes;
  int bits;
};

bool in_block(const std::uint8_t* addr, const Block& b) {
  const int whole = b.bits / 8;
  if (!std::equal(addr, addr + whole, b.bytes.begin())) return false;
  const int rest = b.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (addr[whole] & mask) == (b.bytes[whole] & mask);
}

// IPv4 blocks that are not globally reachable (the 192.0.0.0/24 exceptions are handled apart).
const Block V4_REFUSED[] = {
    {{0}, 8},              // this network
    {{10}, 8},             // private
    {{100, 64}, 10},       // shared address space
    {{127}, 8},            // loopback
    {{169, 254}, 16},      // link-local
    {{172, 16}, 12},       // private
    {{192, 0, 0}, 24},     // IETF protocol assignments
    {{192, 0, 2}, 24},     // documentation
    {{192, 88, 99}, 24},   // former 6to4 relay anycast
    {{192, 168}, 16},      // private
    {{198, 18}, 15},       // benchmarking
    {{198, 51, 100}, 24},  // documentation
    {{203, 0, 113}, 24},   // documentation
    {{224}, 4},            // multicast
    {{240}, 4},            // reserved, limited broadcast included
};

// IPv6 blocks that are globally reachable although a refused block below contains them.
const Block V6_GLOBAL_EXCEPTIONS[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},  // port control anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},  // TURN anycast
    {{0x20, 0x01, 0x00, 0x03}, 32},                                          // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                              // AS112-v6
    {{0x20, 0x01, 0x00, 0x20}, 28},                                          // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28},                                          // drone remote ID
};

const Block V6_REFUSED[] = {
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use IPv4/IPv6 translation
    {{0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64},        // discard-only
    {{0x20, 0x01, 0x00, 0x00}, 23},              // IETF protocol assignments (Teredo included)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
    {{0x3f, 0xff}, 20},                          // documentation
    {{0x5f, 0x00}, 16},                          // segment routing
    {{0xfc}, 7},                                 // unique-local
    {{0xfe, 0x80}, 10},                          // link-local
    {{0xfe, 0xc0}, 10},                          // former site-local
    {{0xff}, 8},                                 // multicast
};

bool v4_global(const std::uint8_t* a) {
  // 192.0.0.9 and 192.0.0.10 (anycast services) are global inside a refused /24.
  if (a[0] == 192 && a[1] == 0 && a[2] == 0 && (a[3] == 9 || a[3] == 10)) return true;
  return std::none_of(std::begin(V4_REFUSED), std::end(V4_REFUSED),
                      [&](const Block& b) { return in_block(a, b); });
}

bool v6_global(const std::uint8_t* a) {
  const bool first_80_zero = std::all_of(a, a + 10, [](std::uint8_t x) { return x == 0; });
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) forms: the IPv4 address decides.
  // The compatible range also holds :: (unspecified) and ::1 (loopback), refused either way.
  if (first_80_zero && a[10] == 0xff && a[11] == 0xff) return v4_global(a + 12);
  if (first_80_zero && a[10] == 0 && a[11] == 0) {
    const bool low_only = a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1;
    return !low_only && v4_global(a + 12);
  }
  // NAT64 (64:ff9b::/96) and 6to4 (2002::/16) carry an IPv4 address that decides as well.
  static const Block NAT64 = {{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96};
  if (in_block(a, NAT64)) return v4_global(a + 12);
  if (a[0] == 0x20 && a[1] == 0x02) return v4_global(a + 2);
  for (const Block& b : V6_GLOBAL_EXCEPTIONS) {
    if (in_block(a, b)) return true;
  }
  return std::none_of(std::begin(V6_REFUSED), std::end(V6_REFUSED),
                      [&](const Block& b) { return in_block(a, b); });
}

}  // namespace

bool globally_reachable(const platform::ResolvedAddress& address) {
  return address.family == 4 ? v4_global(address.bytes.data()) : v6_global(address.bytes.data());
}

}  // namespace vireon::update
