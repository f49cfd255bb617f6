// Learning what follows what on real files: the records written, the exact order of the
// reads and writes, the sentences that are not stored, "LINK", the limits of 16-bit
// counters and counts, and a base left sound by a stop before any of its writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "console/text_normalisation.h"
#include "host/failure.h"
#include "host/memory_files.h"
#include "tests/knowledge_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using duvo::testing::check_after_recovery;
using duvo::testing::knowledge_fixture;
using duvo::testing::open_state;
using duvo::testing::record_calls;
using duvo::testing::take_turns;

namespace {

// Takes the line as typed: sentence_key makes the key that is searched and judged, while the raw
// line goes along as the text to store.
void say(knowledge_fixture& kb, const std::string& line) {
    learn_sentence(kb.state, sentence_key(line), line);
}

// Packs the three fields in the order earlier, previous, current, so one string comparison checks
// the whole history, as in "0,1,2".
std::string history(const knowledge_fixture& kb) {
    const conversation_history& h = kb.state.history;
    return std::to_string(h.earlier) + "," + std::to_string(h.previous) + "," +
           std::to_string(h.current);
}

// What the answer choice does to the history when it answers with phrase n.
void answered(knowledge_fixture& kb, record_number n) {
    // Each field must be copied before it is overwritten, so the shift starts at the oldest. With
    // n = 1, (0,1,2) becomes (1,2,1).
    conversation_history& h = kb.state.history;
    h.earlier = h.previous;
    h.previous = h.current;
    h.current = n;
}

// Phrases 2 to 4 besides the root, no lists yet.
void three_more_phrases(knowledge_fixture& kb) {
    // The links form a sorted tree: from the root, 3 (WHAT) is the greater side and 2 (HELLO) the
    // lesser, and WHAT leads on to 4 (YES). The count is set by hand to match the four records.
    kb.put(1, phrase_record{"HI THERE!", 3, 2});
    kb.put(2, phrase_record{"HELLO"});
    kb.put(3, phrase_record{"WHAT", 4});
    kb.put(4, phrase_record{"YES"});
    kb.state.counts.phrase_count = 4;
}

}  // namespace

TEST(LearnSentence, HelloOnAFreshBase) {
    // A fresh base already holds phrase 1, HI THERE!, as the current phrase, which is why HELLO
    // becomes phrase 2 and counts as following 1.
    knowledge_fixture kb;
    say(kb, "HELLO");
    EXPECT_EQ(history(kb), "0,1,2");
    // Each entry is r or w for read or write, then P, C or S for the phrase, context or succession
    // file, then the record number. A new record is written before the one that links to it, so a
    // stop between the two leaves an unlinked record and no link to a missing one. rP1 shows up
    // twice because the tree search and the follow step each read it.
    EXPECT_EQ(kb.calls(), (record_calls{
                              "rP1", "wP2", "wP1",  // the tree: new record, then its parent
                              "rP1", "wS1", "wP1",  // HELLO followed phrase 1: entry, then owner
                              "rP2", "wC1", "wP2",  // phrase 1 is HELLO's context
                          }));
    // The letters are the greater and lesser links, the total of follow counts, the first
    // succession record and the first context record. HELLO sorts before HI THERE!, so it hangs on
    // the lesser link.
    EXPECT_EQ(kb.phrase(1), "HI THERE! g0 l2 t1 f1 c0");
    EXPECT_EQ(kb.phrase(2), "HELLO g0 l0 t0 f0 c1");
    // A succession entry prints as phrase, count, next entry; a next of 0 ends the list.
    EXPECT_EQ(kb.succession(1), "(2,1,0)");
    // A context entry prints as the phrase before, the pair's total, its first succession record
    // and the next context. Total and list stay 0 here, since with earlier at 0 there is no pair
    // to learn from.
    EXPECT_EQ(kb.context(1), "(1,0,0,0)");
    // The counters stand in the order phrases, contexts, successions.
    EXPECT_EQ(kb.state.counts, (counters{2, 1, 1}));
    // The files hold records and nothing else: a size is the count times the record length, two
    // phrases here and one record in each of the others.
    EXPECT_EQ(std::filesystem::file_size("DUVO1"), 2 * phrase_record_length);
    EXPECT_EQ(std::filesystem::file_size("DUVO2"), context_record_length);
    EXPECT_EQ(std::filesystem::file_size("DUVO3"), succession_record_length);
}

