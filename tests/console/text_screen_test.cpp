/*
 * Checks the text screen by driving its free functions on a text_screen and then comparing whole
 * 80-character rows and the cursor with expected values. The tests with tables build a new screen
 * for each case, so no case sees another's cursor or text. Rows and columns count from 1, while
 * the strings read back from the image count from 0. Scrolling, tabbing and clearing start from
 * rows filled with a letter of their own, so a row that was moved, blanked or left alone can be
 * told apart. The last test puts a fake display behind the screen and counts how often an image
 * reaches it.
 */
#include <gtest/gtest.h>

#include <string>

#include "console/text_screen.h"
#include "host/failure.h"
#include "host/fake_display.h"

using namespace duvo;

namespace {

// Trailing blanks are kept, so an expected row must also be 80 characters long; padded() brings
// shorter texts to that length.
std::string row_text(const screen_image& image, int row) {
    std::string text;
    for (int column = 1; column <= screen_columns; ++column)
        text += static_cast<char>(image.cell(row, column));
    return text;
}

// A text whose characters tell their positions apart: A..Z, a..z, 0..9, repeated.
std::string numbered(std::size_t length) {
    // The 62 characters repeat from position 63 on: numbered(80) ends with 'R', since 79 mod 62 is
    // 17.
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[i % alphabet.size()];
    return text;
}

// The text must have at most 80 characters, because the unsigned subtraction would wrap round for
// a longer one.
std::string padded(const std::string& text) { return text + std::string(80 - text.size(), ' '); }

// Each of the 25 rows filled with its own letter, so that moves between rows show.
void fill_rows(text_screen& screen) {
    // Row 1 gets 'a', row 10 'j', row 24 'x' and row 25 'y'; the expected rows in the tests below
    // rely on these letters.
    for (int row = 1; row <= screen_rows; ++row)
        for (int column = 1; column <= screen_columns; ++column)
            screen.image.cell(row, column) = static_cast<std::uint8_t>('a' + row - 1);
}

}  // namespace

