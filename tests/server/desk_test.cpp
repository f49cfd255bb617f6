// duvod's desk over a knowledge base in memory: the requests of a group answered with one
// status, the group and the queue bounded, and a base that failed never answering a turn
// that the next start does not find. The desk is held between two groups by the answer of
// a request of its own (a callback on the desk's thread), so that the test says which
// requests make up a group.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/text_normalisation.h"
#include "host/memory_files.h"
#include "init/initialise.h"
#include "knowledge/phrase_tree.h"
#include "server/base_service.h"
#include "storage/checker.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"

using namespace duvo;

namespace {

// The memory layer, with the reads of one record of one file failing once armed (a bad
// sector under a record that only one turn reads), and, once armed, the next flush of a
// record file failing as Linux may fail it: the pages it did not write are dropped (the
// file reads as the disk holds it), and the flushes after it succeed without them.
struct failing_record {
    const file_calls* below = nullptr;
    memory_files* disk = nullptr;
    std::string name;
    off_t offset = -1;
    bool armed = false;
    int failed_reads = 0;
    bool record_flush_fails = false;
    int failed_flushes = 0;

    bool is_file(int fd, const std::string& file_name) const {
        const auto open = disk->open_files.find(fd);
        const auto file = disk->entries.find(file_name);
        return open != disk->open_files.end() && file != disk->entries.end() &&
               open->second.file == file->second;
    }
    bool on_the_record(int fd, size_t size, off_t at) const {
        return armed && is_file(fd, name) && at <= offset && offset < at + static_cast<off_t>(size);
    }
    bool record_file(int fd) const {
        for (const char* file : {"DUVO1.TST", "DUVO2.TST", "DUVO3.TST"})
            if (is_file(fd, file)) return true;
        return false;
    }
};

file_calls failing_record_calls(failing_record& layer) {
    file_calls calls = forwarding_calls(layer);
    calls.pread = [](void* c, int fd, void* buffer, size_t size, off_t offset) -> ssize_t {
        auto& self = *static_cast<failing_record*>(c);
        if (self.on_the_record(fd, size, offset)) {
            ++self.failed_reads;
            errno = EIO;
            return -1;
        }
        return self.below->pread(self.below->context, fd, buffer, size, offset);
    };
    calls.fsync = [](void* c, int fd) {
        auto& self = *static_cast<failing_record*>(c);
        if (self.record_flush_fails && self.record_file(fd)) {
            self.record_flush_fails = false;
            ++self.failed_flushes;
            memory_file& file = *self.disk->open_files.at(fd).file;
            file.bytes = file.flushed;
            file.unflushed.clear();
            errno = EIO;
            return -1;
        }
        return self.below->fsync(self.below->context, fd);
    };
    return calls;
}

// A request and the wait for its answer.
struct asked {
    desk_request request;
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;

    asked(desk_request::kind what, std::string id = "", std::string line = "") {
        request.what = what;
        request.id = std::move(id);
        request.line = std::move(line);
        request.done = [this] {
            std::lock_guard hold(lock);
            done = true;
            answered.notify_all();
        };
    }
    void wait() {
        std::unique_lock hold(lock);
        answered.wait(hold, [this] { return done; });
    }
};

// The desk held in the answer of one request until let go: what is submitted meanwhile
// waits, and the desk takes it as its next groups.
struct hold_point {
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false;
    bool let_go = false;
    asked request{desk_request::kind::start};

    hold_point() {
        request.request.done = [this] {
            std::unique_lock hold(lock);
            reached = true;
            changed.notify_all();
            changed.wait(hold, [this] { return let_go; });
        };
    }
    void wait_until_held() {
        std::unique_lock hold(lock);
        changed.wait(hold, [this] { return reached; });
    }
    void release() {
        std::lock_guard hold(lock);
        let_go = true;
        changed.notify_all();
    }
};

struct desk_fixture {
    memory_files disk;
    const file_calls memory = memory_file_calls(disk);
    failing_record layer{&memory, &disk, "DUVO1.TST"};
    const file_calls io = failing_record_calls(layer);
    int failures_told = 0;              // on_failure calls (on the desk's thread)
    std::vector<std::string> answered;  // every line answered 200

    desk_fixture() {
        knowledge_files made = create_knowledge_base("TST", memory);
        close_record_files(made);
    }

    service_settings settings() {
        service_settings s;
        s.argument = "tst";
        s.seed = 7;
        s.files = &io;
        s.on_failure = [this] { ++failures_told; };
        return s;
    }