TEST(LearnFollow, RepeatRaisesTheCountAndANewPhraseIsAppendedAtTheEnd) {
    knowledge_fixture kb;
    three_more_phrases(kb);
    struct step {
        record_number follower;
        record_calls calls;
        std::string owner;
    } steps[] = {
        // The new entry before the record that links to it; the owner's total last.
        {2, {"rP1", "wS1", "wP1"}, "HI THERE! g3 l2 t1 f1 c0"},
        {2, {"rP1", "rS1", "wS1", "wP1"}, "HI THERE! g3 l2 t2 f1 c0"},
        {3, {"rP1", "rS1", "wS2", "wS1", "wP1"}, "HI THERE! g3 l2 t3 f1 c0"},
        {4, {"rP1", "rS1", "rS2", "wS3", "wS2", "wP1"}, "HI THERE! g3 l2 t4 f1 c0"},
        {3, {"rP1", "rS1", "rS2", "wS2", "wP1"}, "HI THERE! g3 l2 t5 f1 c0"},
    };
    // The steps share one base, so each starts from the list the step before left. The fourth
    // appends phrase 4 by rewriting just the tail, S2; the fifth finds phrase 3 in S2 and stops
    // there, so S3 is not read.
    for (const auto& s : steps) {
        learn_follow(kb.state, 1, s.follower);
        EXPECT_EQ(kb.calls(), s.calls) << s.follower;
        EXPECT_EQ(kb.phrase(1), s.owner) << s.follower;
    }
    // The counts 2, 2 and 1 add up to the owner's total of 5, and the next links keep the order in
    // which the followers first appeared.
    EXPECT_EQ(kb.succession(1), "(2,2,2)");
    EXPECT_EQ(kb.succession(2), "(3,2,3)");
    EXPECT_EQ(kb.succession(3), "(4,1,0)");
    EXPECT_EQ(kb.state.counts.succession_count, 3);
}

TEST(LearnContext, AKnownBeforeWritesNothingAndANewOneIsAppended) {
    knowledge_fixture kb;
    three_more_phrases(kb);
    // The first argument is the phrase that came before, the second the owner of the list: phrase
    // 1 is entered in phrase 2's context list.
    learn_context(kb.state, 1, 2);
    EXPECT_EQ(kb.calls(), (record_calls{"rP2", "wC1", "wP2"}));

    std::string before = kb.record_files();
    learn_context(kb.state, 1, 2);
    // A context entry has no count of its own occurrences, so finding phrase 1 in C1 ends the call
    // with nothing to update.
    EXPECT_EQ(kb.calls(), (record_calls{"rP2", "rC1"}));
    EXPECT_EQ(kb.record_files(), before);

    // Two calls are checked as one log. Appending rewrites the old tail, C1 and then C2, but not
    // phrase 2, because the owner holds just the head of the list.
    learn_context(kb.state, 3, 2);
    learn_context(kb.state, 4, 2);
    EXPECT_EQ(kb.calls(),
              (record_calls{"rP2", "rC1", "wC2", "wC1", "rP2", "rC1", "rC2", "wC3", "wC2"}));
    EXPECT_EQ(kb.context(1), "(1,0,0,2)");
    EXPECT_EQ(kb.context(2), "(3,0,0,3)");
    EXPECT_EQ(kb.context(3), "(4,0,0,0)");
    // The head is still C1 after three entries.
    EXPECT_EQ(kb.phrase(2), "HELLO g0 l0 t0 f0 c1");
    EXPECT_EQ(kb.state.counts.context_count, 3);
}

