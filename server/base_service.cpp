#include "server/base_service.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/line_editor.h"
#include "console/text_normalisation.h"
#include "console/typed_line.h"
#include "duvo_files.h"
#include "knowledge/command_words.h"
#include "storage/file_names.h"
#include "storage/records.h"

namespace duvo {

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// The most one turn can give the journal. A sentence adds its phrase and rewrites its
// parent in the phrase tree, then learns three facts, each rewriting the record that owns
// a list and adding to the list (the new record and the one before it): what followed the
// program's phrase (a phrase record, two succession records), the user's phrase's context
// (a phrase record or a context record, and a new context record) and what followed the
// pair (a context record, two succession records). LINK learns the three facts alone.
constexpr std::size_t most_records_a_turn_writes = 4 + 3 + 4;
// Each record's place and framing in the journal entry, generously.
constexpr std::size_t journal_bytes_a_record = 64;
constexpr std::size_t most_bytes_a_turn_writes =
    4 * phrase_record_length + 3 * context_record_length + 4 * succession_record_length +
    most_records_a_turn_writes * journal_bytes_a_record;
constexpr std::size_t group_entry_bytes = std::size_t{1} << 20;
// What the journal's reader takes of a journal at the opening.
constexpr std::size_t journal_reader_bytes = std::size_t{64} << 20;

// Plain dump() throws on invalid UTF-8, so this is for the fixed ASCII messages below; text that
// comes from the library goes through dumped().
std::string error_body(const std::string& message) { return json{{"error", message}}.dump(); }

const std::string& failed_body() {
    static const std::string body = error_body("the knowledge base failed");
    return body;
}

// The answers are the library's UTF-8; a byte that is not is shown as U+FFFD rather than
// failing the answer.
std::string dumped(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

constexpr std::size_t most_turns_in_a_group = group_entry_bytes / most_bytes_a_turn_writes;
static_assert(most_turns_in_a_group >= 100);
static_assert(most_turns_in_a_group * most_bytes_a_turn_writes <= journal_reader_bytes);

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

base_service::base_service(const service_settings& settings)
    : settings_(settings),
      learning_quota_(settings.learn_per_client, settings.learning_window,
                      std::max(most_clients_remembered, settings.max_conversations + 1)) {
    if (settings_.group_limit == 0) settings_.group_limit = 1;
    const int opened = settings_.files != nullptr
                           ? duvo_base_open_on_files(*settings_.files, settings_.argument.c_str(),
                                                     settings_.seed, &base_)
                           : duvo_base_open(settings_.directory.c_str(), settings_.argument.c_str(),
                                            settings_.seed, &base_);
    if (opened != DUVO_OK) throw std::runtime_error(duvo_last_error_message());
    // From here on a start that fails closes the base again, which gives up its lock.
    struct closing {
        duvo_base*& base;
        bool started = false;
        ~closing() {
            if (started || !base) return;
            duvo_base_close(base);
            base = nullptr;
        }
    } unless_started{base_};
    // The desk flushes each group of turns once, before their answers leave.
    if (duvo_base_hold_turns(base_, 1) != DUVO_OK)
        throw std::runtime_error(duvo_last_error_message());
    const std::string extension = data_file_extension(settings_.argument);
    file_names_ = {data_file_name(data_file::phrase, extension),
                   data_file_name(data_file::context, extension),
                   data_file_name(data_file::succession, extension)};
    take_counts();
    next_idle_sweep_ = steady::now();
    desk_ = std::thread([this] { run(); });
    unless_started.started = true;
}

base_service::~base_service() {
    stop();
    close();
}

submitted base_service::submit(desk_request* request) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return submitted::stopping;
        if (waiting_.size() >= settings_.queue_limit) return submitted::full;
        request->taken = steady::now();
        waiting_.push_back(request);
    }
    wake_.notify_one();
    return submitted::queued;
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
    if (!base_) return !failed();
    // The base ends the conversations still open as it closes; each is freed after. A base
    // that failed reports its failure again: nothing was saved.
    const int status = duvo_base_close(base_);
    base_ = nullptr;
    for (auto& [id, entry] : conversations_) duvo_conversation_end(entry.conversation);
    conversations_.clear();
    open_by_client_.clear();
    if (status != DUVO_OK) {
        std::fprintf(stderr, "duvod: %s\n", duvo_last_error_message());
        return false;
    }
    return !failed();
}

