// The answer choice: the generator bit for bit, the draws each path makes and in what
// order, the weighted pick, damaged lists, and the proportions over many answers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "console/text_normalisation.h"
#include "host/failure.h"
#include "tests/knowledge_fixture.h"

using namespace duvo;
using duvo::testing::knowledge_fixture;
using duvo::testing::record_calls;

namespace {

using draws = std::vector<std::pair<int, int>>;  // (n, result) of each draw 1 in n

std::vector<int> first_draws(std::uint32_t state, int n, int how_many) {
    answer_generator g{state};
    std::vector<int> out;
    for (int i = 0; i < how_many; ++i) out.push_back(draw(g, n));
    return out;
}

// A generator state whose next draws give exactly `wanted`.
std::uint32_t state_giving(const draws& wanted) {
    for (std::uint32_t s = 0; s < 10'000'000; ++s) {
        answer_generator g{s};
        bool all = true;
        for (auto [n, result] : wanted) {
            if (draw(g, n) != result) {
                all = false;
                break;
            }
        }
        if (all) return s;
    }
    throw std::runtime_error("no generator state gives these draws");
}

std::uint32_t state_after(std::uint32_t state, const draws& made) {
    answer_generator g{state};
    for (auto [n, result] : made) draw(g, n);
    return g.state;
}

std::string history(const knowledge_fixture& kb) {
    const conversation_history& h = kb.state.history;
    return std::to_string(h.earlier) + "," + std::to_string(h.previous) + "," +
           std::to_string(h.current);
}

// Phrase 2 (HOW ARE YOU) was followed by 3 (FINE) twice and by 4 (GOOD) once. After the
// pair (5, 2) came phrase 1; after the pair (4, 2) nothing yet.
void answers_base(knowledge_fixture& kb) {
    const char* texts[] = {"HI THERE!", "HOW ARE YOU", "FINE", "GOOD", "BYE BYE"};
    for (record_number n = 1; n <= 5; ++n) kb.put(n, phrase_record{texts[n - 1]});
    kb.put(2, phrase_record{"HOW ARE YOU", 0, 0, 3, 1, 1});
    kb.put(1, succession_record{3, 2, 2});
    kb.put(2, succession_record{4, 1, 0});
    kb.put(3, succession_record{1, 1, 0});
    kb.put(1, context_record{5, 1, 3, 2});
    kb.put(2, context_record{4, 0, 0, 0});
    kb.state.counts = {5, 2, 3};
    kb.calls();
}

}  // namespace

TEST(Generator, GoldenDraws) {
    // From seed 0:
    //   s1 = 0 * 134775813 + 1 = 1; s1 >> 1 = 0, so r = 0: 1 in 10 gives 1, 1 in 1000 gives 1.
    //   s2 = 1 * 134775813 + 1 = 134775814; s2 >> 1 = 67387907; r = 67387907 / 2^31
    //   = 0.0313799...: 1 in 10 gives 1 + floor(0.3138) = 1, 1 in 1000 gives
    //   1 + floor(31.3799) = 32.
    EXPECT_EQ(first_draws(0, 10, 6), (std::vector<int>{1, 1, 9, 3, 3, 7}));
    EXPECT_EQ(first_draws(0, 1000, 6), (std::vector<int>{1, 32, 862, 203, 273, 672}));

    // phrase_count 7 at 12345.5 seconds: 7 x 12345.5 = 86418.5 = 2^16 x 1.3186...; as a
    // binary32 the exponent is 16 + 127 = 143 and the fraction (86418.5 - 65536) x 2^7 =
    // 2672960 = 0x28C940, so the pattern is 0x47800000 + 0x28C940 = 0x47A8C940.
    answer_generator g;
    seed_generator(g, 7, 12345.5);
    EXPECT_EQ(g.state, 0x47A8C940u);
    //   s1 = (1202243904 x 134775813 + 1) mod 2^32 = 162033399585893953 mod 2^32
    //      = 3088117313; s1 >> 1 = 1544058656; r = 0.71900834...: 1 in 10 gives 8,
    //      1 in 1000 gives 720.
    //   s2 = (3088117313 x 134775813 + 1) mod 2^32 = 3442879302; s2 >> 1 = 1721439651;
    //      r = 0.80160780...: 1 in 10 gives 9, 1 in 1000 gives 802.
    EXPECT_EQ(first_draws(g.state, 10, 6), (std::vector<int>{8, 9, 5, 6, 9, 4}));
    EXPECT_EQ(first_draws(g.state, 1000, 6), (std::vector<int>{720, 802, 479, 577, 840, 311}));
}