TEST(LearnFollowInContext, AnUnknownPairWritesNothingAtAll) {
    knowledge_fixture kb;
    three_more_phrases(kb);
    std::string before = kb.record_files();
    // The arguments are earlier phrase, previous phrase, follower: phrase 3 came after the pair
    // (1, 2). Pairs are looked up in the context list of the second phrase.
    learn_follow_in_context(kb.state, 1, 2, 3);  // phrase 2 has no context list
    EXPECT_EQ(kb.calls(), (record_calls{"rP2"}));
    EXPECT_EQ(kb.record_files(), before);

    // The last value is the head of the context list, pointing at record 1, which names phrase 4
    // as the one before and ends the list.
    kb.put(2, phrase_record{"HELLO", 0, 0, 0, 0, 1});
    kb.put(1, context_record{4});
    kb.state.counts.context_count = 1;
    before = kb.record_files();
    learn_follow_in_context(kb.state, 1, 2, 3);  // a context list without phrase 1
    EXPECT_EQ(kb.calls(), (record_calls{"rP2", "rC1"}));
    EXPECT_EQ(kb.record_files(), before);
    // The walk passes 4, reaches the end and gives up. No succession record was taken for phrase
    // 3, so that counter is still 0.
    EXPECT_EQ(kb.state.counts, (counters{4, 1, 0}));
}

TEST(LearnFollowInContext, TheKnownPairsFollowListSharesTheSuccessionNumbers) {
    knowledge_fixture kb;
    three_more_phrases(kb);
    learn_follow(kb.state, 1, 2);  // takes succession record 1
    // Phrase 4 goes in first so that the wanted pair sits second, and each step below has to walk
    // through C1 to reach C2.
    learn_context(kb.state, 4, 2);
    learn_context(kb.state, 1, 2);  // the pair (1, 2) is context record 2
    // Reading the log also empties it, so the preparation does not show up in the first step's
    // calls.
    kb.calls();
    struct step {
        record_number follower;
        record_calls calls;
        std::string pair;
    } steps[] = {
        {3, {"rP2", "rC1", "rC2", "wS2", "wC2"}, "(1,1,2,0)"},
        {3, {"rP2", "rC1", "rC2", "rS2", "wS2", "wC2"}, "(1,2,2,0)"},
        {4, {"rP2", "rC1", "rC2", "rS2", "wS3", "wS2", "wC2"}, "(1,3,2,0)"},
    };
    for (const auto& s : steps) {
        // The pair's context record plays the owner's part here: it holds the total and the list
        // head and is written last. Its head stays at 2 while the total climbs to 3, the sum of 2
        // for phrase 3 and 1 for phrase 4.
        learn_follow_in_context(kb.state, 1, 2, s.follower);
        EXPECT_EQ(kb.calls(), s.calls) << s.follower;
        EXPECT_EQ(kb.context(2), s.pair) << s.follower;
    }
    // Record 1 belongs to phrase 1's own follow list, so the pair's list starts at 2. Both kinds
    // of list draw their numbers from one file.
    EXPECT_EQ(kb.succession(2), "(3,2,3)");
    EXPECT_EQ(kb.succession(3), "(4,1,0)");
    // The neighbouring context, phrase 4 before 2, keeps a total of 0; it gained nothing but its
    // link to record 2.
    EXPECT_EQ(kb.context(1), "(4,0,0,2)");
    EXPECT_EQ(kb.state.counts, (counters{4, 2, 3}));
}

