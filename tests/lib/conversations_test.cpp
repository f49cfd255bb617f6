// One knowledge base with many conversations through libduvo (duvo.h): each conversation's
// own history and switches, the refusals after an end or a close, the exactness of
// interleaved turns against a replay that keeps the histories apart, and threads.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/text_normalisation.h"
#include "duvo.h"
#include "inspector/inspector.h"
#include "knowledge/answer_choice.h"
#include "knowledge/command_words.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "storage/counters_file.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "testing/temp_dir.h"
#include "testing/test_seed.h"
#include "tests/base_directories.h"
#include "tests/library_fixture.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

duvo_base* open_base(const char* directory, std::uint32_t seed) {
    duvo_base* base = nullptr;
    EXPECT_EQ(duvo_base_open(directory, "tst", seed, &base), DUVO_OK) << duvo_last_error_message();
    return base;
}

duvo_conversation* start(duvo_base* base) {
    duvo_conversation* c = nullptr;
    EXPECT_EQ(duvo_conversation_start(base, &c), DUVO_OK) << duvo_last_error_message();
    return c;
}

// Waits for `done` with a deadline that holds on a loaded machine under the sanitizers.
template <typename Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST(Conversations, EachHasItsOwnHistoryAndSwitchesAndByeEndsOnlyIt) {
    temp_dir dir;
    fresh_base_in("kb");
    duvo_base* base = open_base("kb", 5);
    ASSERT_NE(base, nullptr);
    duvo_conversation* alice = start(base);
    duvo_conversation* bob = start(base);
    // Learning off for Alice only: her sentence is not stored, Bob's is.
    EXPECT_EQ(say(alice, "NOLEARN").answer, "");
    EXPECT_EQ(say(alice, "Who are you?").status, DUVO_OK);
    EXPECT_EQ(say(bob, "Hello").status, DUVO_OK);
    EXPECT_EQ(say(bob, "BYE").answer, "BYE.....");
    EXPECT_EQ(duvo_conversation_ended(bob), 1);
    EXPECT_EQ(duvo_conversation_ended(alice), 0);
    EXPECT_EQ(say(bob, "Hello").status, DUVO_ERROR_ENDED);
    EXPECT_EQ(duvo_last_error_message(),
              std::string("duvo_conversation_say: the conversation has ended"));
    EXPECT_EQ(duvo_conversation_end(bob), DUVO_OK);
    // The base goes on: nothing saved yet, and a new conversation starts at the greeting,
    // where "Hello" answers with one of the two phrases there are now.
    EXPECT_EQ(saved_counters("kb"), (counters{1, 0, 0}));
    duvo_conversation* carol = start(base);
    const said to_carol = say(carol, "Hello");
    EXPECT_TRUE(to_carol.answer == "HI THERE!" || to_carol.answer == "Hello") << to_carol.answer;
    EXPECT_EQ(say(alice, "LEARN").status, DUVO_OK);
    EXPECT_EQ(say(alice, "How are you?").status, DUVO_OK);

    // The close ends Alice's and Carol's conversations: they refuse, but stay to be ended.
    EXPECT_EQ(duvo_base_close(base), DUVO_OK);
    EXPECT_EQ(saved_counters("kb").phrase_count, 3);  // the greeting, Hello, How are you?
    for (duvo_conversation* c : {alice, carol}) {
        EXPECT_EQ(duvo_conversation_ended(c), 1);
        EXPECT_EQ(say(c, "Hello").status, DUVO_ERROR_CLOSED);
        EXPECT_EQ(duvo_last_error(), DUVO_ERROR_CLOSED);
        EXPECT_EQ(duvo_last_error_message(),
                  std::string("duvo_conversation_say: the knowledge base is closed"));
        EXPECT_EQ(duvo_conversation_end(c), DUVO_OK);
    }
    EXPECT_EQ(duvo_conversation_end(nullptr), DUVO_OK);
    EXPECT_EQ(duvo_base_close(nullptr), DUVO_OK);
    EXPECT_EQ(duvo_conversation_ended(nullptr), 0);
}

