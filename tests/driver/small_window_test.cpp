// The real duvo in a window smaller than 80x25: while the notice asks for a larger one,
// keys are dropped, so nothing is typed unseen and the title screen is not dismissed
// before the user saw it.
#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"
#include "testing/tmux_session.h"

using namespace duvo::testing;

namespace {

const std::string bin_dir = DUVO_BIN_DIR;
const std::string notice = "Please make the window at least 80x25";

// Makes the window small, types `text` there and waits until the program has read it,
// then gives the window its size back.
void type_into_a_small_window(tmux_session& term, const std::string& text) {
    term.resize(60, 20);
    ASSERT_TRUE(term.wait_for_text(notice)) << "the notice never showed";
    ASSERT_TRUE(term.type_and_wait_until_read(text)) << "the program did not read the keys";
    term.resize(80, 25);
}

}  // namespace

TEST(SmallWindow, KeysWhileTheNoticeShowsAreNeitherTypedNorDismissTheTitleScreen) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    ASSERT_EQ(run_quietly_in(dir.path().string(), bin_dir + "/duvoinit"), 0);
    tmux_session term("exec " + shell_quote(bin_dir + "/duvo"), dir.path().string());
    ASSERT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>"));
    type_into_a_small_window(term, "x");
    // Back at 80x25 the title screen is drawn again and still waits for its key.
    ASSERT_TRUE(term.wait_for([](const auto& rows) {
        for (const auto& row : rows)
            if (row.find("<< PRESS ANY KEY TO CONTINUE >>") != std::string::npos ||
                row.find("HI THERE!") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>", 0));
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for([](const auto& rows) { return rows[2] == ">"; }));

    type_into_a_small_window(term, "abc");
    ASSERT_TRUE(term.wait_for([](const auto& rows) {
        return rows[0] == "HI THERE!  I'M DUVO!" && rows[2].rfind(">", 0) == 0;
    }));
    EXPECT_EQ(term.row(3), ">") << "keys typed in the small window reached the line";
    term.type("bye");
    ASSERT_TRUE(term.wait_for([](const auto& rows) { return rows[2] == ">bye"; })) << term.row(3);
    term.keys({"Enter"});
    EXPECT_TRUE(term.wait_until_ended());
}