TEST(Generator, SeedIsTheSinglePrecisionPatternOfTheProduct) {
    struct seed_case {
        std::int16_t phrase_count;
        double seconds;
        std::uint32_t state;
    } cases[] = {
        {1, 0.0, 0u},
        {3, 0.1, 0x3E99999Au},          // 0.3 to the nearest binary32
        {32767, 86399.9, 0x4F28BEA2u},  // 2831065523.3 rounds to 2831065600
        {-2, 1.5, 0xC0400000u},         // -3.0
    };
    for (const auto& c : cases) {
        answer_generator g;
        seed_generator(g, c.phrase_count, c.seconds);
        EXPECT_EQ(g.state, c.state) << c.phrase_count << " x " << c.seconds;
    }
}

TEST(Generator, ADrawNeverReachesNPlusOne) {
    // From 0x4D60AE66 the next state is 0xFFFFFFFF: r = (2^31 - 1) / 2^31, the largest r
    // there is, which single precision would round up to 1.
    answer_generator g{0x4D60AE66u};
    EXPECT_EQ(draw(g, 32767), 32767);
    EXPECT_EQ(g.state, 0xFFFFFFFFu);
    g.state = 0x4D60AE66u;
    EXPECT_EQ(draw(g, 10), 10);
    g.state = 0x4D60AE66u;
    EXPECT_EQ(draw(g, 1), 1);
    // A count below 1 (damaged files only) still makes the draw.
    for (int n : {0, -1, -32768}) {
        g.state = 0x4D60AE66u;
        EXPECT_EQ(draw(g, n), 1) << n;
        EXPECT_EQ(g.state, 0xFFFFFFFFu) << n;
    }
}

TEST(ChooseAnswer, WeightedPickWinsInListOrder) {
    struct pick_case {
        int target;
        std::string answer;
        std::string history;
        record_calls calls;
    } cases[] = {
        {1, "FINE", "0,2,3", {"rP2", "rS1", "rP3"}},
        {2, "FINE", "0,2,3", {"rP2", "rS1", "rP3"}},
        {3, "GOOD", "0,2,4", {"rP2", "rS1", "rS2", "rP4"}},
    };
    for (const auto& c : cases) {
        knowledge_fixture kb;
        answers_base(kb);
        kb.state.history = {0, 0, 2};  // no earlier answer: no pair to look for
        kb.state.generator.state = state_giving({{10, 2}, {3, c.target}});
        EXPECT_EQ(choose_answer(kb.state), c.answer) << c.target;
        EXPECT_EQ(kb.calls(), c.calls) << c.target;
        EXPECT_EQ(history(kb), c.history) << c.target;
    }
}