TEST(Conversations, ArgumentsTheBaseInUseAndAFailureThatClosesTheBase) {
    temp_dir dir;
    fresh_base_in(".");
    duvo_base* missing = reinterpret_cast<duvo_base*>(&dir);
    EXPECT_EQ(duvo_base_open("nowhere", "tst", 0, &missing), DUVO_ERROR_DATA_FILES);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(duvo_last_error_message(), std::string("nowhere: No such file or directory"));
    EXPECT_EQ(duvo_base_open(".", "tst", 0, nullptr), DUVO_ERROR_ARGUMENT);

    duvo_base* base = open_base(".", 1);
    ASSERT_NE(base, nullptr);
    // One writer: neither another base nor a 1.0 session opens the files meanwhile.
    duvo_base* second = nullptr;
    EXPECT_EQ(duvo_base_open(".", "tst", 0, &second), DUVO_ERROR_IN_USE);
    duvo_session* session = nullptr;
    EXPECT_EQ(duvo_open(".", "tst", 0, &session), DUVO_ERROR_IN_USE);

    duvo_conversation* none = reinterpret_cast<duvo_conversation*>(&dir);
    EXPECT_EQ(duvo_conversation_start(nullptr, &none), DUVO_ERROR_ARGUMENT);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(duvo_conversation_start(base, nullptr), DUVO_ERROR_ARGUMENT);
    duvo_conversation* alice = start(base);
    duvo_conversation* bob = start(base);
    char answer[DUVO_ANSWER_SIZE];
    EXPECT_EQ(duvo_conversation_say(alice, nullptr, answer, sizeof answer, nullptr),
              DUVO_ERROR_ARGUMENT);
    EXPECT_EQ(duvo_conversation_say(nullptr, "Hello", answer, sizeof answer, nullptr),
              DUVO_ERROR_ARGUMENT);
    EXPECT_EQ(duvo_conversation_say(alice, "Hello", answer, DUVO_ANSWER_SIZE - 1, nullptr),
              DUVO_ERROR_BUFFER_TOO_SMALL);

    // A file that cannot grow (the file-size limit stands for a full disk): Alice's turn
    // fails, the base is over for Bob too, the counters are not saved, and the close
    // reports the failure.
    auto before = files_in(".");
    before.erase("DUVOJ.TST");  // the open base's turn journal, which holds no turn
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = phrase_record_length;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const said failed = say(alice, "Hello");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(failed.status, DUVO_ERROR_FAILURE);
    EXPECT_EQ(std::string(duvo_last_error_message()).rfind("Error 61  at pgm-ctr:", 0), 0u)
        << duvo_last_error_message();
    EXPECT_EQ(say(bob, "Hello").status, DUVO_ERROR_CLOSED);
    EXPECT_EQ(
        std::string(duvo_last_error_message())
            .rfind("duvo_conversation_say: the knowledge base is closed after a failure: Error 61",
                   0),
        0u)
        << duvo_last_error_message();
    EXPECT_EQ(duvo_conversation_ended(bob), 1);
    duvo_conversation* late = reinterpret_cast<duvo_conversation*>(&dir);
    EXPECT_EQ(duvo_conversation_start(base, &late), DUVO_ERROR_CLOSED);
    EXPECT_EQ(late, nullptr);
    EXPECT_EQ(duvo_conversation_end(alice), DUVO_OK);
    // The close says again that the base failed: nothing was saved.
    EXPECT_EQ(duvo_base_close(base), DUVO_ERROR_FAILURE);
    EXPECT_EQ(std::string(duvo_last_error_message())
                  .rfind("duvo_base_close: the knowledge base failed and saved nothing since: "
                         "Error 61",
                         0),
              0u)
        << duvo_last_error_message();
    EXPECT_EQ(duvo_conversation_end(bob), DUVO_OK);
    EXPECT_EQ(files_in("."), before);
}

namespace {

// The model of the split: one knowledge state whose history and learning switch are
// swapped for those of the conversation whose turn it is, the turns one at a time.
struct model_conversation {
    conversation_history history;
    bool learning = true;
    bool ended = false;
};

struct model_base {
    knowledge_state state;
    explicit model_base(std::uint32_t seed) {
        opened_base opened = open_knowledge_base("TST", real_file_calls());
        state.files = std::move(opened.files);
        state.counts = opened.counts;
        state.generator.state = seed;
    }
    // Plain ASCII lines only: what is typed is what is said, and answers are as stored.
    std::string say(model_conversation& c, const std::string& line) {
        const std::string key = sentence_key(line);
        switch (find_command(key)) {
            case command::bye: c.ended = true; return "BYE.....";
            case command::learn: c.learning = true; return "";
            case command::nolearn: c.learning = false; return "";
            case command::print:
            case command::noprint: return "";
            case command::link:
                state.history = c.history;
                confirm_answer(state);
                return "";
            case command::none: break;
        }
        state.history = c.history;
        state.learning = c.learning;
        learn_sentence(state, key, line);
        std::string answer = choose_answer(state);
        c.history = state.history;
        return answer;
    }
    void close() { save_counters(state.files, state.counts); }
};

}  // namespace

