#pragma once
// The socket duvod listens on, made before the HTTP server starts so that port 0 (a free
// port) can be told to the user.
#include <string>

namespace duvo {

struct listening_socket {
    int fd = -1;
    std::string host;            // as given, in brackets when IPv6
    unsigned port = 0;           // the port bound
    std::string address;         // the address bound, in digits (in brackets when IPv6)
    bool loopback = false;       // an address of this machine alone (127.0.0.0/8, ::1)
    bool every_address = false;  // every address of the machine (0.0.0.0, ::)
};

// Binds and listens; throws std::runtime_error saying why it cannot.
listening_socket listen_on(const std::string& host, const std::string& port);

}  // namespace duvo
