// Hand-made damaged knowledge bases: the checker names each problem, and duvo and teach
// refuse every base that the check finds damaged before they write anything (the data-file
// error; teach's exit status 2); never a hang and never a sanitizer report.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "console/text_normalisation.h"
#include "host/failure.h"
#include "inspector/inspector.h"
#include "knowledge/knowledge_state.h"
#include "storage/records.h"
#include "tests/conversation_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

// How a conversation on a knowledge base ended, as the child process's exit status.
enum outcome : int {
    works = 0,              // every turn answered with a phrase of the knowledge base
    refused = 10,           // open_knowledge_base refused it
    ended_by_failure = 11,  // a failure ended the run
    wrong_answer = 12,      // an answer that is no phrase of the knowledge base
    hang = 128 + SIGALRM,
};

const char* outcome_name(int status) {
    switch (status) {
        case works: return "works";
        case refused: return "data-file error";
        case ended_by_failure: return "failure report";
        case wrong_answer: return "wrong answer";
        case hang: return "hang";
        default: return "crash";
    }
}

// Three rounds of learning and answering turns as the driver takes them.
int converse() {
    alarm(20);
    knowledge_state state;
    try {
        state = open_state();
    } catch (const data_file_error&) {
        return refused;
    }
    try {
        for (int round = 0; round < 3; ++round) {
            for (const std::string& answer : take_turns(state, sample_lines())) {
                // A phrase within the counter or in the file: under a damaged counter the
                // walks still reach what the file holds.
                const int phrases = std::max<int>(
                    state.counts.phrase_count,
                    records_held(measure_record_files(state.files).phrase, phrase_record_length));
                bool known = false;
                for (int p = 1; p <= phrases && !known; ++p)
                    known = read_phrase(state.files, static_cast<record_number>(p)).text == answer;
                if (!known) return wrong_answer;
            }
        }
        save_counters(state.files, state.counts);
    } catch (const failure&) {
        return ended_by_failure;
    }
    return works;
}

struct damaged_case {
    const char* name;
    std::function<void(hand_made_base&)> damage;
    std::vector<std::string> named;  // problems the checker must report
    int outcome;
};

}  // namespace

TEST(DamagedFiles, CheckerNamesTheDamageAndAConversationNeverHangsOrCrashes) {
    const std::vector<damaged_case> cases = {
        {"sound", [](hand_made_base&) {}, {}, works},
        // The first sentence follows the greeting: its follow list is walked for it.
        {"a cycle in a follow list",
         [](hand_made_base& b) {
             b.phrase(1).follow_head = 2;
             b.succession(2).next = 2;
         },
         {"follow list of phrase 1 goes round: succession 2 comes again",
          "succession 1 is in no follow list"},
         refused},
        {"a cycle in a context list",
         [](hand_made_base& b) { b.context(3).next = 2; },
         {"context list of phrase 3 goes round: context 2 comes again"},
         refused},
        {"a cycle in the tree",
         [](hand_made_base& b) { b.phrase(3).greater = 1; },
         {"phrase tree: phrase 3 (greater) links back to phrase 1, which is above it: the tree "
          "goes round"},
         refused},
        {"a negative tree link",
         [](hand_made_base& b) { b.phrase(2).lesser = -4; },
         {"phrase 2: lesser -4 is not 0 or within 1..3"},
         refused},
        {"a negative list link",
         [](hand_made_base& b) {
             b.phrase(1).follow_head = 2;
             b.succession(2).next = -2;
         },
         {"succession 2: next -2 is not 0 or within 1..4", "succession 1 is in no follow list"},
         refused},
        {"a negative phrase in a list",
         [](hand_made_base& b) { b.succession(3).phrase = -1; },
         {"succession 3: phrase -1 is not within 1..3"},
         refused},
        {"a total of 0 with a non-empty list",
         [](hand_made_base& b) { b.phrase(1).follow_total = 0; },
         {"phrase 1: follow_total 0 is below 1 with a non-empty follow list"},
         refused},
        {"a total above the sum of its list",
         [](hand_made_base& b) { b.phrase(1).follow_total = 30000; },
         {"phrase 1: follow_total 30000 is above 3, the sum of its follow list"},
         refused},
        {"one list running into another",
         [](hand_made_base& b) { b.succession(3).next = 2; },
         {"succession 2 is in the follow lists of phrase 1 and of phrase 2"},
         refused},
        // The order of the keys is not looked at when the base is opened (it needs every
        // phrase's text): a sentence may then be stored twice, and nothing worse.
        {"keys out of order in the tree",
         [](hand_made_base& b) {
             b.phrase(2).text = "ZEBRA";
             b.phrase(3).text = "APPLE";
         },
         {"phrase tree: phrase 2 (key \"ZEBRA\") is out of order: it must sort before phrase 1 "
          "(key "
          "\"HI THERE\")"},
         works},
        {"counters larger than the files",
         [](hand_made_base& b) {
             b.counts = counters{9, 7, 12};
         },
         {"phrase file holds 3 records, fewer than phrase_count 9",
          "context file holds 3 records, fewer than context_count 7",
          "succession file holds 4 records, fewer than succession_count 12"},
         refused},
        {"counters at the largest record number",
         [](hand_made_base& b) {
             b.counts = counters{32767, 32767, 32767};
         },
         {"phrase file holds 3 records, fewer than phrase_count 32767"},
         refused},
        {"negative counters",
         [](hand_made_base& b) {
             b.counts = counters{-3, -1, -7};
         },
         {"phrase_count -3 is below 1: there is no phrase 1"},
         refused},
        {"a counters file of garbage",
         [](hand_made_base& b) { b.counters_text = "\x01\xff garbage\r\n"; },
         {},
         refused},
        {"an empty counters file",
         [](hand_made_base& b) { b.counters_text = "\x1a"; },
         {},
         refused},
        {"a counters file with two numbers",
         [](hand_made_base& b) { b.counters_text = "3,3\r\n"; },
         {},
         refused},
        {"a counter out of range",
         [](hand_made_base& b) { b.counters_text = "3 3 40000\r\n"; },
         {},
         refused},
        {"record files of zero bytes",
         [](hand_made_base& b) {
             for (auto& p : b.phrases) p = phrase_record{std::string(150, '\0')};
             for (auto& c : b.contexts) c = {};
             for (auto& s : b.successions) s = {};
         },
         {"context 1: before 0 is not within 1..3", "succession 1: phrase 0 is not within 1..3"},
         refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const hand_made_base b = write_changed_sound_base(c.damage);
        if (b.counters_text.empty()) {
            std::vector<std::string> found = problems_with(b.counts_or_sizes());
            for (const auto& e : c.named)
                EXPECT_NE(std::find(found.begin(), found.end(), e), found.end())
                    << "missing: " << e;
            EXPECT_EQ(found.empty(), c.named.empty());
        }
        put_file("talk.txt", "Hello\nWhat?\n");
        const std::map<std::string, std::string> before = directory_files();
        int status = in_child(converse);
        EXPECT_EQ(outcome_name(status), std::string(outcome_name(c.outcome)));
        if (c.outcome != refused) continue;
        // Refused before anything was written, by duvo and by teach.
        EXPECT_EQ(directory_files(), before);
        std::ostringstream out, err;
        EXPECT_EQ(run_duvokb(real_file_calls(), {"teach", "talk.txt"}, out, err), exit_unreadable);
        if (!c.named.empty()) {
            EXPECT_NE(err.str().find(": damaged: "), std::string::npos) << err.str();
        }
        EXPECT_EQ(directory_files(), before);
    }
}
