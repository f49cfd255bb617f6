/*
 * Resolves a host and port to candidate addresses and tries them in the resolver's order until one
 * can be both bound and listened on. That one socket is then asked for its actual address, from
 * which the caller's description is filled in. Failure to resolve, or to listen on any candidate,
 * ends in a std::runtime_error.
 */
#include "server/listening.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace duvo {

listening_socket listen_on(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0)
        throw std::runtime_error("cannot listen on " + host + ":" + port + ": " +
                                 gai_strerror(error));
    // Holds the latest candidate's failure, so the final error names the last one tried, not the
    // first.
    std::string why = "no address";
    listening_socket made;
    for (addrinfo* at = found; at; at = at->ai_next) {
        const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        // Lets a restarted server bind while old connections on the port linger in TIME_WAIT; it
        // has to be set before bind.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
            why = std::strerror(errno);
            ::close(fd);
            continue;
        }
        // Read back from the kernel because port "0" makes it choose a free one, known only after
        // bind.
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
        made.fd = fd;
        // Brackets keep an IPv6 host's colons apart from a port's: "::1" becomes "[::1]".
        made.host = at->ai_family == AF_INET6 ? "[" + host + "]" : host;
        made.port =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        char digits[INET6_ADDRSTRLEN] = "";
        if (bound.ss_family == AF_INET6) {
            const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&bound)->sin6_addr;
            inet_ntop(AF_INET6, &a, digits, sizeof digits);
            made.address = std::string("[") + digits + "]";
            made.loopback = IN6_IS_ADDR_LOOPBACK(&a) != 0;
            made.every_address = IN6_IS_ADDR_UNSPECIFIED(&a) != 0;
        } else {
            const in_addr& a = reinterpret_cast<sockaddr_in*>(&bound)->sin_addr;
            inet_ntop(AF_INET, &a, digits, sizeof digits);
            made.address = digits;
            made.loopback = (ntohl(a.s_addr) >> 24) == 127;
            made.every_address = a.s_addr == htonl(INADDR_ANY);
        }
        break;
    }
    freeaddrinfo(found);
    if (made.fd < 0) throw std::runtime_error("cannot listen on " + host + ":" + port + ": " + why);
    return made;
}

}  // namespace duvo
