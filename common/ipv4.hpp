// The host's side of IPv4: the addresses of an interface listing, and a UDP
// socket's receive queue. Small enough to stand in a header.
#pragma once
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ql {

// Calls each(address) for every IPv4 address of the listing, in its order
// (network byte order), until each returns false.
template <typename Each>
void each_ipv4_address(const ifaddrs* list, Each each) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!each(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)) return;
    }
}

// Asks for a receive queue of bytes: beyond the system's bound where the
// process may (SO_RCVBUFFORCE), else up to it.
inline void ask_receive_buffer(int fd, int bytes) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace ql