bool base_service::failed() const {
    std::lock_guard lock(mutex_);
    return figures_.failed;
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
            wake_.wait_until(lock, next_idle_sweep_,
                             [this] { return stopping_ || !waiting_.empty(); });
            const auto taken =
                static_cast<std::ptrdiff_t>(std::min(waiting_.size(), settings_.group_limit));
            group.assign(waiting_.begin(), waiting_.begin() + taken);
            waiting_.erase(waiting_.begin(), waiting_.begin() + taken);
            last = stopping_ && waiting_.empty();
        }
        if (!group.empty()) answer_group(group);
        if (steady::now() >= next_idle_sweep_) {
            end_idle_conversations();
            check_files();
        }
        group.clear();
        if (last) return;
    }
}

// Every change of the group is on the disk before any of its answers leaves: one flush for
// the whole group (group commit). The group has one status: when one of its turns or its
// flush failed, the base fails and none of its requests is answered as taken. Its turns
// are then all in the base after the next start or none of them is: a durable step that
// failed may still have put its journal entry on the disk, which the next open rolls
// forward; a client that got 503 may find its turn learned.
void base_service::answer_group(std::vector<desk_request*>& group) {
    const bool failed_before = figures_.failed;
    const std::uint64_t turns_before = turns_;
    bool turns = false;
    for (desk_request* request : group) {
        answer(*request);
        turns = turns || request->turn_taken;
    }
    if (turns && !figures_.failed && duvo_base_flush(base_) != DUVO_OK)
        base_failed("putting the turns on the disk");
    if (figures_.failed) {
        turns_ = turns_before;
        for (desk_request* request : group) {
            request->status = 503;
            request->body = failed_body();
        }
    }
    take_counts();
    const auto now = steady::now();
    {
        std::lock_guard lock(mutex_);
        for (desk_request* request : group) {
            // A turn that found no conversation (ended, unknown) is no turn of the base.
            if (!request->turn_taken) continue;
            const double seconds = std::chrono::duration<double>(now - request->taken).count();
            const auto bound =
                std::lower_bound(latency_bounds.begin(), latency_bounds.end(), seconds);
            for (auto i = static_cast<std::size_t>(bound - latency_bounds.begin());
                 i < latency_bounds.size(); ++i)
                ++latencies_.at_most[i];
            ++latencies_.count;
            latencies_.sum += seconds;
        }
    }
    if (figures_.failed && !failed_before && settings_.on_failure) settings_.on_failure();
    for (desk_request* request : group) request->done();
}