TEST(ChooseAnswer, EachPathMakesItsDrawsInOrderAndNoOthers) {
    struct path_case {
        const char* what;
        conversation_history before;
        draws made;
        record_number answer;
        record_calls calls;
        std::function<void(knowledge_fixture&)> change = [](knowledge_fixture&) {};
    } cases[] = {
        {"sentence not stored", {0, 2, 0}, {{5, 4}}, 4, {"rP4"}},
        {"sentence without a follow list", {0, 0, 3}, {{5, 2}}, 2, {"rP3", "rP2"}},
        {"the one answer in ten", {0, 0, 2}, {{10, 1}, {5, 5}}, 5, {"rP2", "rP5"}},
        {"pair list preferred",
         {0, 5, 2},
         {{10, 2}, {10, 2}, {1, 1}},
         1,
         {"rP2", "rC1", "rS3", "rP1"}},
        {"pair list passed over",
         {0, 5, 2},
         {{10, 1}, {10, 2}, {3, 3}},
         4,
         {"rP2", "rS1", "rS2", "rP4"}},
        {"pair list, then the one in ten",
         {0, 5, 2},
         {{10, 2}, {10, 1}, {5, 3}},
         3,
         {"rP2", "rC1", "rP3"}},
        {"pair known, its list empty",
         {0, 4, 2},
         {{10, 2}, {10, 2}, {3, 1}},
         3,
         {"rP2", "rC1", "rC2", "rS1", "rP3"}},
        {"pair unknown",
         {0, 3, 2},
         {{10, 2}, {10, 2}, {3, 3}},
         4,
         {"rP2", "rC1", "rC2", "rS1", "rS2", "rP4"}},
        {"no context list",
         {0, 5, 2},
         {{10, 2}, {10, 2}, {3, 2}},
         3,
         {"rP2", "rS1", "rP3"},
         [](knowledge_fixture& kb) {
             kb.put(2, phrase_record{"HOW ARE YOU", 0, 0, 3, 1, 0});
         }},
        // Damaged lists.
        {"list ends before the target",
         {0, 0, 2},
         {{10, 2}, {5, 5}, {5, 4}},
         4,
         {"rP2", "rS1", "rS2", "rP4"},
         [](knowledge_fixture& kb) {
             kb.put(2, phrase_record{"HOW ARE YOU", 0, 0, 5, 1, 1});
         }},
        {"total of 0",
         {0, 0, 2},
         {{10, 2}, {0, 1}},
         3,
         {"rP2", "rS1", "rP3"},
         [](knowledge_fixture& kb) {
             kb.put(2, phrase_record{"HOW ARE YOU", 0, 0, 0, 1, 1});
         }},
        {"negative total",
         {0, 0, 2},
         {{10, 2}, {-4, 1}},
         3,
         {"rP2", "rS1", "rP3"},
         [](knowledge_fixture& kb) {
             kb.put(2, phrase_record{"HOW ARE YOU", 0, 0, -4, 1, 1});
         }},
        {"phrase count of 0",
         {0, 2, 0},
         {{0, 1}},
         1,
         {"rP1"},
         [](knowledge_fixture& kb) { kb.state.counts.phrase_count = 0; }},
    };
    for (const auto& c : cases) {
        knowledge_fixture kb;
        answers_base(kb);
        c.change(kb);
        kb.calls();
        kb.state.history = c.before;
        std::uint32_t start = state_giving(c.made);
        kb.state.generator.state = start;
        std::string text = choose_answer(kb.state);
        EXPECT_EQ(text, read_phrase(kb.quiet(), c.answer).text) << c.what;
        EXPECT_EQ(kb.state.history.current, c.answer) << c.what;
        EXPECT_EQ(kb.state.history.previous, c.before.current) << c.what;
        EXPECT_EQ(kb.state.history.earlier, c.before.previous) << c.what;
        EXPECT_EQ(kb.calls(), c.calls) << c.what;
        EXPECT_EQ(kb.state.generator.state, state_after(start, c.made)) << c.what;
    }
}

TEST(ChooseAnswer, DamagedListsEndWithTheFailureReport) {
    struct damage_case {
        const char* what;
        std::function<void(knowledge_fixture&)> change;
        int failure_number;
    } cases[] = {
        {"follow list in a cycle with counts of 0",
         [](knowledge_fixture& kb) {
             kb.put(1, succession_record{3, 0, 2});
             kb.put(2, succession_record{4, 0, 1});
         },
         failure_out_of_range},
        {"context list in a cycle",
         [](knowledge_fixture& kb) {
             kb.put(2, context_record{4, 0, 0, 1});
         },
         failure_out_of_range},
        {"entry naming no phrase",
         [](knowledge_fixture& kb) {
             kb.put(1, succession_record{0, 2, 2});
         },
         failure_bad_record_number},
    };
    for (const auto& c : cases) {
        knowledge_fixture kb;
        answers_base(kb);
        c.change(kb);
        kb.state.files.io = &real_file_calls();
        kb.state.history = {0, 3, 2};  // earlier 3 is in no context record
        kb.state.generator.state = state_giving({{10, 2}, {10, 2}, {3, 1}});
        try {
            choose_answer(kb.state);
            ADD_FAILURE() << c.what;
        } catch (const failure& f) {
            EXPECT_EQ(f.number, c.failure_number) << c.what;
        }
    }
}

