// The phrase tree on real files: the order of keys, where new phrases are linked, and the
// exact reads and writes of a walk.
#include <gtest/gtest.h>

#include "console/text_normalisation.h"
#include "host/failure.h"
#include "knowledge/phrase_tree.h"
#include "tests/knowledge_fixture.h"

using namespace duvo;
using duvo::testing::knowledge_fixture;
using duvo::testing::record_calls;

namespace {

record_number add(knowledge_fixture& kb, const std::string& line) {
    return find_or_add_phrase(kb.state, sentence_key(line), line);
}

}  // namespace

TEST(PhraseTree, KeyOrderIsUnsignedBytesWithShorterPrefixFirst) {
    struct order_case {
        std::string a, b;
        int sign;
    } cases[] = {
        {"GOOD MORNING", "HI THERE", -1},
        {"WHAT", "HI THERE", 1},
        {"HI", "HI THERE", -1},
        {"HELLO", "HELLO ", -1},
        {"HELLO ", "HELLOA", -1},  // the blank sorts before every letter
        {"I AM ", "I AM ", 0},
        {"", "A", -1},
        {"\x80", "A", 1},  // bytes compare unsigned
        {"", "", 0},
    };
    for (const auto& c : cases) {
        int got = compare_keys(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << '"' << c.a << "\" vs \"" << c.b << '"';
        int back = compare_keys(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << '"' << c.b << "\" vs \"" << c.a << '"';
    }
}

// The walk compares the key looked for with each visited text's key worked out only as
// far as the first difference; that must order exactly as comparing with the whole key.
TEST(PhraseTree, ComparingWithATextOrdersAsWithItsWholeKey) {
    struct text_case {
        std::string key, text;
        int sign;
    } cases[] = {
        {"HI THERE", "Hi there.", 0},
        {"HI", "HI THERE!", -1},  // a prefix sorts first
        {"HI THERE", "hi", 1},
        {"HELLO", "hello !", -1},    // the text's key ends in a blank
        {"HELLO ", "  hello  ", 1},  // outer blanks are trimmed before filtering
        {" HI", "? hi", 0},
        {"A B", "a , , b", 0},  // a run of blanks left by dropped marks is one
        {"", "42!", 0},
        {"", "4 2", -1},
        {"CAF OK", "caf\x82 \xa8ok", 0},  // bytes above 127 are dropped
        {"\x80", "A", 1},
    };
    for (const auto& c : cases) {
        int got = compare_key_with_text(c.key, c.text);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << '"' << c.key << "\" vs \"" << c.text << '"';
    }
    // And on many small texts against the key computed whole.
    const char alphabet[] = " aZ,b";
    unsigned state = 99;
    auto random_text = [&] {
        std::string text;
        state = state * 1103515245u + 12345u;
        for (int k = static_cast<int>((state >> 16) % 7); k > 0; --k) {
            state = state * 1103515245u + 12345u;
            text += alphabet[(state >> 16) % 5];
        }
        return text;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string key = sentence_key(random_text()), text = random_text();
        int whole = compare_keys(key, sentence_key(text));
        int got = compare_key_with_text(key, text);
        ASSERT_EQ((got > 0) - (got < 0), (whole > 0) - (whole < 0))
            << '"' << key << "\" vs \"" << text << '"';
    }
}

TEST(PhraseTree, FirstSentenceOnAFreshBase) {
    struct first_case {
        std::string line;
        record_number number;
        std::string root;  // record 1 afterwards
        record_calls calls;
    } cases[] = {
        {"GOOD MORNING", 2, "HI THERE! g0 l2 t0 f0 c0", {"rP1", "wP2", "wP1"}},
        {"WHAT", 2, "HI THERE! g2 l0 t0 f0 c0", {"rP1", "wP2", "wP1"}},
        {"HI", 2, "HI THERE! g0 l2 t0 f0 c0", {"rP1", "wP2", "wP1"}},
        {"hi there !", 2, "HI THERE! g2 l0 t0 f0 c0", {"rP1", "wP2", "wP1"}},
        {"Hi there.", 1, "HI THERE! g0 l0 t0 f0 c0", {"rP1"}},
        {"  HI,   THERE  ", 1, "HI THERE! g0 l0 t0 f0 c0", {"rP1"}},
    };
    for (const auto& c : cases) {
        knowledge_fixture kb;
        std::string before = kb.record_files();
        EXPECT_EQ(add(kb, c.line), c.number) << c.line;
        EXPECT_EQ(kb.calls(), c.calls) << c.line;
        EXPECT_EQ(kb.phrase(1), c.root) << c.line;
        EXPECT_EQ(kb.state.counts.phrase_count, c.number) << c.line;
        if (c.number == 1) {
            EXPECT_EQ(kb.record_files(), before) << c.line;
        } else {
            EXPECT_EQ(kb.phrase(2), c.line + " g0 l0 t0 f0 c0");
        }
    }
}

TEST(PhraseTree, SameKeyFindsTheFirstTextAndNewKeysGoWhereTheyOrder) {
    knowledge_fixture kb;
    EXPECT_EQ(add(kb, "Hello, there!"), 2);
    kb.calls();
    EXPECT_EQ(add(kb, "hello    there"), 2);
    EXPECT_EQ(kb.calls(), (record_calls{"rP1", "rP2"}));

    EXPECT_EQ(add(kb, "HELLO"), 3);  // a prefix of HELLO THERE
    EXPECT_EQ(kb.calls(), (record_calls{"rP1", "rP2", "wP3", "wP2"}));
    EXPECT_EQ(add(kb, "HELLO !"), 4);  // key 'HELLO ': after HELLO, before HELLO THERE
    EXPECT_EQ(kb.calls(), (record_calls{"rP1", "rP2", "rP3", "wP4", "wP3"}));
    EXPECT_EQ(add(kb, "I AM 25"), 5);
    EXPECT_EQ(add(kb, "I AM 30"), 5);  // the same key, 'I AM '
    EXPECT_EQ(add(kb, "hello!"), 3);

    EXPECT_EQ(kb.phrase(1), "HI THERE! g5 l2 t0 f0 c0");
    EXPECT_EQ(kb.phrase(2), "Hello, there! g0 l3 t0 f0 c0");
    EXPECT_EQ(kb.phrase(3), "HELLO g4 l0 t0 f0 c0");
    EXPECT_EQ(kb.phrase(4), "HELLO ! g0 l0 t0 f0 c0");
    EXPECT_EQ(kb.phrase(5), "I AM 25 g0 l0 t0 f0 c0");
    EXPECT_EQ(kb.state.counts.phrase_count, 5);
}

TEST(PhraseTree, ParentIsRewrittenAsReadWithOnlyItsLinkChanged) {
    knowledge_fixture kb;
    // Blanks around the stored text are not part of the text as read, so the rewrite
    // drops them; the learning fields stay as they were.
    kb.put(1, phrase_record{"  HI THERE!", 0, 0, 7, 3, 4});
    EXPECT_EQ(add(kb, "WHAT"), 2);
    EXPECT_EQ(kb.phrase(1), "HI THERE! g2 l0 t7 f3 c4");
    EXPECT_EQ(duvo::testing::file_bytes("DUVO1").substr(0, 12), "HI THERE!   ");
}

TEST(PhraseTree, AscendingKeysFormAChainThatALookupWalksWhole) {
    knowledge_fixture kb;
    const char* ascending[] = {"I", "J", "K", "L", "M"};
    for (const char* line : ascending) add(kb, line);
    for (record_number n = 1; n <= 5; ++n) {
        phrase_record r = read_phrase(kb.quiet(), n);
        EXPECT_EQ(r.greater, n + 1) << n;
        EXPECT_EQ(r.lesser, 0) << n;
    }
    EXPECT_EQ(kb.phrase(6), "M g0 l0 t0 f0 c0");
    kb.calls();
    EXPECT_EQ(add(kb, "m"), 6);
    EXPECT_EQ(kb.calls(), (record_calls{"rP1", "rP2", "rP3", "rP4", "rP5", "rP6"}));
}

TEST(PhraseTree, NoNewPhraseWithoutASoundNumber) {
    // 32767 phrases fill the file; a counter below 1 comes only from a damaged counters
    // file and would give the root's number again.
    for (std::int16_t count : {std::int16_t{32767}, std::int16_t{0}, std::int16_t{-5}}) {
        knowledge_fixture kb;
        kb.state.counts.phrase_count = count;
        std::string before = kb.record_files();
        EXPECT_EQ(add(kb, "WHAT"), 0) << count;
        EXPECT_EQ(add(kb, "HI THERE"), 1) << count;
        EXPECT_EQ(kb.calls(), (record_calls{"rP1", "rP1"})) << count;
        EXPECT_EQ(kb.record_files(), before) << count;
        EXPECT_EQ(kb.state.counts.phrase_count, count);
    }
}

TEST(PhraseTree, DamagedLinksEndWithTheFailureReportAndWriteNothing) {
    struct damage_case {
        const char* what;
        phrase_record second;  // record 2; record 1 links to it through lesser
        int failure_number;
    } cases[] = {
        // GOOD < HELLO < HI THERE: the walk goes 1, 2, 1, 2, ... for ever.
        {"cycle", {"GOOD", 1, 0}, failure_out_of_range},
        {"negative link", {"GOOD", -3, 0}, failure_bad_record_number},
    };
    for (const auto& c : cases) {
        knowledge_fixture kb;
        kb.put(1, phrase_record{"HI THERE!", 0, 2});
        kb.put(2, c.second);
        kb.state.counts.phrase_count = 2;
        kb.state.files.io = &real_file_calls();
        std::string before = kb.record_files();
        try {
            add(kb, "HELLO");
            ADD_FAILURE() << c.what;
        } catch (const failure& f) {
            EXPECT_EQ(f.number, c.failure_number) << c.what;
        }
        EXPECT_EQ(kb.record_files(), before) << c.what;
        EXPECT_EQ(kb.state.counts.phrase_count, 2) << c.what;
    }
}