void base_service::answer(desk_request& request) {
    if (figures_.failed) {
        request.status = 503;
        request.body = failed_body();
        return;
    }
    const auto now = steady::now();
    if (request.what == desk_request::kind::start) {
        if (conversations_.size() >= settings_.max_conversations) {
            request.status = 429;
            request.body = error_body("too many conversations open");
            return;
        }
        std::size_t& held = open_by_client_[request.client];
        if (held >= settings_.conversations_per_client) {
            if (held == 0) open_by_client_.erase(request.client);
            ++conversations_refused_to_client_;
            request.status = 429;
            request.body = error_body("this client has too many conversations open");
            return;
        }
        duvo_conversation* conversation = nullptr;
        if (duvo_conversation_start(base_, &conversation) != DUVO_OK) {
            if (held == 0) open_by_client_.erase(request.client);
            base_failed("starting a conversation");
            request.status = 503;
            request.body = failed_body();
            return;
        }
        std::string id = new_conversation_id();
        while (conversations_.count(id)) id = new_conversation_id();
        ++held;
        conversations_.emplace(id, conversation_entry{conversation, now, request.client, true});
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
    if (request.what == desk_request::kind::end) {
        duvo_conversation* conversation = found->second.conversation;
        forget(found);
        if (duvo_conversation_end(conversation) != DUVO_OK) {
            base_failed("ending a conversation");
            request.status = 503;
            request.body = failed_body();
            return;
        }
        request.status = 204;
        return;
    }
    take_turn(request, found);
}

base_service::conversation_map::iterator base_service::forget(conversation_map::iterator at) {
    const auto held = open_by_client_.find(at->second.client);
    if (held != open_by_client_.end() && --held->second == 0) open_by_client_.erase(held);
    return conversations_.erase(at);
}

namespace {

// The command a line is, found as the base finds it: the line as the line editor would
// have taken it, and its sentence key.
command command_of(const std::string& line) {
    static const std::string accepted = accepted_characters();
    return find_command(sentence_key(typed_line_from_utf8(line, accepted)));
}

}  // namespace

// A sentence of a client that has learned its quota of new phrases is taken with learning
// off for that turn alone: NOLEARN before it and LEARN after it, which change nothing but
// the conversation's switch, so the turn is what it would be after NOLEARN.
void base_service::take_turn(desk_request& request, conversation_map::iterator found) {
    conversation_entry& entry = found->second;
    duvo_conversation* conversation = entry.conversation;
    const auto now = steady::now();
    const command said = command_of(request.line);
    const bool past_quota =
        said == command::none && entry.learning && !learning_quota_.allows(entry.client, now);
    long phrases_before = 0;
    duvo_base_counts(base_, &phrases_before, nullptr, nullptr);
    char answer[DUVO_ANSWER_SIZE];
    size_t length = 0;
    request.turn_taken = true;
    int status = DUVO_OK;
    if (past_quota)
        status = duvo_conversation_say(conversation, "NOLEARN", answer, sizeof answer, &length);
    if (status == DUVO_OK)
        status = duvo_conversation_say(conversation, request.line.c_str(), answer, sizeof answer,
                                       &length);
    std::string text(answer, status == DUVO_OK ? length : 0);
    if (status == DUVO_OK && past_quota && duvo_conversation_ended(conversation) == 0)
        status = duvo_conversation_say(conversation, "LEARN", answer, sizeof answer, nullptr);
    if (status == DUVO_OK) {
        ++turns_;
        if (past_quota) ++turns_past_learning_quota_;
        if (said == command::learn) entry.learning = true;
        if (said == command::nolearn) entry.learning = false;
        long phrases_after = phrases_before;
        duvo_base_counts(base_, &phrases_after, nullptr, nullptr);
        if (phrases_after > phrases_before)
            learning_quota_.learned(entry.client, now,
                                    static_cast<std::size_t>(phrases_after - phrases_before));
        const bool ended = duvo_conversation_ended(conversation) != 0;
        if (ended) {
            forget(found);
            duvo_conversation_end(conversation);
        } else {
            entry.last_used = now;
        }
        request.status = 200;
        request.body = dumped(json{{"answer", text}, {"ended", ended}});
        return;
    }
    if (status == DUVO_ERROR_ENDED) {
        request.turn_taken = false;
        forget(found);
        duvo_conversation_end(conversation);
        request.status = 404;
        request.body = error_body("no such conversation");
        return;
    }
    base_failed("a turn");
    request.status = 503;
    request.body = failed_body();
}

void base_service::end_idle_conversations() {
    const auto now = steady::now();
    bool ended = false;
    for (auto at = conversations_.begin(); at != conversations_.end();) {
        if (now - at->second.last_used >= settings_.idle_timeout) {
            if (duvo_conversation_end(at->second.conversation) != DUVO_OK)
                base_failed("ending an idle conversation");
            at = forget(at);
            ended = true;
        } else {
            ++at;
        }
    }
    if (ended) take_counts();
    next_idle_sweep_ =
        now + std::min<steady::duration>(std::chrono::seconds(1), settings_.idle_timeout);
}

// At least once a second, turns or none: the base's files must still be those it opened
// (a flush with nothing held checks them). Removed or replaced, the base fails, and duvod
// ends before anything is saved over another base's files.
void base_service::check_files() {
    if (!base_ || figures_.failed) return;
    if (duvo_base_flush(base_) == DUVO_OK) return;
    base_failed("a check of its files");
    if (settings_.on_failure) settings_.on_failure();
}

void base_service::take_counts() {
    long phrases = 0, contexts = 0, successions = 0;
    const bool counted =
        base_ && duvo_base_counts(base_, &phrases, &contexts, &successions) == DUVO_OK;
    std::lock_guard lock(mutex_);
    if (counted) {
        figures_.phrases = phrases;
        figures_.contexts = contexts;
        figures_.successions = successions;
    }
    figures_.conversations = conversations_.size();
    figures_.turns = turns_;
    figures_.turns_past_learning_quota = turns_past_learning_quota_;
    figures_.conversations_refused_to_client = conversations_refused_to_client_;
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
