/*
 * Opens a UDP socket bound to port Porto on every local IPv4 address, returning its descriptor or
 * -1 when creating or binding fails.
 */
#include "sender/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ipv4.hpp"
#include "common/settings.hpp"

namespace ql {

int bind_endpoint(int buffer) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A buffer of zero or less keeps the kernel's default receive buffer size.
    if (buffer > 0) ask_receive_buffer(fd, buffer);
    // Zero-initialised, so sin_addr stays 0, which is INADDR_ANY.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Porto);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace ql