TEST(LearnSentence, SentencesThatAreNotStored) {
    // The name counts when a space sets it off: after it at the start, before it at the end, or on
    // both sides in the middle. DUVO alone has no such space and can be stored, and DUVOS is
    // another word.
    EXPECT_TRUE(key_names_the_program_or_is_empty(""));
    EXPECT_TRUE(key_names_the_program_or_is_empty("DUVO IS HERE"));
    EXPECT_TRUE(key_names_the_program_or_is_empty("DO YOU LIKE ME DUVO"));
    EXPECT_TRUE(key_names_the_program_or_is_empty("I SAID DUVO TO YOU"));
    EXPECT_TRUE(key_names_the_program_or_is_empty("DUVO "));
    EXPECT_FALSE(key_names_the_program_or_is_empty("DUVO"));
    EXPECT_FALSE(key_names_the_program_or_is_empty("DUVOS ARE"));
    EXPECT_FALSE(key_names_the_program_or_is_empty("I LIKE DUVOS"));
    // A single space is not an empty key. This is how "4 2" gets stored below while "42!" does
    // not.
    EXPECT_FALSE(key_names_the_program_or_is_empty(" "));

    struct sentence_case {
        std::string line;
        bool learning;
        bool stored;
    } cases[] = {
        {"Do you like me, Duvo?", true, false},
        {"Duvo is here", true, false},
        {"so, duvo, you know", true, false},
        {"42!", true, false},
        {"HELLO", false, false},
        {"Duvo", true, true},
        {"4 2", true, true},
        {"Duvos are", true, true},
    };
    for (const auto& c : cases) {
        // A new base for each case keeps the expected numbers the same: a stored sentence becomes
        // phrase 2.
        knowledge_fixture kb;
        kb.state.learning = c.learning;
        std::string before = kb.record_files();
        say(kb, c.line);
        if (c.stored) {
            EXPECT_EQ(history(kb), "0,1,2") << c.line;
            EXPECT_EQ(kb.state.counts, (counters{2, 1, 1})) << c.line;
        } else {
            // The history moves on even when nothing is stored, with 0 as the current phrase to
            // say there is no record for it.
            EXPECT_EQ(history(kb), "0,1,0") << c.line;
            // The refusal comes before the tree search, so not even a read is made.
            EXPECT_EQ(kb.calls(), record_calls{}) << c.line;
            EXPECT_EQ(kb.record_files(), before) << c.line;
            EXPECT_EQ(kb.state.counts, (counters{1, 0, 0})) << c.line;
        }
    }
}

TEST(LearnSentence, AConversationLearnsAPairOnceItIsKnown) {
    knowledge_fixture kb;
    say(kb, "HELLO");  // (0, 1, 2): HELLO followed the greeting
    answered(kb, 1);
    say(kb, "WHAT");  // (2, 1, 3): phrase 1 has no context list, so no pair yet
    answered(kb, 1);
    // Drops the calls of the first two turns, which are covered by other tests.
    kb.calls();
    // The text matches HI THERE! at the root despite case and the missing mark, so the phrase
    // follows itself: the history was (1,3,1) and becomes (3,1,1).
    say(kb, "Hi there");  // (3, 1, 1): phrase 1's context list lacks phrase 3
    EXPECT_EQ(history(kb), "3,1,1");
    EXPECT_EQ(kb.calls(), (record_calls{
                              "rP1",                                     // found at the root
                              "rP1", "rS1", "rS2", "wS3", "wS2", "wP1",  // appended to 1's list
                              "rP1", "wC3", "wP1",                       // 1's first context
                              "rP1", "rC3",                              // pair (3, 1) unknown
                          }));
    // Moves the history to (1,1,2), which makes (1, 2) the pair in front of the next sentence.
    answered(kb, 2);
    say(kb, "What?");  // (1, 2, 3): HELLO once followed 1, so the pair (1, 2) is known
    EXPECT_EQ(history(kb), "1,2,3");
    EXPECT_EQ(kb.calls(), (record_calls{
                              "rP1", "rP3",                // WHAT is found
                              "rP2", "wS4", "wP2",         // 3 follows 2: a new list
                              "rP3", "rC2", "wC4", "wC2",  // 2 joins WHAT's context list
                              "rP2", "rC1", "wS5", "wC1",  // 3 follows the pair (1, 2)
                          }));
    // Phrase 2 now owns a follow list starting at S4, while the pair (1, 2) has its own in C1
    // starting at S5. WHAT following HELLO is thus counted twice, once in general and once for the
    // pair.
    EXPECT_EQ(kb.phrase(2), "HELLO g0 l0 t1 f4 c1");
    EXPECT_EQ(kb.context(1), "(1,1,5,0)");
    EXPECT_EQ(kb.context(4), "(2,0,0,0)");
    EXPECT_EQ(kb.succession(5), "(3,1,0)");
    // The last two sentences were already known, so phrases stay at 3 while the contexts and
    // successions have grown.
    EXPECT_EQ(kb.state.counts, (counters{3, 4, 5}));
}

