// The real duvo killed with SIGKILL at random moments in the middle of conversations in a
// real terminal, ten times over one knowledge base: the knowledge base opens again each
// time, the checker finds no problem, and every answer shown was a phrase of it. With the
// turn journal, and without it (a directory at its name: the turns flushed in place). The
// long form, with hundreds of kills, is bench/crash_soak.
#include <gtest/gtest.h>

#include "testing/test_seed.h"
#include "tests/crash_soak.h"

using namespace duvo::testing;

TEST(CrashTest, TenKillsOfTheRealProgram) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    const unsigned seed = test_seed(20261222);
    SCOPED_TRACE(seed_note(seed));
    for (const soak_journal journal : {soak_journal::on, soak_journal::off}) {
        SCOPED_TRACE(journal == soak_journal::on ? "with the journal" : "without a journal");
        soak_figures figures = crash_soak(DUVO_BIN_DIR, 10, seed, false, journal);
        std::string notes;
        for (const auto& n : figures.notes) notes += "\n  " + n;
        std::printf(
            "kills survived: %d of %d; corrupted knowledge bases: %d; answers checked: %d\n",
            figures.kills_survived, figures.kills_made, figures.corrupted_bases,
            figures.answers_checked);
        EXPECT_EQ(figures.kills_made, 10) << notes;
        EXPECT_EQ(figures.kills_survived, figures.kills_made) << notes;
        EXPECT_EQ(figures.corrupted_bases, 0) << notes;
        EXPECT_EQ(figures.foreign_answers, 0) << notes;
        EXPECT_GT(figures.answers_checked, 0);
        EXPECT_GT(figures.turns_learned, 1);
    }
}
