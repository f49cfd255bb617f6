/*
 * Runs one thread, the desk, that turns queued requests into conversation turns on a knowledge
 * base and into HTTP statuses with JSON bodies. Other threads hand over a pointer with submit()
 * and get it back through done(); in between, run() answers the group, flushes once and publishes
 * the figures. The mutex guards the queue, the stop flag and the published figures, while the
 * conversation map belongs to the desk alone and needs no lock. Shutdown has to go stop() first,
 * then close(), since close() touches that map from the caller's thread.
 */
#include "server/base_service.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/file_names.h"

namespace duvo {

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// Plain dump() throws on invalid UTF-8, so this is for the fixed ASCII messages below; text that
// comes from the library goes through dumped().
std::string error_body(const std::string& message) { return json{{"error", message}}.dump(); }

// The answers are the library's UTF-8; a byte that is not is shown as U+FFFD rather than
// failing the answer.
std::string dumped(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string new_conversation_id() {
    unsigned char bits[16];
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it already has until all 16 are filled.
    for (std::size_t got = 0; got < sizeof bits;) {
        const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the system's random generator failed");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bits) {
        // High half first, so the byte 0xA7 becomes "a7" and the 16 bytes give 32 digits.
        id += digits[b >> 4];
        id += digits[b & 15];
    }
    return id;
}

base_service::base_service(const service_settings& settings) : settings_(settings) {
    if (duvo_base_open(settings_.directory.c_str(), settings_.argument.c_str(), settings_.seed,
                       &base_) != DUVO_OK)
        throw std::runtime_error(duvo_last_error_message());
    // The desk flushes each group of turns once, before their answers leave.
    if (duvo_base_hold_turns(base_, 1) != DUVO_OK)
        throw std::runtime_error(duvo_last_error_message());
    const std::string extension = data_file_extension(settings_.argument);
    // Same order as the counts in take_counts(): phrases, contexts, successions.
    file_names_ = {data_file_name(data_file::phrase, extension),
                   data_file_name(data_file::context, extension),
                   data_file_name(data_file::succession, extension)};
    take_counts();
    next_idle_sweep_ = steady::now();
    // Started last: the desk uses the base, the sweep time and the figures at once, so all of them
    // must be set before it runs.
    desk_ = std::thread([this] { run(); });
}

base_service::~base_service() {
    stop();
    close();
}

bool base_service::submit(desk_request* request) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the mutex that stop() takes to set the flag, so a request is either
        // refused here or queued early enough for the desk's last group. The queue holds bare
        // pointers: the caller keeps the request alive until done() is called.
        if (stopping_) return false;
        request->taken = steady::now();
        waiting_.push_back(request);
    }
    wake_.notify_one();
    return true;
}

void base_service::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // The joinable() test lets the destructor call stop() again after an explicit stop. A done()
    // callback must not call it, because the desk would then be joining itself.
    if (desk_.joinable()) desk_.join();
}

bool base_service::close() {
    // A second call finds no base and returns true, even if the first one failed to save.
    if (!base_) return true;
    // The base ends the conversations still open as it closes; each is freed after.
    const int status = duvo_base_close(base_);
    base_ = nullptr;
    for (auto& [id, entry] : conversations_) duvo_conversation_end(entry.conversation);
    conversations_.clear();
    if (status != DUVO_OK) {
        std::fprintf(stderr, "duvod: %s\n", duvo_last_error_message());
        return false;
    }
    return true;
}

base_figures base_service::figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

latency_histogram base_service::latencies() const {
    std::lock_guard lock(mutex_);
    return latencies_;
}

void base_service::run() {
    std::vector<desk_request*> group;
    for (;;) {
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            // Wakes for a request, for stopping or when the sweep is due; in the last case the
            // group may be empty and the pass only does the housekeeping.
            wake_.wait_until(lock, next_idle_sweep_,
                             [this] { return stopping_ || !waiting_.empty(); });
            group.assign(waiting_.begin(), waiting_.end());
            waiting_.clear();
            // Read under the same lock that empties the queue: once it is true submit() adds
            // nothing more, so this group is the final one.
            last = stopping_;
        }
        for (desk_request* request : group) answer(*request);
        if (steady::now() >= next_idle_sweep_) end_idle_conversations();
        // Every change of the group is on the disk before any of its answers leaves: one
        // flush for the whole group (group commit). A group that cannot be flushed is
        // answered as a failure, its turns as not taken.
        if (!figures_.failed && duvo_base_flush(base_) != DUVO_OK) {
            base_failed("putting the turns on the disk");
            for (desk_request* request : group) {
                // Only turns that had succeeded are turned into failures; a 404 stays a 404, and
                // starts and ends keep their answers.
                if (request->what != desk_request::kind::say || request->status != 200) continue;
                request->status = 503;
                request->body = error_body("the knowledge base failed");
            }
        }
        // Published before done(), so a client that reads the figures after its answer finds its
        // own turn counted.
        take_counts();
        const auto now = steady::now();
        {
            std::lock_guard lock(mutex_);
            for (desk_request* request : group) {
                if (request->what != desk_request::kind::say) continue;
                const double seconds = std::chrono::duration<double>(now - request->taken).count();
                const auto bound =
                    std::lower_bound(latency_bounds.begin(), latency_bounds.end(), seconds);
                // The buckets are cumulative: 0.003 s finds the bound 0.005 at index 3 and raises
                // indexes 3 to 11. A turn of 3 s lies above the last bound, so it raises only the
                // count and the sum.
                for (auto i = static_cast<std::size_t>(bound - latency_bounds.begin());
                     i < latency_bounds.size(); ++i)
                    ++latencies_.at_most[i];
                ++latencies_.count;
                latencies_.sum += seconds;
            }
        }
        // Called without the mutex, so a callback may submit again. The request may be gone once
        // done() returns, and the desk does not touch it afterwards.
        for (desk_request* request : group) request->done();
        group.clear();
        if (last) return;
    }
}

