#pragma once
// What one client may take of duvod: turns at a rate (a token bucket) and new phrases an
// hour (a sliding window), so that no one client can lock the others out or fill the
// phrase file. The state of each client is kept in a table of bounded size: a client at
// rest (its bucket full, nothing learned within the window) is dropped, and when the table
// is full the client seen longest ago makes room, so that a flood of addresses costs a
// bounded amount of memory.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace duvo {

using limits_clock = std::chrono::steady_clock;

// The per-client entries, the most recently used first.
template <typename entry>
class client_table {
public:
    explicit client_table(std::size_t most) : most_(most == 0 ? 1 : most) {}

    // The client's entry, made by `make` when it has none; it becomes the most recent.
    // When the table is full, the least recent entry goes first.
    template <typename maker>
    entry& at(const std::string& client, maker make) {
        if (const auto found = index_.find(client); found != index_.end()) {
            order_.splice(order_.begin(), order_, found->second);
            return found->second->second;
        }
        if (order_.size() >= most_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(client, make());
        index_.emplace(client, order_.begin());
        return order_.front().second;
    }

    // Drops entries from the least recent end while `at_rest` says they hold nothing.
    template <typename rest>
    void drop_resting(rest at_rest) {
        while (!order_.empty() && at_rest(order_.back().second)) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    std::size_t size() const { return order_.size(); }

private:
    std::size_t most_;
    std::list<std::pair<std::string, entry>> order_;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, entry>>::iterator>
        index_;
};

// The clients remembered at most by each table: far more than take turns at once.
inline constexpr std::size_t most_clients_remembered = 16384;

// Turns a second per client: a bucket of one second's turns, refilled as time goes.
// Used from the HTTP threads.
class turn_buckets {
public:
    explicit turn_buckets(double per_second, std::size_t most = most_clients_remembered);

    // Takes a turn from the client's bucket; false when it is empty, with the whole
    // seconds to wait for the next in `retry_after`.
    bool take(const std::string& client, limits_clock::time_point now, unsigned& retry_after);
    std::size_t clients() const;

private:
    struct bucket {
        double tokens = 0;
        limits_clock::time_point last;
    };
    double rate_, capacity_;
    mutable std::mutex mutex_;
    client_table<bucket> table_;
};

// New phrases per client within a sliding window (an hour): ten slots of a tenth of the
// window each and the one in progress. A client whose count over them has reached the
// quota learns nothing more until old slots pass. Any span of the window's length lies
// within those eleven slots, so no such span holds more new phrases than the quota.
// Used by the desk's thread alone.
class learning_quota {
public:
    learning_quota(std::size_t per_window, std::chrono::milliseconds window,
                   std::size_t most = most_clients_remembered);

    // Whether the client may learn one more new phrase now.
    bool allows(const std::string& client, limits_clock::time_point now);
    // Counts `phrases` new phrases for the client.
    void learned(const std::string& client, limits_clock::time_point now, std::size_t phrases);
    std::size_t clients() const { return table_.size(); }

private:
    static constexpr std::size_t slots = 11;
    struct window {
        std::array<std::uint64_t, slots> counts{};
        std::int64_t newest = 0;  // the slot number of the slot in progress
        std::uint64_t total() const;
        void move_to(std::int64_t slot);
    };
    std::int64_t slot_of(limits_clock::time_point now) const;
    window& window_of(const std::string& client, limits_clock::time_point now);

    std::size_t quota_;
    limits_clock::duration slot_length_;
    client_table<window> table_;
};

}  // namespace duvo