TEST(Conversations, InterleavedTurnsGiveTheAnswersAndFilesOfTheReplayWithHistoriesApart) {
    const unsigned seed = test_seed(20261225);
    SCOPED_TRACE(seed_note(seed));
    std::mt19937 draw(seed);
    const std::vector<std::string> lines = {
        "Hello",
        "How are you?",
        "Fine, thanks.",
        "What is your name?",
        "Who are you?",
        "I like tea.",
        "Do you like tea?",
        "Yes.",
        "No.",
        "Why?",
        "Because.",
        "Good night.",
        "LINK",
        "NOLEARN",
        "LEARN",
        "BYE",
    };
    constexpr int people = 4;
    constexpr int turns = 600;
    struct turn {
        int who;
        std::string line;
    };
    std::vector<turn> order;
    for (int i = 0; i < turns; ++i)
        order.push_back({static_cast<int>(draw() % people), lines[draw() % lines.size()]});

    temp_dir dir;
    fresh_base_in(".");
    fresh_base_in("kb");
    const std::uint32_t answer_seed = 77;
    duvo_base* base = open_base("kb", answer_seed);
    ASSERT_NE(base, nullptr);
    std::vector<duvo_conversation*> talks;
    for (int p = 0; p < people; ++p) talks.push_back(start(base));
    model_base model(answer_seed);
    std::vector<model_conversation> kept(people);
    int byes = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const turn& t = order[i];
        // A conversation that said BYE is followed by a new one in its place.
        if (kept[t.who].ended) {
            EXPECT_EQ(duvo_conversation_ended(talks[t.who]), 1);
            EXPECT_EQ(duvo_conversation_end(talks[t.who]), DUVO_OK);
            talks[t.who] = start(base);
            kept[t.who] = model_conversation{};
            ++byes;
        }
        const said got = say(talks[t.who], t.line);
        ASSERT_EQ(got.status, DUVO_OK) << "turn " << i << ": " << duvo_last_error_message();
        ASSERT_EQ(got.answer, model.say(kept[t.who], t.line))
            << "turn " << i << " of conversation " << t.who << ": " << t.line;
    }
    EXPECT_GT(byes, 0);
    for (duvo_conversation* c : talks) EXPECT_EQ(duvo_conversation_end(c), DUVO_OK);
    EXPECT_EQ(duvo_base_close(base), DUVO_OK);
    model.close();
    EXPECT_EQ(files_in("kb"), files_in("."));
    EXPECT_GT(saved_counters(".").phrase_count, 10);
}

TEST(Conversations, TwoThreadsOfTenThousandTurnsEachLeaveASoundBase) {
    temp_dir dir;
    fresh_base_in(".");
    duvo_base* base = open_base(".", 4242);
    ASSERT_NE(base, nullptr);
    const std::vector<std::vector<std::string>> scripts = {
        {"Hello", "How are you?", "Fine, thanks.", "LINK", "What is your name?", "NOLEARN",
         "Who are you?", "LEARN"},
        {"Good morning.", "Is it raining?", "No, it is sunny.", "I like the sun.", "LINK", "Why?"},
    };
    constexpr int turns = 10000;
    std::vector<std::string> problems(scripts.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < scripts.size(); ++t) {
        threads.emplace_back([&, t] {
            duvo_conversation* c = nullptr;
            if (duvo_conversation_start(base, &c) != DUVO_OK) {
                problems[t] = duvo_last_error_message();
                return;
            }
            for (int i = 0; i < turns; ++i) {
                const std::string& line = scripts[t][i % scripts[t].size()];
                const said got = say(c, line);
                if (got.status != DUVO_OK) {
                    problems[t] = "turn " + std::to_string(i) + ": " + duvo_last_error_message();
                    break;
                }
            }
            duvo_conversation_end(c);
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t t = 0; t < scripts.size(); ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
    EXPECT_EQ(duvo_base_close(base), DUVO_OK);
    // Every sentence said with learning on is stored once: the greeting and 9 more.
    EXPECT_EQ(saved_counters(".").phrase_count, 10);
    std::ostringstream out, err;
    EXPECT_EQ(check_command(real_file_calls(), "TST", out, err), exit_done)
        << out.str() << err.str();
    EXPECT_EQ(out.str().rfind("DUVO1.TST to DUVO4.TST are sound: ", 0), 0u) << out.str();
    EXPECT_EQ(out.str().find("repair"), std::string::npos) << out.str();
}

// A base closed while another thread talks in one of its conversations: that thread's
// next turn is refused, never taken on closed files or freed memory.
TEST(Conversations, ClosingTheBaseWhileAnotherThreadTalksRefusesItsNextTurn) {
    temp_dir dir;
    fresh_base_in(".");
    duvo_base* base = open_base(".", 9);
    ASSERT_NE(base, nullptr);
    duvo_conversation* c = start(base);
    std::atomic<int> turns{0};
    std::atomic<int> last_status{DUVO_OK};
    std::thread talker([&] {
        const char* lines[] = {"Hello", "How are you?", "Fine."};
        for (int i = 0;; ++i) {
            const said got = say(c, lines[i % 3]);
            if (got.status != DUVO_OK) {
                last_status = got.status;
                return;
            }
            ++turns;
        }
    });
    ASSERT_TRUE(eventually([&] { return turns.load() >= 50; }));
    EXPECT_EQ(duvo_base_close(base), DUVO_OK);
    talker.join();
    EXPECT_EQ(last_status.load(), DUVO_ERROR_CLOSED);
    EXPECT_EQ(duvo_conversation_ended(c), 1);
    EXPECT_EQ(duvo_conversation_end(c), DUVO_OK);
    std::ostringstream out, err;
    EXPECT_EQ(check_command(real_file_calls(), "TST", out, err), exit_done)
        << out.str() << err.str();
    EXPECT_EQ(out.str().rfind("DUVO1.TST to DUVO4.TST are sound: ", 0), 0u) << out.str();
    EXPECT_EQ(out.str().find("repair"), std::string::npos) << out.str();
}