// A text too long for the rest of its row starts on the next row instead of being split at once.
// So 100 characters at column 1 leave row 1 blank, put 80 on row 2 and 20 on row 3, and the cursor
// ends at column 21.
TEST(TextScreen, WriteTextFitsLinesAndWrapsAfterColumn80) {
    struct write_case {
        const char* what;
        int column;
        std::size_t length;
        bool line_end_after;
        std::string row1, row2, row3;
        int cursor_row, cursor_column;
    } cases[] = {
        {"79 at column 2 fill the row", 2, 79, false, padded(" " + numbered(79)), padded(""),
         padded(""), 2, 1},
        {"80 at column 2 start on the next row", 2, 80, false, padded(""), numbered(80), padded(""),
         3, 1},
        {"100 at column 1 start on the next row and go on", 1, 100, false, padded(""), numbered(80),
         padded(numbered(100).substr(80)), 3, 21},
        {"80 at column 1 then a line end leave an empty row", 1, 80, true, numbered(80), padded(""),
         padded(""), 3, 1},
        {"80 at column 1 fit exactly", 1, 80, false, numbered(80), padded(""), padded(""), 2, 1},
        {"a short text stays on the row", 5, 3, false, padded("    ABC"), padded(""), padded(""), 1,
         8},
        {"an empty text moves nothing", 7, 0, false, padded(""), padded(""), padded(""), 1, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        text_screen screen;
        move_cursor(screen, 1, c.column);
        write_text(screen, numbered(c.length));
        // Filling column 80 has already moved the cursor to row 2, so this line end takes it on to
        // row 3 and row 2 stays empty.
        if (c.line_end_after) line_end(screen);
        EXPECT_EQ(row_text(screen.image, 1), c.row1);
        EXPECT_EQ(row_text(screen.image, 2), c.row2);
        EXPECT_EQ(row_text(screen.image, 3), c.row3);
        EXPECT_EQ(cursor_row(screen), c.cursor_row);
        EXPECT_EQ(cursor_column(screen), c.cursor_column);
    }
}

TEST(TextScreen, LineEndScrollsRowsOneTo24AndKeepsRow25) {
    struct scroll_case {
        const char* what;
        int row;
        bool by_writing;  // a character into column 80 instead of line_end
        int cursor_row;
        bool scrolled;
    } cases[] = {
        {"line end on row 23 moves down", 23, false, 24, false},
        {"line end on row 24 scrolls", 24, false, 24, true},
        {"line end on row 25 scrolls and comes back to row 24", 25, false, 24, true},
        {"column 80 of row 24 scrolls at once", 24, true, 24, true},
        {"column 80 of row 25 scrolls at once", 25, true, 24, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        text_screen screen;
        fill_rows(screen);
        if (c.by_writing) {
            move_cursor(screen, c.row, 80);
            write_text(screen, "#");
        } else {
            // Starting from column 17 shows that the line end also returns the cursor to column 1.
            move_cursor(screen, c.row, 17);
            line_end(screen);
        }
        EXPECT_EQ(cursor_row(screen), c.cursor_row);
        EXPECT_EQ(cursor_column(screen), 1);
        std::string last = row_text(screen.image, 25);
        if (c.by_writing && c.row == 25) {
            // The character went into row 25 itself; the rest of the row stays.
            EXPECT_EQ(last, std::string(79, 'y') + "#");
        } else {
            EXPECT_EQ(last, std::string(80, 'y'));
        }
        // After a scroll row 1 holds the old row 2 ('b'), row 23 the old row 24 ('x'), and row 24
        // is blank.
        if (c.scrolled) {
            EXPECT_EQ(row_text(screen.image, 1), std::string(80, 'b'));
            std::string row23 = row_text(screen.image, 23);
            std::string expected = std::string(80, 'x');
            // The '#' is written before the scroll, so it moves up from row 24 to row 23 with the
            // rest of its row.
            if (c.by_writing && c.row == 24) expected.back() = '#';
            EXPECT_EQ(row23, expected);
            EXPECT_EQ(row_text(screen.image, 24), std::string(80, ' '));
        } else {
            EXPECT_EQ(row_text(screen.image, 1), std::string(80, 'a'));
            EXPECT_EQ(row_text(screen.image, 24), std::string(80, 'x'));
        }
    }
}

// A target left of the cursor is reached on the next row, blanking from column 1: from column 30,
// tab_to 24 ends on row 11 with columns 1 to 23 blank. A cursor already at the target writes
// nothing. For n = 256 the target is 255 mod 80 + 1 = 16.
TEST(TextScreen, TabToWritesBlanksUpToTheTargetColumn) {
    struct tab_case {
        int n;
        int from_column;
        int cursor_row, cursor_column;
        int blanks_from, blanks_to;  // on the cursor's row after the call; 0 for none
    } cases[] = {
        {24, 1, 10, 24, 1, 23},  {24, 24, 10, 24, 0, 0},
        {24, 30, 11, 24, 1, 23}, {104, 1, 10, 24, 1, 23},  // the target is ((n - 1) mod 80) + 1
        {80, 1, 10, 80, 1, 79},                            // never writes column 80, so no line end
        {1, 5, 11, 1, 0, 0},     {256, 20, 11, 16, 1, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("tab_to(" + std::to_string(c.n) + ") from column " +
                     std::to_string(c.from_column));
        text_screen screen;
        fill_rows(screen);
        move_cursor(screen, 10, c.from_column);
        tab_to(screen, c.n);
        EXPECT_EQ(cursor_row(screen), c.cursor_row);
        EXPECT_EQ(cursor_column(screen), c.cursor_column);
        std::string row = row_text(screen.image, c.cursor_row);
        // Cells outside the blanked range must still hold their row's letter, 'j' on row 10 or 'k'
        // on row 11.
        char filler = static_cast<char>('a' + c.cursor_row - 1);
        for (int column = 1; column <= 80; ++column) {
            bool blank = c.blanks_from != 0 && column >= c.blanks_from && column <= c.blanks_to;
            EXPECT_EQ(row[static_cast<std::size_t>(column - 1)], blank ? ' ' : filler)
                << "column " << column;
        }
        // Going on to the next row must not blank the rest of the row that was left.
        if (c.cursor_row == 11) {
            EXPECT_EQ(row_text(screen.image, 10), std::string(80, 'j'));
        }
    }
}

// Visibility and shape are set before the clear because they must survive it; only the position
// goes back to row 1, column 1.
TEST(TextScreen, ClearScreenBlanksAllRowsAndHomesTheCursorOnly) {
    text_screen screen;
    fill_rows(screen);
    move_cursor(screen, 25, 80);
    set_cursor_visible(screen, false);
    set_cursor_shape(screen, 7, 7);
    clear_screen(screen);
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(row_text(screen.image, row), padded("")) << row;
    EXPECT_EQ(cursor_row(screen), 1);
    EXPECT_EQ(cursor_column(screen), 1);
    EXPECT_FALSE(screen.image.cursor_visible);
    EXPECT_EQ(screen.image.cursor_first_scan_line, 7);
    EXPECT_EQ(screen.image.cursor_last_scan_line, 7);
}

TEST(TextScreen, MoveCursorOffTheScreenIsFailure5AndLeavesTheCursor) {
    // The pairs go past each limit of row and column, with the other coordinate valid, so one
    // check cannot stand in for the other.
    const std::pair<int, int> outside[] = {{0, 1}, {26, 1}, {1, 0}, {1, 81}, {-3, 40}, {25, 100}};
    for (auto [row, column] : outside) {
        text_screen screen;
        move_cursor(screen, 12, 34);
        try {
            move_cursor(screen, row, column);
            // Reached only when move_cursor returns normally; the loop then still goes on to the
            // remaining pairs.
            ADD_FAILURE() << "no failure for " << row << "," << column;
        } catch (const failure& f) {
            EXPECT_EQ(f.number, 5);
        }
        EXPECT_EQ(cursor_row(screen), 12);
        EXPECT_EQ(cursor_column(screen), 34);
    }
    // The far corner is still on the screen, so the limits 25 and 80 are themselves allowed.
    text_screen screen;
    move_cursor(screen, 25, 80);
    EXPECT_EQ(cursor_row(screen), 25);
    EXPECT_EQ(cursor_column(screen), 80);
}

TEST(TextScreen, ShowScreenHandsTheImageToTheDisplay) {
    fake_display shown;
    text_screen screen;
    show_screen(screen);  // no display behind it: nothing happens
    // The screen only points to the fake's display, so the fake is declared first and outlives it.
    screen.shown_on = &shown.screen;
    move_cursor(screen, 4, 9);
    write_text(screen, "HELLO");
    set_cursor_shape(screen, 6, 7);
    EXPECT_EQ(shown.shows, 0);  // writing alone shows nothing
    show_screen(screen);
    EXPECT_EQ(shown.shows, 1);
    EXPECT_EQ(row_text(shown.last, 4), padded("        HELLO"));
    // Five characters from column 9 fill columns 9 to 13, which leaves the cursor at 14; position
    // and shape reach the display with the image.
    EXPECT_EQ(shown.last.cursor_column, 14);
    EXPECT_EQ(shown.last.cursor_first_scan_line, 6);
}
