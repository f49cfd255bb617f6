// The real duvo in a window smaller than 80x24: while the notice asks for a larger one,
// keys are dropped, so nothing is typed unseen and the title screen is not dismissed
// before the user saw it. 80x24 itself is large enough.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/tmux_session.h"

using namespace duvo::testing;

namespace {

const std::string bin_dir = DUVO_BIN_DIR;
const std::string notice = "Please make the window at least 80x25";

// Makes the window small, types `text` there and waits until the program has read it,
// then gives the window its size back (80 columns and `rows` rows).
void type_into_a_small_window(tmux_session& term, const std::string& text, int columns = 60,
                              int small_rows = 20, int rows = 25) {
    term.resize(columns, small_rows);
    ASSERT_TRUE(term.wait_for_text(notice + " (it is " + std::to_string(columns) + "x" +
                                   std::to_string(small_rows) + ")."))
        << "the notice never showed";
    ASSERT_TRUE(term.type_and_wait_until_read(text)) << "the program did not read the keys";
    term.resize(80, rows);
}

bool shows_the_title_screen(const std::vector<std::string>& rows) {
    return rows[23] == std::string(23, ' ') + "<< PRESS ANY KEY TO CONTINUE >>" &&
           rows[1] == std::string(36, ' ') + "D U V O";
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

// Started at 80x24 the title screen and the conversation show; one column or one row less
// gets the notice, and the keys typed then are dropped; growing to 80x25 and back changes
// nothing on rows 1 to 24.
TEST(SmallWindow, At80x24ItRunsAndOneColumnOrRowLessGetsTheNotice) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    ASSERT_EQ(run_quietly_in(dir.path().string(), bin_dir + "/duvoinit"), 0);
    tmux_session term("exec " + shell_quote(bin_dir + "/duvo"), dir.path().string(),
                      "tmux-256color", 24);
    ASSERT_TRUE(term.wait_for(shows_the_title_screen));
    EXPECT_EQ(term.cursor(), std::make_pair(24, 55));
    for (const auto& [columns, rows] : {std::pair{79, 24}, std::pair{80, 23}}) {
        SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
        type_into_a_small_window(term, "x", columns, rows, 24);
        ASSERT_TRUE(term.wait_for(shows_the_title_screen)) << "the key dismissed the title";
    }
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for([](const auto& rows) { return rows[2] == ">"; }));
    term.type("hello");
    ASSERT_TRUE(term.wait_for([](const auto& rows) { return rows[2] == ">hello"; }));
    const std::vector<std::string> typing = term.screen();
    const std::vector<std::string> exact = term.exact_screen();
    ASSERT_EQ(exact.size(), 24u);
    term.resize(80, 25);
    ASSERT_TRUE(term.wait_for([&](const auto&) { return term.exact_screen().size() == 25; }));
    ASSERT_TRUE(term.wait_for([&](const auto& rows) { return rows == typing; }));
    term.resize(80, 24);
    ASSERT_TRUE(term.wait_for([&](const auto&) { return term.exact_screen() == exact; }));
    EXPECT_EQ(term.cursor(), std::make_pair(3, 7));
    type_into_a_small_window(term, "abc", 80, 23, 24);
    ASSERT_TRUE(term.wait_for([&](const auto&) { return term.exact_screen() == exact; }))
        << "keys typed in the small window reached the line";
    term.keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
    term.type("bye");
    ASSERT_TRUE(term.wait_for([](const auto& rows) { return rows[2] == ">bye"; })) << term.row(3);
    term.keys({"Enter"});
    EXPECT_TRUE(term.wait_until_ended());
}