TEST(ConfirmAnswer, LinkRecordsTheAnswerAsFollowingAndTwiceCountsTwice) {
    knowledge_fixture kb;
    confirm_answer(kb.state);  // first input: previous is 0
    EXPECT_EQ(kb.calls(), record_calls{});

    say(kb, "HELLO");           // (0, 1, 2); 2's context list holds 1
    answered(kb, 1);            // (1, 2, 1): the program answered HI THERE!
    kb.state.learning = false;  // LINK records with learning off too
    kb.calls();
    // Works from the history as it stands, (1,2,1): the current phrase is recorded as following
    // the previous one, then the previous one as its context, then the pair formed with the
    // earlier one.
    confirm_answer(kb.state);
    EXPECT_EQ(kb.calls(), (record_calls{
                              "rP2", "wS2", "wP2",         // 1 follows HELLO
                              "rP1", "wC2", "wP1",         // HELLO joins 1's context list
                              "rP2", "rC1", "wS3", "wC1",  // 1 follows the pair (1, 2)
                          }));
    // The second time the follower, the context and the pair are all found, so two counts and
    // their totals rise to 2 and no record is added.
    confirm_answer(kb.state);
    // Confirming does not shift the history, which is why a repeat strengthens the same link.
    EXPECT_EQ(history(kb), "1,2,1");
    EXPECT_EQ(kb.phrase(2), "HELLO g0 l0 t2 f2 c1");
    EXPECT_EQ(kb.succession(2), "(1,2,0)");
    EXPECT_EQ(kb.phrase(1), "HI THERE! g0 l2 t1 f1 c2");
    EXPECT_EQ(kb.context(2), "(2,0,0,0)");
    EXPECT_EQ(kb.context(1), "(1,2,3,0)");
    EXPECT_EQ(kb.succession(3), "(1,2,0)");
    // Still two contexts and three successions, the same as one confirmation leaves.
    EXPECT_EQ(kb.state.counts, (counters{2, 2, 3}));
}