TEST(ChooseAnswer, FirstSentenceOnAFreshBaseAndASinglePhrase) {
    {
        knowledge_fixture kb;
        learn_sentence(kb.state, "HELLO", "HELLO");
        std::map<std::string, int> seen;
        seed_generator(kb.state.generator, 2, 100.0);
        for (int i = 0; i < 400; ++i) {
            kb.state.history = {0, 1, 2};
            ++seen[choose_answer(kb.state)];
        }
        EXPECT_EQ(seen.size(), 2u);
        EXPECT_GT(seen["HELLO"], 140);
        EXPECT_GT(seen["HI THERE!"], 140);
    }
    {
        knowledge_fixture kb;
        seed_generator(kb.state.generator, 1, 5000.0);
        for (int i = 0; i < 50; ++i) {
            kb.state.history = {0, 1, 0};
            EXPECT_EQ(choose_answer(kb.state), "HI THERE!");
        }
    }
}

TEST(ChooseAnswer, ProportionsOverManyAnswers) {
    // Phrase 2 was followed by 3 three times and by 4 once; after the pair (5, 2) came 6.
    knowledge_fixture kb;
    for (record_number n = 1; n <= 10; ++n) kb.put(n, phrase_record{"P" + std::to_string(n)});
    kb.put(2, phrase_record{"P2", 0, 0, 4, 1, 1});
    kb.put(1, succession_record{3, 3, 2});
    kb.put(2, succession_record{4, 1, 0});
    kb.put(3, succession_record{6, 1, 0});
    kb.put(1, context_record{5, 1, 3, 0});
    kb.state.counts = {10, 1, 3};
    kb.state.files.io = &real_file_calls();
    seed_generator(kb.state.generator, 10, 43210.25);

    constexpr int answers = 20000;
    auto tally = [&](conversation_history before) {
        std::map<record_number, int> seen;
        for (int i = 0; i < answers; ++i) {
            kb.state.history = before;
            choose_answer(kb.state);
            ++seen[kb.state.history.current];
        }
        return seen;
    };
    // Within five standard deviations of the expected count.
    auto expect_near = [&](const std::map<record_number, int>& seen, record_number phrase,
                           double chance, const char* what) {
        double expected = answers * chance;
        double spread = 5 * std::sqrt(answers * chance * (1 - chance));
        int got = seen.count(phrase) ? seen.at(phrase) : 0;
        EXPECT_NEAR(got, expected, spread) << what << ", phrase " << phrase;
    };

    // With the pair known: one answer in ten is any of the ten phrases; of the rest, nine
    // in ten come from the pair's list and one in ten from phrase 2's, three to one.
    auto with_pair = tally({0, 5, 2});
    expect_near(with_pair, 6, 0.9 * 0.9 + 0.01, "pair list");
    expect_near(with_pair, 3, 0.9 * 0.1 * 0.75 + 0.01, "weight 3");
    expect_near(with_pair, 4, 0.9 * 0.1 * 0.25 + 0.01, "weight 1");
    for (record_number n : {1, 2, 5, 7, 8, 9, 10}) expect_near(with_pair, n, 0.01, "random");

    // Without an earlier answer there is no pair to prefer.
    auto without_pair = tally({0, 0, 2});
    expect_near(without_pair, 3, 0.9 * 0.75 + 0.01, "weight 3");
    expect_near(without_pair, 4, 0.9 * 0.25 + 0.01, "weight 1");
    for (record_number n : {1, 2, 5, 6, 7, 8, 9, 10}) expect_near(without_pair, n, 0.01, "random");
}