void base_service::answer(desk_request& request) {
    if (figures_.failed) {
        request.status = 503;
        request.body = error_body("the knowledge base failed");
        return;
    }
    const auto now = steady::now();
    if (request.what == desk_request::kind::start) {
        if (conversations_.size() >= settings_.max_conversations) {
            request.status = 429;
            request.body = error_body("too many conversations open");
            return;
        }
        duvo_conversation* conversation = nullptr;
        if (duvo_conversation_start(base_, &conversation) != DUVO_OK) {
            base_failed("starting a conversation");
            request.status = 503;
            request.body = error_body("the knowledge base failed");
            return;
        }
        std::string id = new_conversation_id();
        while (conversations_.count(id)) id = new_conversation_id();
        conversations_.emplace(id, conversation_entry{conversation, now});
        request.status = 201;
        request.body = dumped(json{{"id", id}, {"greeting", duvo_greeting()}});
        return;
    }
    const auto found = conversations_.find(request.id);
    if (found == conversations_.end()) {
        request.status = 404;
        request.body = error_body("no such conversation");
        return;
    }
    duvo_conversation* conversation = found->second.conversation;
    if (request.what == desk_request::kind::end) {
        // The pointer was copied out above because erasing invalidates the iterator; the id is
        // unknown from here on, whether or not the end succeeds.
        conversations_.erase(found);
        if (duvo_conversation_end(conversation) != DUVO_OK) {
            base_failed("ending a conversation");
            request.status = 503;
            request.body = error_body("the knowledge base failed");
            return;
        }
        request.status = 204;
        return;
    }
    char answer[DUVO_ANSWER_SIZE];
    size_t length = 0;
    const int said =
        duvo_conversation_say(conversation, request.line.c_str(), answer, sizeof answer, &length);
    if (said == DUVO_OK) {
        ++turns_;
        const bool ended = duvo_conversation_ended(conversation) != 0;
        // After BYE the entry goes at once: this answer still carries "ended": true, and the next
        // request with the same id gets 404.
        if (ended) {
            conversations_.erase(found);
            duvo_conversation_end(conversation);
        } else {
            found->second.last_used = now;
        }
        request.status = 200;
        request.body = dumped(json{{"answer", std::string(answer, length)}, {"ended", ended}});
        return;
    }
    if (said == DUVO_ERROR_ENDED) {
        conversations_.erase(found);
        duvo_conversation_end(conversation);
        request.status = 404;
        request.body = error_body("no such conversation");
        return;
    }
    // Every other error code counts as a failure of the whole base, and later requests are then
    // refused at the top of this method.
    base_failed("a turn");
    request.status = 503;
    request.body = error_body("the knowledge base failed");
}

void base_service::end_idle_conversations() {
    const auto now = steady::now();
    for (auto at = conversations_.begin(); at != conversations_.end();) {
        if (now - at->second.last_used >= settings_.idle_timeout) {
            if (duvo_conversation_end(at->second.conversation) != DUVO_OK)
                base_failed("ending an idle conversation");
            at = conversations_.erase(at);
        } else {
            ++at;
        }
    }
    // The sweep comes at most a second later, sooner if the timeout is shorter; with 1800 s a
    // conversation may thus outlive its limit by about a second.
    next_idle_sweep_ =
        now + std::min<steady::duration>(std::chrono::seconds(1), settings_.idle_timeout);
}

void base_service::take_counts() {
    long phrases = 0, contexts = 0, successions = 0;
    const bool counted =
        base_ && duvo_base_counts(base_, &phrases, &contexts, &successions) == DUVO_OK;
    std::lock_guard lock(mutex_);
    // When the base cannot be counted, the last known record counts stay in place instead of
    // dropping to zero.
    if (counted) {
        figures_.phrases = phrases;
        figures_.contexts = contexts;
        figures_.successions = successions;
    }
    figures_.conversations = conversations_.size();
    figures_.turns = turns_;
}

void base_service::base_failed(const char* during) {
    // Read without the lock because only the desk's thread sets it; the lock below is for the
    // readers in figures(). The first failure alone is reported, and the flag is never cleared.
    if (!figures_.failed)
        std::fprintf(stderr, "duvod: the knowledge base failed during %s: %s\n", during,
                     duvo_last_error_message());
    std::lock_guard lock(mutex_);
    figures_.failed = true;
}

}  // namespace duvo