// 32767 is the highest value of a signed 16-bit number. It bounds both the counts and the record
// numbers, and one more would wrap to a negative value.
TEST(LearningLimits, NothingPassesThirtyTwoThousandSevenHundredAndSixtySeven) {
    struct limit_case {
        const char* what;
        std::function<void(knowledge_fixture&)> setup;
        std::function<void(knowledge_fixture&)> learn;
        record_calls calls;
    } cases[] = {
        {"succession file full, empty follow list",
         [](knowledge_fixture& kb) { kb.state.counts.succession_count = 32767; },
         [](knowledge_fixture& kb) { learn_follow(kb.state, 1, 2); },
         {"rP1"}},
        {"succession file full, follower not in the list",
         [](knowledge_fixture& kb) {
             // Phrase 1 already has a list, holding phrase 3. The walk must reach the end of it
             // before the lack of room for phrase 2 matters, hence the extra read of S1.
             kb.put(1, phrase_record{"HI THERE!", 3, 2, 1, 1});
             kb.put(1, succession_record{3, 1, 0});
             kb.state.counts.succession_count = 32767;
         },
         [](knowledge_fixture& kb) { learn_follow(kb.state, 1, 2); },
         {"rP1", "rS1"}},
        {"context file full",
         [](knowledge_fixture& kb) { kb.state.counts.context_count = 32767; },
         [](knowledge_fixture& kb) { learn_context(kb.state, 1, 2); },
         {"rP2"}},
        {"context file full, before not in the list",
         [](knowledge_fixture& kb) {
             // The same for contexts: C1 names phrase 3, so phrase 1 would need a new record that
             // cannot be numbered.
             kb.put(2, phrase_record{"HELLO", 0, 0, 0, 0, 1});
             kb.put(1, context_record{3});
             kb.state.counts.context_count = 32767;
         },
         [](knowledge_fixture& kb) { learn_context(kb.state, 1, 2); },
         {"rP2", "rC1"}},
        {"count and total at 32767",
         [](knowledge_fixture& kb) {
             // The owner's total is checked first, so a full one ends the call before the list
             // entry is read.
             kb.put(1, phrase_record{"HI THERE!", 3, 2, 32767, 1});
             kb.put(1, succession_record{2, 32767, 0});
             kb.state.counts.succession_count = 1;
         },
         [](knowledge_fixture& kb) { learn_follow(kb.state, 1, 2); },
         {"rP1"}},
        {"total at 32767 and a new follower",
         [](knowledge_fixture& kb) {
             // There is room for a new entry here, but a full total bars new followers too. Adding
             // one would leave the total lower than the sum of the counts.
             kb.put(1, phrase_record{"HI THERE!", 3, 2, 32767, 1});
             kb.put(1, succession_record{2, 32767, 0});
             kb.state.counts.succession_count = 1;
         },
         [](knowledge_fixture& kb) { learn_follow(kb.state, 1, 3); },
         {"rP1"}},
        {"pair's total at 32767",
         [](knowledge_fixture& kb) {
             // The pair's total sits in C1, so the call ends after finding the pair and before
             // reading S1.
             kb.put(2, phrase_record{"HELLO", 0, 0, 0, 0, 1});
             kb.put(1, context_record{1, 32767, 1, 0});
             kb.put(1, succession_record{3, 32767, 0});
             kb.state.counts = {4, 1, 1};
         },
         [](knowledge_fixture& kb) { learn_follow_in_context(kb.state, 1, 2, 3); },
         {"rP2", "rC1"}},
        {"phrase file full",
         [](knowledge_fixture& kb) { kb.state.counts.phrase_count = 32767; },
         [](knowledge_fixture& kb) {
             // The search goes from HI THERE! to HELLO, where the free lesser link would take the
             // new phrase. With no number left, the sentence is treated as not stored: current
             // becomes 0 and no follow or context is learned.
             say(kb, "GOOD MORNING");
             EXPECT_EQ(history(kb), "0,1,0");
         },
         {"rP1", "rP2"}},
    };
    for (const auto& c : cases) {
        knowledge_fixture kb;
        three_more_phrases(kb);
        c.setup(kb);
        // The snapshots are taken after the setup, so they show just what the learning call
        // changes.
        counters counts = kb.state.counts;
        std::string before = kb.record_files();
        c.learn(kb);
        // The log catches a write that puts back the same bytes, which comparing the files would
        // miss; the counters could move without any write at all.
        EXPECT_EQ(kb.calls(), c.calls) << c.what;
        EXPECT_EQ(kb.record_files(), before) << c.what;
        EXPECT_EQ(kb.state.counts, counts) << c.what;
    }
}