    // A new conversation of `client`: its id, or "" with the status in `status`.
    std::string try_start(base_service& desk, const std::string& client, int& status) {
        asked a(desk_request::kind::start);
        a.request.client = client;
        EXPECT_EQ(desk.submit(&a.request), submitted::queued);
        a.wait();
        status = a.request.status;
        if (status != 201) return "";
        return a.request.body.substr(a.request.body.find("\"id\":\"") + 6, 32);
    }

    std::string start(base_service& desk, const std::string& client = "") {
        int status = 0;
        const std::string id = try_start(desk, client, status);
        EXPECT_EQ(status, 201);
        return id;
    }

    // One turn in a group of its own; its answer's JSON.
    std::string say(base_service& desk, const std::string& id, const std::string& line) {
        asked a(desk_request::kind::say, id, line);
        EXPECT_EQ(desk.submit(&a.request), submitted::queued);
        a.wait();
        EXPECT_EQ(a.request.status, 200) << a.request.body;
        if (a.request.status == 200) answered.push_back(line);
        return a.request.body;
    }
};

// n in the letters a to z: sentences differ by their letters (a sentence's key has no
// digits).
std::string letters(int n) {
    std::string word;
    do {
        word.insert(word.begin(), static_cast<char>('a' + n % 26));
        n /= 26;
    } while (n > 0);
    return word;
}

// Whether the phrase tree of the base in `io` holds the sentence.
bool in_the_base(const knowledge_files& files, const std::string& line) {
    const std::string key = sentence_key(line);
    record_number n = 1;
    for (int steps = 0; n != 0 && steps <= largest_record_number; ++steps) {
        const phrase_record r = read_phrase(files, n);
        const int order = compare_keys(key, sentence_key(r.text));
        if (order == 0) return true;
        n = order > 0 ? r.greater : r.lesser;
    }
    return false;
}

}  // namespace

// Two conversations in one group, the second turn failing (a read error on the record of
// the sentence it says, which the first does not read) or the group's flush failing: the
// first turn's writes go with the base, so neither is answered 200; the base fails, the
// program is told, the close reports it; and the next start, after a plain end or a power
// cut, finds every sentence ever answered 200 in a sound base.
TEST(Desk, AGroupWithAFailingTurnOrFlushAnswersNoneOfItsTurns) {
    enum class fault { second_turn, flush };
    for (const fault what : {fault::second_turn, fault::flush}) {
        for (const power_cut_kind cut : {power_cut_kind::drop_all, power_cut_kind::keep_random}) {
            SCOPED_TRACE(what == fault::second_turn ? "the second turn fails"
                                                    : "the group's flush fails");
            SCOPED_TRACE(cut == power_cut_kind::drop_all ? "then a power cut losing all unflushed"
                                                         : "then a power cut keeping some");
            desk_fixture f;
            {
                base_service desk(f.settings());
                const std::string teacher = f.start(desk), alice = f.start(desk),
                                  bob = f.start(desk);
                // Phrases 2, 3 and 4: Apples on the lesser side of the greeting, Zebras on
                // the greater, Mangoes below Zebras.
                for (const char* line :
                     {"Apples are red", "Zebras are striped", "Mangoes are sweet"})
                    f.say(desk, teacher, line);
                const std::string said = f.say(desk, alice, "Apples are red");
                // Alice's LINK reads the phrase records of Apples and of her last answer;
                // Bob says a sentence whose record is neither, and the first read of it fails.
                const bool zebras_answered = said.find("Zebras are striped") != std::string::npos;
                const std::string bob_line =
                    zebras_answered ? "Mangoes are sweet" : "Zebras are striped";
                f.layer.offset =
                    static_cast<off_t>((zebras_answered ? 4 - 1 : 3 - 1) * phrase_record_length);

                hold_point held;
                ASSERT_EQ(desk.submit(&held.request.request), submitted::queued);
                held.wait_until_held();
                asked link(desk_request::kind::say, alice, "LINK");
                asked second(desk_request::kind::say, bob, bob_line);
                ASSERT_EQ(desk.submit(&link.request), submitted::queued);
                ASSERT_EQ(desk.submit(&second.request), submitted::queued);
                if (what == fault::second_turn) f.layer.armed = true;
                if (what == fault::flush)
                    inject_fault(f.disk, {calls_of({file_call::fsync}), 1, EIO});
                held.release();
                link.wait();
                second.wait();
                EXPECT_EQ(link.request.status, 503) << link.request.body;
                EXPECT_EQ(second.request.status, 503) << second.request.body;
                if (what == fault::second_turn) {
                    EXPECT_EQ(f.layer.failed_reads, 1);
                }
                EXPECT_TRUE(desk.failed());
                EXPECT_EQ(f.failures_told, 1);
                // Whatever comes after is refused, and the base's figures say it failed.
                asked later(desk_request::kind::say, bob, "Anyone there?");
                ASSERT_EQ(desk.submit(&later.request), submitted::queued);
                later.wait();
                EXPECT_EQ(later.request.status, 503);
                EXPECT_TRUE(desk.figures().failed);
                desk.stop();
                EXPECT_FALSE(desk.close());
            }
            f.layer.armed = false;
            clear_fault(f.disk);
            cut_power(f.disk, cut, 27);
            // The next start opens the base and finds every answered sentence in it.
            {
                base_service again(f.settings());
                again.stop();
                EXPECT_TRUE(again.close());
            }
            opened_base opened = open_knowledge_base("TST", f.memory);
            for (const std::string& line : f.answered)
                EXPECT_TRUE(in_the_base(opened.files, line)) << line;
            EXPECT_EQ(check_knowledge_base(opened.files, opened.counts),
                      std::vector<knowledge_problem>{});
            close_record_files(opened.files);
        }
    }
}

