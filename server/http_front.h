#pragma once
// duvod's HTTP side on libmicrohttpd: its own thread watches every connection (epoll), so
// slow clients cost a little memory each and delay no one. A turn suspends its connection
// until the desk has answered it and resumes it then.
#include <atomic>
#include <string>

#include "server/base_service.h"
#include "server/request_rules.h"

struct MHD_Daemon;

namespace duvo {

struct front_settings {
    int listen_socket = -1;  // bound and listening; the front takes it over
    std::string token;       // the bearer token the API wants; empty: none
    unsigned connection_limit = 1000;
    // Threads that watch the connections, each its share of them; the base has its own.
    unsigned threads = 4;
    host_rules hosts;  // the Host values it answers
};

class http_front {
public:
    http_front(base_service& service, const front_settings& settings);
    ~http_front();
    http_front(const http_front&) = delete;
    http_front& operator=(const http_front&) = delete;

    // Takes no more connections (the listening socket is shut down, and closed once the
    // server has stopped); those open go on.
    void stop_accepting();
    // Waits up to the deadline for the requests given to the desk to be answered and sent.
    void wait_for_answers(double seconds);
    // Closes every connection.
    void stop();

    // The requests given to the desk and not yet completed (for wait_for_answers).
    std::atomic<int> at_desk{0};
    base_service& service;
    front_settings settings;

private:
    MHD_Daemon* daemon_ = nullptr;
    int quiesced_ = -1;  // the listening socket the server gave back, until it stops
};

// Whether `given` is "Bearer " followed by the token, in a time that does not depend on
// where they differ.
bool bearer_matches(const char* given, const std::string& token);

}  // namespace duvo
