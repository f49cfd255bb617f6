#pragma once
// duvod's HTTP side on libmicrohttpd: its own threads watch every connection (epoll), so
// slow clients cost a little memory each and delay no one. A turn suspends its connection
// until the desk has answered it and resumes it then. Each connection is watched besides:
// at most so many from one address, and a request that has not wholly arrived by its
// deadline (however slowly its bytes come) has its connection cut.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/base_service.h"
#include "server/client_limits.h"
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
    unsigned connections_per_client = 64;
    double turns_per_second_per_client = 20;
    // From a connection's start, or the end of its last answer, to its request's last byte.
    std::chrono::milliseconds request_deadline{10000};
    // The proxies whose X-Forwarded-For names the client (addresses as canonical_address
    // writes them); their own connections count against no limit per address.
    std::vector<std::string> trusted_proxies;
};

// One connection open, from the library's notice of its start to that of its end.
struct watched_connection {
    int fd = -1;
    std::string address;                          // the peer's, as canonical_address writes it
    bool counted = false;                         // in its address's count of connections
    bool receiving = true;                        // a request is arriving: its deadline runs
    bool cut = false;                             // shut down for missing its deadline, or refused
    std::chrono::steady_clock::time_point since;  // when the request's deadline began
};

// The connections open: their count per address and their requests' deadlines. Called
// from the library's threads; one thread of its own cuts the late requests.
class connection_watch {
public:
    connection_watch(unsigned per_address, std::chrono::milliseconds deadline,
                     std::vector<std::string> exempt);
    ~connection_watch();
    connection_watch(const connection_watch&) = delete;
    connection_watch& operator=(const connection_watch&) = delete;

    // Whether an address may open one more connection (the early look, as it is accepted).
    bool may_open(const std::string& address);
    // A connection began: counted for its address, or shut down at once when its address
    // has as many as it may. The watched connection is the library's socket context.
    watched_connection* opened(int fd, const std::string& address);
    // It ended; its socket is still open, and closes after this.
    void closed(watched_connection* connection);
    // The request has wholly arrived: no deadline while it is answered.
    void received(watched_connection* connection);
    // Its answer has gone: the next request's deadline begins.
    void answered(watched_connection* connection);

    std::uint64_t refused() const { return refused_.load(); }
    std::uint64_t cut() const { return cut_.load(); }

private:
    void sweep();

    unsigned per_address_;
    std::chrono::milliseconds deadline_;
    std::vector<std::string> exempt_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_set<watched_connection*> open_;
    std::unordered_map<std::string, unsigned> by_address_;
    std::atomic<std::uint64_t> refused_{0}, cut_{0};
    std::thread sweeper_;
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
    // Turns and new conversations refused for their client's rate.
    std::atomic<std::uint64_t> turns_refused{0};
    base_service& service;
    front_settings settings;
    turn_buckets turns;
    connection_watch watch;

private:
    MHD_Daemon* daemon_ = nullptr;
    int quiesced_ = -1;  // the listening socket the server gave back, until it stops
};

// Whether `given` is the Bearer scheme (in any case) followed by the token, in a time that
// does not depend on where they differ.
bool bearer_matches(const char* given, const std::string& token);

// The address of a socket's peer as canonical_address writes it.
std::string peer_address(const sockaddr* address);

}  // namespace duvo