TEST(LearningLimits, WithTheSuccessionFileFullAKnownFollowerIsStillCounted) {
    knowledge_fixture kb;
    three_more_phrases(kb);
    // The list is 3 once, then 2 twice, for a total of 3. Phrase 2 is put second so the walk has
    // to go past another entry to find it.
    kb.put(1, phrase_record{"HI THERE!", 3, 2, 3, 1});
    kb.put(1, succession_record{3, 1, 2});
    kb.put(2, succession_record{2, 2, 0});
    kb.state.counts.succession_count = 32767;
    learn_follow(kb.state, 1, 2);
    // Only the walk tells whether the phrase is in the list; the entry's count goes to the
    // file before the owner's new total, as always.
    EXPECT_EQ(kb.calls(), (record_calls{"rP1", "rS1", "rS2", "wS2", "wP1"}));
    // Raising a count needs no new record number, so the full file does not stand in the way: the
    // entry goes from 2 to 3 and the total from 3 to 4.
    EXPECT_EQ(kb.phrase(1), "HI THERE! g3 l2 t4 f1 c0");
    EXPECT_EQ(kb.succession(2), "(2,3,0)");
    EXPECT_EQ(kb.state.counts.succession_count, 32767);
}

TEST(LearningDamage, CyclesEndWithFailureFiveAndNegativeLinksWithSixtyThree) {
    struct damage_case {
        const char* what;
        std::function<void(knowledge_fixture&)> setup;
        std::function<void(knowledge_fixture&)> learn;
        int failure_number;
    } cases[] = {
        {"follow list in a cycle",
         [](knowledge_fixture& kb) {
             // The entries point at each other, S1 to S2 and back, and neither names phrase 2. A
             // match would end the walk early, so the follower has to be one that is not there.
             kb.put(1, phrase_record{"HI THERE!", 3, 2, 2, 1});
             kb.put(1, succession_record{3, 1, 2});
             kb.put(2, succession_record{4, 1, 1});
         },
         [](knowledge_fixture& kb) { learn_follow(kb.state, 1, 2); }, failure_out_of_range},
        {"context list in a cycle",
         [](knowledge_fixture& kb) {
             // The shortest cycle, a context entry whose next is itself.
             kb.put(2, phrase_record{"HELLO", 0, 0, 0, 0, 1});
             kb.put(1, context_record{3, 0, 0, 1});
         },
         [](knowledge_fixture& kb) { learn_context(kb.state, 1, 2); }, failure_out_of_range},
        {"context list in a cycle, pair follow",
         [](knowledge_fixture& kb) {
             kb.put(2, phrase_record{"HELLO", 0, 0, 0, 0, 1});
             kb.put(1, context_record{3, 0, 0, 1});
         },
         [](knowledge_fixture& kb) { learn_follow_in_context(kb.state, 1, 2, 3); },
         failure_out_of_range},
        {"negative next",
         [](knowledge_fixture& kb) {
             // Phrase 2 is not in S1, so the walk goes on to the next link, -7, which cannot be a
             // record number.
             kb.put(1, phrase_record{"HI THERE!", 3, 2, 1, 1});
             kb.put(1, succession_record{3, 1, -7});
         },
         [](knowledge_fixture& kb) { learn_follow(kb.state, 1, 2); }, failure_bad_record_number},
    };
    for (const auto& c : cases) {
        knowledge_fixture kb;
        three_more_phrases(kb);
        // Set before the setup runs; two records in each list file cover every positive link the
        // cases use.
        kb.state.counts = {4, 2, 2};
        c.setup(kb);
        // No call list is compared in this test, so the walk runs on the plain file calls.
        kb.state.files.io = &real_file_calls();
        try {
            c.learn(kb);
            // Reached when the call returns normally, which would mean the damage went unnoticed.
            ADD_FAILURE() << c.what;
        } catch (const failure& f) {
            EXPECT_EQ(f.number, c.failure_number) << c.what;
        }
    }
}

TEST(LearningDamage, TotalsOfZeroOrBelowAreRaisedWithoutHarm) {
    knowledge_fixture kb;
    three_more_phrases(kb);
    // The lowest 16-bit value. Only the upper end stops the counting, so one more gives -32767 and
    // nothing wraps.
    kb.put(1, phrase_record{"HI THERE!", 3, 2, -32768, 1});
    kb.put(1, succession_record{2, -32768, 0});
    kb.state.counts.succession_count = 1;
    learn_follow(kb.state, 1, 2);
    EXPECT_EQ(kb.phrase(1), "HI THERE! g3 l2 t-32767 f1 c0");
    EXPECT_EQ(kb.succession(1), "(2,-32767,0)");
}

