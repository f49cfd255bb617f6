#pragma once
// The one knowledge base that duvod serves, and its conversations. Every call on the base
// is made by one thread of its own, the desk: it takes the waiting requests as a group,
// one turn at a time in the order they came, and hands the answers back only once the
// group's changes are on the disk. A group has one status: when one of its turns or its
// flush fails, none of its requests is answered as taken (each gets 503) and the base is
// failed for good; the next open finds every turn ever answered 200. The HTTP threads
// never wait on the base.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "duvo.h"
#include "host/file_calls.h"
#include "server/client_limits.h"

namespace duvo {

// The most turns the desk takes in one group: the journal entry of a group is about 1 MiB
// at most, well within what the journal's reader takes (64 MiB).
extern const std::size_t most_turns_in_a_group;
// The most requests that wait for the desk; past them a request is refused at once.
inline constexpr std::size_t most_waiting_requests = 8192;

struct service_settings {
    std::string directory = ".";
    std::string argument;
    std::uint32_t seed = 0;
    std::size_t max_conversations = 10000;
    // What one client (desk_request::client) may hold and learn: conversations open at once,
    // and new phrases within learning_window; past that its turns are taken with learning
    // off.
    std::size_t conversations_per_client = 100;
    std::size_t learn_per_client = 500;
    std::chrono::milliseconds learning_window = std::chrono::hours(1);
    std::chrono::seconds idle_timeout{1800};
    std::size_t group_limit = most_turns_in_a_group;
    std::size_t queue_limit = most_waiting_requests;
    // The base's folder through these calls instead of `directory` (the tests' in-memory
    // files); they must outlive the service.
    const file_calls* files = nullptr;
    // Called once, on the desk's thread, when the base has failed (before the answers of
    // the failing group are handed back): the program then ends.
    std::function<void()> on_failure;
};

// What submit did with a request.
enum class submitted { queued, stopping, full };

// One request to the desk, and, once done() is called, its answer.
struct desk_request {
    enum class kind { start, say, end } what = kind::start;
    std::string id;              // the conversation, for say and end
    std::string line;            // for say
    std::string client;          // who asks: the address that the limits count for
    std::function<void()> done;  // called on the desk's thread once answered
    int status = 0;              // the HTTP status of the answer
    std::string body;            // its JSON, empty for 204
    std::chrono::steady_clock::time_point taken;
    bool turn_taken = false;  // a turn that reached its conversation (for the latencies)
};

// The figures of GET /v1/base and /metrics.
struct base_figures {
    long phrases = 0, contexts = 0, successions = 0;
    std::size_t conversations = 0;
    std::uint64_t turns = 0;
    // Turns taken with learning off as their client had learned its quota of new phrases,
    // and conversations refused as their client held its share.
    std::uint64_t turns_past_learning_quota = 0;
    std::uint64_t conversations_refused_to_client = 0;
    bool failed = false;
};

// The histogram of the turns' latency, from the desk taking a turn to its answer leaving
// with its group: upper bounds in seconds and the count at or below each.
inline constexpr std::array<double, 12> latency_bounds = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                          0.05,   0.1,   0.25,  0.5,   1.0,  2.5};
struct latency_histogram {
    std::array<std::uint64_t, latency_bounds.size()> at_most{};
    std::uint64_t count = 0;
    double sum = 0;
};

class base_service {
public:
    // Opens the base; throws std::runtime_error with the library's message when it cannot.
    explicit base_service(const service_settings& settings);
    ~base_service();
    base_service(const base_service&) = delete;
    base_service& operator=(const base_service&) = delete;

    // Queues the request; nothing is queued once the service is stopping, nor when
    // queue_limit requests wait already.
    submitted submit(desk_request* request);
    // Answers what is queued, then stops taking requests; the conversations stay open.
    void stop();
    // Closes the base: ends the conversations still open and saves. False when saving
    // failed, or the base had failed before (the reason on standard error).
    bool close();
    bool failed() const;

    base_figures figures() const;
    latency_histogram latencies() const;
    // The names of the three record files, for the metrics.
    const std::array<std::string, 3>& file_names() const { return file_names_; }

private:
    struct conversation_entry {
        duvo_conversation* conversation = nullptr;
        std::chrono::steady_clock::time_point last_used;
        std::string client;
        bool learning = true;  // the conversation's own LEARN / NOLEARN
    };
    using conversation_map = std::unordered_map<std::string, conversation_entry>;
    void run();
    void answer_group(std::vector<desk_request*>& group);
    void answer(desk_request& request);
    void take_turn(desk_request& request, conversation_map::iterator found);
    // Forgets the conversation (ended, or to end) and gives its client's share back.
    conversation_map::iterator forget(conversation_map::iterator at);
    void end_idle_conversations();
    void check_files();
    void take_counts();
    void base_failed(const char* during);

    service_settings settings_;
    duvo_base* base_ = nullptr;
    std::array<std::string, 3> file_names_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<desk_request*> waiting_;
    bool stopping_ = false;

    // The desk's own state, touched by its thread alone.
    conversation_map conversations_;
    std::unordered_map<std::string, std::size_t> open_by_client_;
    learning_quota learning_quota_;
    std::chrono::steady_clock::time_point next_idle_sweep_;
    std::uint64_t turns_ = 0;
    std::uint64_t turns_past_learning_quota_ = 0;
    std::uint64_t conversations_refused_to_client_ = 0;

    // What the other threads read, under mutex_.
    base_figures figures_;
    latency_histogram latencies_;

    std::thread desk_;
};

// 128 bits from the system's generator as 32 lower-case hexadecimal digits.
std::string new_conversation_id();

}  // namespace duvo
