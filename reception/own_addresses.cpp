/*
 * Keeps a snapshot of the host's IPv4 addresses. take_own_addresses fills it from getifaddrs and
 * stamps its time, own_addresses_stale tells when to take it again, and is_own_address looks an
 * address up in it.
 */
#include "reception/own_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/ipv4.hpp"

namespace ql {

void collect_own_addresses(OwnAddresses& own, const ifaddrs* list) {
    own.count = 0;
    each_ipv4_address(list, [&own](in_addr address) {
        // Addresses beyond capacity are dropped; returning false ends the walk.
        if (own.count == OwnAddresses::capacity) return false;
        own.address[own.count++] = address.s_addr;
        return true;
    });
}

void take_own_addresses(OwnAddresses& own, std::int64_t now) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        collect_own_addresses(own, list);
        freeifaddrs(list);
    } else {
        own.count = 0;
    }
    own.taken = true;
    own.taken_at = now;
}

bool own_addresses_stale(const OwnAddresses& own, std::int64_t now) {
    // A clock that goes back past taken_at also counts as stale.
    return !own.taken || now - own.taken_at > own_addresses_max_age || now < own.taken_at;
}

bool is_own_address(const OwnAddresses& own, std::uint32_t address) {
    for (std::size_t i = 0; i < own.count; ++i) {
        if (own.address[i] == address) return true;
    }
    return false;
}

}  // namespace ql