// Learning through the record files with nothing between it and them (no turn journal):
// the order of its writes alone keeps the base sound. A conversation that writes every
// kind of record, new and rewritten, is stopped before each one of its writes in turn, as
// a killed process stops; the next open (the recovery) finds a sound base.
TEST(LearningOrder, AStopBeforeAnyWriteLeavesASoundBase) {
    // Sentences come back after different predecessors, so the run both appends records and
    // rewrites old ones.
    const std::vector<std::string> lines = {
        "Hello",   "How are you?", "Fine",  "Hello", "How are you?", "LINK",  "Fine",
        "Goodbye", "Hello",        "Maybe", "Fine",  "LINK",         "Hello", "How are you?",
        "Fine",    "Why?",         "Hello", "LINK",  "Because",      "Fine",  "Goodbye",
    };
    // Both ways of writing count as a write, and the same set picks the call to stop at, so the
    // count and the stops go by the same measure.
    const file_call_set writes = calls_of({file_call::pwrite, file_call::write});
    // Plays the whole conversation on the given disk. A failure during the turns is swallowed, but
    // one from opening the base is not caught here.
    auto run = [&](memory_files& disk) {
        const file_calls io = memory_file_calls(disk);
        knowledge_state state = open_state(io);
        try {
            take_turns(state, lines);
        } catch (const failure&) {
            // The stop: every call from the stopped write on fails.
        }
        // Runs after a stop as well, so the files are closed before the base is opened again.
        close_record_files(state.files);
    };
    // Creates an empty base and closes it again, so that run opens it as an existing one.
    auto fresh_disk = [](memory_files& disk) {
        const file_calls io = memory_file_calls(disk);
        knowledge_files made = create_knowledge_base("", io);
        close_record_files(made);
    };
    // A first run without any fault counts the writes. Those that created the base are subtracted,
    // leaving the conversation's own as the range for the loop.
    int all_writes = 0;
    {
        memory_files disk;
        fresh_disk(disk);
        const int before = calls_made(disk, file_call::pwrite) + calls_made(disk, file_call::write);
        run(disk);
        all_writes =
            calls_made(disk, file_call::pwrite) + calls_made(disk, file_call::write) - before;
    }
    // With too few writes the loop below would pass while testing next to nothing, so the test
    // ends here instead.
    ASSERT_GT(all_writes, 100);
    for (int k = 1; k <= all_writes; ++k) {
        SCOPED_TRACE("stopped before write " + std::to_string(k) + " of " +
                     std::to_string(all_writes));
        // Each stop gets its own disk, so damage from one round cannot carry over into the next.
        memory_files disk;
        fresh_disk(disk);
        // Set after the base is made, so the stop falls in the conversation and not in the
        // creation.
        inject_fault(disk, {writes, k, EIO, -1, true});
        run(disk);
        // Shows that the fault was really hit; without this, a run that finished undisturbed would
        // pass as a recovery.
        ASSERT_TRUE(disk.stopped);
        // The stopped disk fails every call, so the fault has to be lifted before the recovery can
        // read anything.
        clear_fault(disk);
        try {
            // Comparing with an empty list, and not just testing for emptiness, prints the
            // problems found when the check fails.
            EXPECT_EQ(check_after_recovery("", memory_file_calls(disk)).problems,
                      std::vector<std::string>{});
        } catch (const data_file_error& refused) {
            // A base that will not open counts as a failure too. Catching the error lets the loop
            // go on to the remaining stops.
            ADD_FAILURE() << "the next open refuses the base: "
                          << describe_data_file_error(refused);
        }
    }
}
