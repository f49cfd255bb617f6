/*
 * Limits what each client may take: turns by a bucket of tokens that refills with time, and new
 * phrases by counts kept in a ring of time slots. Both keep their clients in a client_table,
 * ordered by latest use, so a call drops resting entries from the old end, then finds or makes the
 * client's entry and brings it up to now. The buckets lock a mutex; the quota has none and relies
 * on a single calling thread.
 */
#include "server/client_limits.h"

#include <algorithm>
#include <cmath>

namespace duvo {

// The capacity is at least 1, or a rate such as 0.5 could never gather the whole token a turn
// costs.
turn_buckets::turn_buckets(double per_second, std::size_t most)
    : rate_(per_second > 0 ? per_second : 1), capacity_(std::max(1.0, rate_)), table_(most) {}

bool turn_buckets::take(const std::string& client, limits_clock::time_point now,
                        unsigned& retry_after) {
    std::lock_guard lock(mutex_);
    const double capacity = capacity_, rate = rate_;
    // A bucket untouched for as long as it takes to fill is full: it need not be kept.
    const auto filled = std::chrono::duration_cast<limits_clock::duration>(
        std::chrono::duration<double>(capacity / rate));
    table_.drop_resting([&](const bucket& b) { return now - b.last >= filled; });
    bucket& b = table_.at(client, [&] { return bucket{capacity, now}; });
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    // A caller may have read its clock before another that got the lock first: an earlier now adds
    // nothing, and last never moves back, which would credit the same time twice.
    if (elapsed > 0) b.tokens = std::min(capacity, b.tokens + elapsed * rate);
    b.last = std::max(b.last, now);
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return true;
    }
    // Rounded up: with 0.25 tokens at a rate of 0.5, 1.5 seconds become 2.
    retry_after = static_cast<unsigned>(std::ceil((1 - b.tokens) / rate));
    if (retry_after == 0) retry_after = 1;
    return false;
}

std::size_t turn_buckets::clients() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

// An hour gives slots of six minutes; the minimum of one tick keeps slot_of from dividing by zero.
learning_quota::learning_quota(std::size_t per_window, std::chrono::milliseconds window,
                               std::size_t most)
    : quota_(per_window),
      slot_length_(std::max<limits_clock::duration>(
          std::chrono::duration_cast<limits_clock::duration>(window) / (slots - 1),
          limits_clock::duration(1))),
      table_(most) {}

std::uint64_t learning_quota::window::total() const {
    std::uint64_t sum = 0;
    for (std::uint64_t count : counts) sum += count;
    return sum;
}

void learning_quota::window::move_to(std::int64_t slot) {
    if (slot <= newest) return;
    // A longer gap clears the ring just once. From slot 20 to 23, indexes 10, 0 and 1 are zeroed.
    const std::int64_t passed = std::min<std::int64_t>(slot - newest, slots);
    for (std::int64_t i = 1; i <= passed; ++i)
        counts[static_cast<std::size_t>((newest + i) % static_cast<std::int64_t>(slots))] = 0;
    newest = slot;
}

std::int64_t learning_quota::slot_of(limits_clock::time_point now) const {
    return static_cast<std::int64_t>(now.time_since_epoch() / slot_length_);
}

learning_quota::window& learning_quota::window_of(const std::string& client,
                                                  limits_clock::time_point now) {
    const std::int64_t slot = slot_of(now);
    // A client whose whole window has passed holds nothing.
    table_.drop_resting(
        [slot](const window& w) { return slot - w.newest >= static_cast<std::int64_t>(slots); });
    window& w = table_.at(client, [slot] {
        window fresh;
        fresh.newest = slot;
        return fresh;
    });
    w.move_to(slot);
    return w;
}

bool learning_quota::allows(const std::string& client, limits_clock::time_point now) {
    return window_of(client, now).total() < quota_;
}

void learning_quota::learned(const std::string& client, limits_clock::time_point now,
                             std::size_t phrases) {
    if (phrases == 0) return;
    window& w = window_of(client, now);
    // window_of has already moved the ring, so newest is the slot to count in.
    w.counts[static_cast<std::size_t>(w.newest % static_cast<std::int64_t>(slots))] += phrases;
}

}  // namespace duvo
