// The title screen: every text at its row and column, and any key going on.
#include <gtest/gtest.h>

#include "driver/title_screen.h"
#include "tests/conversation_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

// Shows the title screen with the given keys waiting; returns the screen as it stood
// while the key was awaited.
struct title_run {
    fake_display display;
    fake_keyboard keys;
    console con;
    // The console and the keyboard hold pointers to members of this same object, so a copied
    // title_run would still act on the original's screen and keys.
    title_run() {
        keys.display = &display;
        con.screen.shown_on = &display.screen;
        con.keys = &keys.keys;
    }
    screen_image show() {
        show_title_screen(con);
        // Image 0 belongs to the first key awaited; at() throws if no key was ever asked for, so
        // the test fails.
        return keys.at_key.at(0);
    }
};

// Rows and columns count from 1 and both ends are included: columns 65 to 77 become substr(64,
// 13), the 13 characters of "VERSION: 1.00".
std::string cells(const screen_image& image, int row, int first, int last) {
    return row_text(image, row)
        .substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1));
}

}  // namespace

TEST(TitleScreen, TextsStandAtTheirRowsAndColumns) {
    title_run run;
    // A stray mark in the last cell; the checks of row 25 and column 80 below fail if it survives.
    run.con.screen.image.cell(25, 80) = 'X';  // cleared first
    run.keys.type("x");
    const screen_image title = run.show();

    EXPECT_EQ(row_of(title, 2), blanks(36) + "D U V O");
    EXPECT_EQ(cells(title, 4, 65, 77), "VERSION: 1.00");
    EXPECT_NE(title.cell(4, 1), ' ');
    EXPECT_EQ(row_of(title, 6),
              "DUVO is a Simulated Conversation Program/Game that should run on IBM PC/XT/AT");
    EXPECT_EQ(row_of(title, 7), "");
    for (int row = 8; row <= 11; ++row) {
        SCOPED_TRACE(row);
        EXPECT_NE(title.cell(row, 1), ' ');
        EXPECT_EQ(cells(title, row, 78, 80), "   ");  // at most 77 characters
    }
    EXPECT_EQ(row_of(title, 14), blanks(17) + "Type the file DUVO.DOC for more information.");
    for (int row = 19; row <= 22; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(cells(title, row, 1, 23), blanks(23));
        EXPECT_NE(title.cell(row, 24), ' ');
    }
    EXPECT_EQ(row_of(title, 24), blanks(23) + "<< PRESS ANY KEY TO CONTINUE >>");
    EXPECT_EQ(cells(title, 24, 24, 54), "<< PRESS ANY KEY TO CONTINUE >>");
    // With the rows checked above, this list accounts for all 25 rows, so moving a text means
    // changing both places.
    for (int row : {1, 3, 5, 12, 13, 15, 16, 17, 18, 23, 25})
        EXPECT_EQ(row_of(title, row), "") << "row " << row;
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(title.cell(row, 80), ' ') << "row " << row;
    EXPECT_EQ(title.cursor_row, 24);
    // The prompt's 31 characters fill columns 24 to 54, which leaves the cursor just behind them.
    EXPECT_EQ(title.cursor_column, 55);
}

TEST(TitleScreen, TheWordingTellsHowToTalkAndNamesEveryCommand) {
    title_run run;
    run.keys.type("x");
    const screen_image title = run.show();
    std::string notice;
    // The added space keeps the last word of one row apart from the first word of the next.
    for (int row = 8; row <= 11; ++row) notice += row_of(title, row) + " ";
    for (const char* word : {"BYE", "LINK", "PRINT", "NOPRINT", "LEARN", "NOLEARN", "Enter"})
        EXPECT_NE(notice.find(word), std::string::npos) << word;
}

TEST(TitleScreen, AnyKeyGoesOnAndOnlyOneIsTaken) {
    // A key with a character carries it in the first value; one without has 0 there and a scan
    // code in the second.
    struct case_t {
        const char* name;
        key_press key;
    };
    for (const case_t& c :
         {case_t{"a letter", {'x', 0}}, case_t{"Enter", {13, 0}}, case_t{"Esc", {27, 0}},
          case_t{"left arrow", {0, scan::left}}, case_t{"F1", {0, scan::f1}},
          case_t{"Alt+Q", {0, 16}}, case_t{"an unmapped key", {0, 3}}}) {
        SCOPED_TRACE(c.name);
        title_run run;
        run.keys.script.push_back(c.key);
        run.keys.type("y");
        run.show();
        // Of the two scripted keys exactly one must be left, so the "y" stays for whatever reads
        // next.
        EXPECT_EQ(run.keys.script.size(), 1u);
        EXPECT_FALSE(run.keys.ran_out);
    }
}

TEST(TitleScreen, NothingOfItIsLeftAfterTheKey) {
    conversation_run run;
    run.fresh_knowledge_base();
    run.script({});
    run.run();
    const screen_image& conversation = run.before_line(0);
    EXPECT_EQ(row_of(conversation, 1), "HI THERE!  I'M DUVO!");
    EXPECT_EQ(row_of(conversation, 3), ">");
    // Rows 2, 4, 6, 14, 19 and 24 carried title text, so leftovers would show here.
    for (int row : {2, 4, 5, 6, 14, 19, 24, 25}) EXPECT_EQ(row_of(conversation, row), "") << row;
}