// The desk takes at most group_limit requests in a group, each group answered after its one
// flush; past queue_limit waiting requests a request is refused at once.
TEST(Desk, GroupsAndTheQueueAreBounded) {
    desk_fixture f;
    service_settings settings = f.settings();
    settings.group_limit = 2;
    settings.queue_limit = 5;
    base_service desk(settings);
    const std::string id = f.start(desk);

    // What the desk's thread does, in order: each flush of a file, each answer.
    std::vector<char> events;
    f.disk.before_call = [&events](file_call kind) {
        if (kind == file_call::fsync && (events.empty() || events.back() != 'F'))
            events.push_back('F');
    };
    hold_point held;
    ASSERT_EQ(desk.submit(&held.request.request), submitted::queued);
    held.wait_until_held();
    std::deque<asked> turns;
    for (int n = 0; n < 5; ++n) {
        turns.emplace_back(desk_request::kind::say, id, "Sentence " + letters(n));
        auto& a = turns.back();
        auto done = a.request.done;
        a.request.done = [&events, done] {
            events.push_back('A');
            done();
        };
        ASSERT_EQ(desk.submit(&a.request), submitted::queued);
    }
    asked refused(desk_request::kind::say, id, "One too many");
    EXPECT_EQ(desk.submit(&refused.request), submitted::full);
    held.release();
    for (auto& a : turns) {
        a.wait();
        EXPECT_EQ(a.request.status, 200) << a.request.body;
    }
    desk.stop();
    f.disk.before_call = nullptr;
    EXPECT_EQ(std::string(events.begin(), events.end()), "FAAFAAFA");
    EXPECT_TRUE(desk.close());
}

// The record files' flush at the journal's restart fails, the turns since the last such
// flush being in the journal alone (the file lost the pages it could not write): the
// journal is kept through the close, and the next start rolls it forward with every turn
// answered 200.
TEST(Desk, AFailedFlushOfTheRecordFilesKeepsTheJournalForTheNextStart) {
    desk_fixture f;
    {
        base_service desk(f.settings());
        const std::string id = f.start(desk);
        // Armed once the base is open: the open flushes the record files before the
        // journal's first generation, and the flush that fails is one of the turns'.
        f.layer.record_flush_fails = true;
        for (int n = 0; n < 300 && !desk.failed(); ++n) {
            asked a(desk_request::kind::say, id, "Sentence " + letters(n) + " here");
            ASSERT_EQ(desk.submit(&a.request), submitted::queued);
            a.wait();
            if (a.request.status == 200) f.answered.push_back(a.request.line);
        }
        ASSERT_TRUE(desk.failed());
        EXPECT_EQ(f.layer.failed_flushes, 1);
        EXPECT_GT(f.answered.size(), 1u);
        desk.stop();
        EXPECT_FALSE(desk.close());
    }
    EXPECT_TRUE(has_file(f.disk, "DUVOJ.TST"));
    {
        base_service again(f.settings());
        again.stop();
        EXPECT_TRUE(again.close());
    }
    opened_base opened = open_knowledge_base("TST", f.memory);
    int missing = 0;
    for (const std::string& line : f.answered) missing += in_the_base(opened.files, line) ? 0 : 1;
    EXPECT_EQ(missing, 0) << "of " << f.answered.size() << " answered";
    EXPECT_EQ(check_knowledge_base(opened.files, opened.counts), std::vector<knowledge_problem>{});
    close_record_files(opened.files);
}

