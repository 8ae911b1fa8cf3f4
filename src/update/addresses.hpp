#pragma once
// The address policy of the product's connections: which resolved addresses count as globally
// reachable. Apart from the guard so that the configuration can name it as the product's policy
// without depending on the guard that reads the configuration.
#include "platform/resolve.hpp"

namespace vireon::update {

// Whether an address is globally reachable by the IANA IPv4 and IPv6 special-purpose address
// registries: loopback, private, shared, link-local, unique-local, documentation, benchmarking,
// reserved, multicast and unspecified addresses are not; IPv4-mapped, IPv4-compatible, NAT64 and
// 6to4 addresses are judged by the IPv4 address inside.
bool globally_reachable(const platform::ResolvedAddress& address);

}  // namespace vireon::update