// A client holds at most its share of the conversations; each way a conversation ends gives
// its place back (BYE, its end, its idleness), and other clients are not counted with it.
TEST(Desk, AClientHoldsItsShareOfTheConversations) {
    desk_fixture f;
    service_settings settings = f.settings();
    settings.conversations_per_client = 2;
    settings.idle_timeout = std::chrono::seconds(1);
    base_service desk(settings);
    int status = 0;
    const std::string first = f.start(desk, "192.0.2.1");
    const std::string second = f.start(desk, "192.0.2.1");
    EXPECT_EQ(f.try_start(desk, "192.0.2.1", status), "");
    EXPECT_EQ(status, 429);
    EXPECT_EQ(desk.figures().conversations_refused_to_client, 1u);
    f.start(desk, "192.0.2.2");
    f.start(desk, "192.0.2.2");

    EXPECT_NE(f.say(desk, first, "BYE").find("\"ended\":true"), std::string::npos);
    const std::string third = f.start(desk, "192.0.2.1");
    EXPECT_EQ(f.try_start(desk, "192.0.2.1", status), "");
    asked end(desk_request::kind::end, second);
    ASSERT_EQ(desk.submit(&end.request), submitted::queued);
    end.wait();
    EXPECT_EQ(end.request.status, 204);
    f.start(desk, "192.0.2.1");
    EXPECT_EQ(f.try_start(desk, "192.0.2.1", status), "");
    // Idle, every conversation ends, and the client may open its two again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (desk.figures().conversations != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(desk.figures().conversations, 0u);
    f.start(desk, "192.0.2.1");
    f.start(desk, "192.0.2.1");
    desk.stop();
    EXPECT_TRUE(desk.close());
}

// Past its quota of new phrases a client's sentences are answered with learning off for
// that turn alone: its conversations' own LEARN and NOLEARN hold through it, another
// client learns meanwhile, and once the window has passed the client learns again.
TEST(Desk, PastItsQuotaAClientsTurnIsTakenWithLearningOff) {
    desk_fixture f;
    service_settings settings = f.settings();
    settings.learn_per_client = 2;
    settings.learning_window = std::chrono::milliseconds(300);
    std::vector<std::string> learned, not_learned;
    {
        base_service desk(settings);
        const std::string a = f.start(desk, "192.0.2.1"), quiet = f.start(desk, "192.0.2.1"),
                          b = f.start(desk, "192.0.2.2");
        f.say(desk, a, "Apples are red");
        f.say(desk, a, "Bananas are yellow");
        learned = {"Apples are red", "Bananas are yellow"};
        f.say(desk, quiet, "NOLEARN");
        f.say(desk, quiet, "Quiet things are unsaid");
        const std::string past = f.say(desk, a, "Cherries are dark");
        EXPECT_NE(past.find("\"answer\":\""), std::string::npos) << past;
        EXPECT_EQ(desk.figures().turns_past_learning_quota, 1u);
        f.say(desk, b, "Dates are sweet");
        learned.push_back("Dates are sweet");
        not_learned = {"Quiet things are unsaid", "Cherries are dark"};
        // Another conversation of the same client, until one of its sentences is learned:
        // the window has passed then.
        const std::string again = f.start(desk, "192.0.2.1");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        long phrases = desk.figures().phrases;
        for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
            f.say(desk, again, "Fruit number " + letters(n) + " waits");
            if (desk.figures().phrases > phrases) break;
            not_learned.push_back("Fruit number " + letters(n) + " waits");
            phrases = desk.figures().phrases;
        }
        // The turn past the quota left its conversation learning; the NOLEARN of the other
        // one holds.
        f.say(desk, a, "Elderberries are small");
        learned.push_back("Elderberries are small");
        f.say(desk, quiet, "Still quiet here");
        not_learned.push_back("Still quiet here");
        desk.stop();
        EXPECT_TRUE(desk.close());
    }
    opened_base opened = open_knowledge_base("TST", f.memory);
    for (const std::string& line : learned) EXPECT_TRUE(in_the_base(opened.files, line)) << line;
    for (const std::string& line : not_learned)
        EXPECT_FALSE(in_the_base(opened.files, line)) << line;
    close_record_files(opened.files);
}
