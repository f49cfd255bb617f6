/*
 * Drives the line editor with scripted keys and compares the returned line, the screen cells and
 * the cursor with what the keys should give. An edit ends in one of two ways: an end key makes
 * edit_line return the text, or the script runs dry and stop_requested leaves the screen as it
 * stood during the wait. Many tests use both, because the cursor can only be checked in the second
 * case and the result only in the first. A field starts at a given column and continues from
 * column 1 of the next row, 80 columns to a row. The wrapped writer and the set of accepted
 * characters are tested on their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "console/line_editor.h"
#include "host/failure.h"
#include "host/fake_display.h"
#include "host/fake_keyboard.h"

using namespace duvo;

namespace {

constexpr int r = 5;  // the input row of the conversation's field in these tests

// One console serves all edits within a test, so a second edit starts on the screen the first one
// left. The tests rely on edit_line blanking its field and starting with an empty line each time.
struct LineEditor : ::testing::Test {
    fake_display shown;
    fake_keyboard typed;
    console con;

    LineEditor() {
        con.screen.shown_on = &shown.screen;
        con.keys = &typed.keys;
        // Dots everywhere, so that what the editor writes and blanks shows.
        con.screen.image.cells.fill('.');
    }

    // The conversation's call: column 2 of row r, 150 positions, Enter ends.
    std::string edit() { return edit_line(con, 2, r, 150, "\r", accepted_characters()); }

    // Runs the editor on the keys typed so far without an end key: the keyboard then ends
    // the run, and the screen is left as the editor had it while it waited.
    void edit_until_keys_run_out(int column = 2, int row = r, int max_length = 150) {
        // The exception type matters: a failure thrown by the screen code is not accepted as a
        // normal end of the script.
        EXPECT_THROW(edit_line(con, column, row, max_length, "\r", accepted_characters()),
                     stop_requested);
    }

    // Screen columns count from 1 and string positions from 0, so column 72 is at index 71. The
    // field below takes columns 2 to 80 of row r, 79 cells, and the first 71 cells of the next
    // row, which makes 150.
    std::string row(int n) const {
        std::string text;
        for (int column = 1; column <= screen_columns; ++column)
            text += static_cast<char>(con.screen.image.cell(n, column));
        return text;
    }
    // The 150 positions of the conversation's field, in order.
    std::string field() const { return row(r).substr(1) + row(r + 1).substr(0, 71); }
    // Row first, then column, the reverse of the argument order of edit_line.
    std::pair<int, int> cursor() const {
        return {con.screen.image.cursor_row, con.screen.image.cursor_column};
    }
    std::pair<int, int> shape() const {
        return {con.screen.image.cursor_first_scan_line, con.screen.image.cursor_last_scan_line};
    }
};

// The alphabet repeats after 26 letters, so neighbouring characters differ and a shift by one
// position shows in a comparison.
std::string letters(std::size_t n, char first = 'a') {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>(first + i % 26);
    return text;
}

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// The first and last scan line of the cursor: one line high in overwrite mode, two in insert mode.
const std::pair<int, int> thin{7, 7};
const std::pair<int, int> thick{6, 7};

}  // namespace

TEST(LineEditorTables, AcceptedCharacters) {
    std::string accepted = accepted_characters();
    // One space, 10 digits, 52 letters and 11 punctuation marks. The double quote is not among
    // them, which later tests use as a refused key.
    EXPECT_EQ(accepted.size(), 74u);
    EXPECT_EQ(accepted,
              " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!():;',./?-");
}

TEST(WriteWrapped, LaysTheTextOutRowAfterRow) {
    // The end position follows from the start column and the length. For column 2 and length 100
    // the offset is 1 + 100 = 101, which is one full row and 21 columns more: row 4, column 22.
    struct wrap_case {
        int column, row;
        std::size_t length;
        int end_row, end_column;
    } cases[] = {
        {2, 3, 79, 4, 1},  // exactly the rest of the start row
        {2, 3, 100, 4, 22},  {1, 3, 250, 6, 11},
        {80, 3, 2, 4, 2},    {2, 3, 0, 3, 2},  // an empty text only moves the cursor
        {40, 23, 41, 24, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " from column " +
                     std::to_string(c.column) + " of row " + std::to_string(c.row));
        text_screen screen;
        screen.image.cells.fill('.');
        std::string text = letters(c.length);
        write_wrapped(screen, c.column, c.row, text);
        // Read the text back along the field's geometry.
        std::string back;
        for (std::size_t i = 0; i < c.length; ++i) {
            // Counted from column 1 of the start row, so that division by 80 gives the row and the
            // remainder the column. From column 80 the second character has offset 80 and lands in
            // column 1 of the next row.
            std::size_t offset = static_cast<std::size_t>(c.column - 1) + i;
            back += static_cast<char>(screen.image.cell(c.row + static_cast<int>(offset / 80),
                                                        static_cast<int>(offset % 80) + 1));
        }
        EXPECT_EQ(back, text);
        EXPECT_EQ(screen.image.cursor_row, c.end_row);
        EXPECT_EQ(screen.image.cursor_column, c.end_column);
        // A text that starts in column 1 has no cell to its left to check.
        if (c.column > 1) {
            EXPECT_EQ(screen.image.cell(c.row, c.column - 1), '.');
        }
        // Nothing scrolled: the row above the start row keeps its dots.
        EXPECT_EQ(screen.image.cell(c.row - 1, 80), '.');
    }
}

TEST_F(LineEditor, EnterOnAnEmptyFieldReturnsTheEmptyLine) {
    typed.type("\r");
    EXPECT_EQ(edit(), "");
    EXPECT_EQ(field(), blanks(150));
    // The field is 150 positions exactly: column 1 of row r and column 72 on are untouched.
    EXPECT_EQ(row(r)[0], '.');
    EXPECT_EQ(row(r + 1).substr(71), std::string(9, '.'));
    EXPECT_EQ(row(r + 2), std::string(80, '.'));
    // Ending the edit moves the cursor to row 1, column 1 and hides it, so the cursor in the field
    // has to be checked while the editor still waits.
    EXPECT_EQ(cursor(), std::make_pair(1, 1));
    EXPECT_FALSE(con.screen.image.cursor_visible);
}

TEST_F(LineEditor, TheEditorWaitsWithTheThinCursorAtTheFieldStart) {
    edit_until_keys_run_out();
    EXPECT_EQ(cursor(), std::make_pair(r, 2));
    EXPECT_TRUE(con.screen.image.cursor_visible);
    EXPECT_EQ(shape(), thin);
    // The script is empty, so there was a single wait and the screen was shown once, before it.
    EXPECT_EQ(shown.shows, 1);
    EXPECT_EQ(shown.last.cursor_column, 2);
}

TEST_F(LineEditor, AFullLineFillsTwoRowsAndRefusesThe151st) {
    std::string line = letters(150);
    typed.type(line + "Z");
    edit_until_keys_run_out();
    EXPECT_EQ(field(), line);
    EXPECT_EQ(row(r + 1).substr(71), std::string(9, '.'));
    // After a full line the cursor stands one cell past the field: offset 1 + 150 = 151 is column
    // 72 of the second row. That cell still keeps its dot.
    EXPECT_EQ(cursor(), std::make_pair(r + 1, 72));
    typed.type("\r");
    EXPECT_EQ(edit(), "");  // a new call starts empty
}

TEST_F(LineEditor, TheLineComesBackAsTypedAndTheEndKeyStaysOut) {
    typed.type("Hello, there! (How are you?)\r");
    EXPECT_EQ(edit(), "Hello, there! (How are you?)");
    EXPECT_EQ(field(), "Hello, there! (How are you?)" + blanks(122));
    // Other end keys, and an end key that is also an accepted character.
    typed.type("ab\x1b");
    EXPECT_EQ(edit_line(con, 2, r, 150, "\r\x1b", accepted_characters()), "ab");
    // The dot is an accepted character too, but as an end key it ends the edit and stays out of
    // the line. The z after it is not read.
    typed.type("xy.z");
    EXPECT_EQ(edit_line(con, 2, r, 150, ".", accepted_characters()), "xy");
}

TEST_F(LineEditor, OnlyAcceptedCharactersAreTyped) {
    // The literal is split after the escape character because d is a hexadecimal digit and would
    // otherwise become part of the \x1b escape. Scan codes 3 and 200 have no entry in the key map
    // and arrive as KEY_UNMAPPED.
    typed
        .type(
            "a\"b#c\t\x1b"
            "d")
        .press({scan::f1, scan::up, scan::down, scan::page_up, scan::page_down, 3, 200});
    typed.script.push_back({127, 0});  // KEY_UNMAPPED typed
    // As a character, 200 has the same value as the key code of Alt+F6 (195 + 5). It is neither an
    // editing key nor an accepted character, so it is dropped.
    typed.script.push_back({200, 0});
    typed.type("\r");
    EXPECT_EQ(edit(), "abcd");
    EXPECT_EQ(field(), "abcd" + blanks(146));
}

TEST_F(LineEditor, IgnoredKeysChangeNeitherLineNorCursorNorScreen) {
    typed.type("abc").press(scan::left);
    edit_until_keys_run_out();
    // The reference is taken after abc and one Left. The second run repeats those keys before the
    // ignored ones, so any difference comes from the ignored keys alone.
    screen_image before = con.screen.image;
    typed.type("abc")
        .press(scan::left)
        .type("\t\x1b\"~")
        .press({scan::f1, scan::f10, scan::f12, scan::up, scan::down, scan::page_up,
                scan::page_down, scan::shift_tab, 16, 74, 141});
    edit_until_keys_run_out();
    EXPECT_EQ(con.screen.image.cells, before.cells);
    EXPECT_EQ(cursor(), std::make_pair(r, 4));
    EXPECT_EQ(shape(), thin);
}

TEST_F(LineEditor, OverwriteReplacesInPlaceAndKeepsTheLength) {
    typed.type("abcdef").press(scan::home).press(scan::right).type("XY");
    edit_until_keys_run_out();
    EXPECT_EQ(field().substr(0, 8), "aXYdef  ");
    // Home and Right put the cursor on b in column 3, and the two overwritten characters move it
    // on to column 5.
    EXPECT_EQ(cursor(), std::make_pair(r, 5));
    typed.type("abcdef").press(scan::home).press(scan::right).type("XY\r");
    EXPECT_EQ(edit(), "aXYdef");
}

TEST_F(LineEditor, InsertShiftsTheRestAcrossTheRowBoundary) {
    // The letters take columns 2 to 80, so inserting one more must push the last letter into
    // column 1 of the row below.
    std::string line = letters(79);  // exactly fills row r
    typed.type(line).press(scan::home).press(scan::insert).type("Z");
    edit_until_keys_run_out();
    EXPECT_EQ(row(r).substr(1), "Z" + line.substr(0, 78));
    EXPECT_EQ(row(r + 1)[0], line[78]);
    EXPECT_EQ(cursor(), std::make_pair(r, 3));
    EXPECT_EQ(shape(), thick);
    typed.type(line).press(scan::home).press(scan::insert).type("Z\r");
    EXPECT_EQ(edit(), "Z" + line);
}

TEST_F(LineEditor, AFullLineRefusesInsertsButTakesOverwrites) {
    std::string line = letters(150);
    // Insert mode would need a 151st position, so the Z is refused even though the cursor stands
    // inside the line. Overwriting, tried next, keeps the length and is allowed.
    typed.type(line).press(scan::home).press(scan::right).press(scan::insert).type("Z\r");
    EXPECT_EQ(edit(), line);
    EXPECT_EQ(field(), line);
    typed.type(line).press(scan::home).press(scan::right).type("Z\r");
    std::string overwritten = line;
    overwritten[1] = 'Z';
    EXPECT_EQ(edit(), overwritten);
    EXPECT_EQ(field(), overwritten);
    // Insert mode, the cursor after a full line: refused as well, and the cursor stays.
    typed.type(line).press(scan::insert).type("Z");
    edit_until_keys_run_out();
    EXPECT_EQ(field(), line);
    EXPECT_EQ(cursor(), std::make_pair(r + 1, 72));
}

TEST_F(LineEditor, InsertModeAtTheEndAppendsAndInsertTogglesBack) {
    // At the end of the line there is nothing to shift, so c and d are simply appended. The second
    // Insert returns to overwrite mode, and X replaces the a instead of pushing it right.
    typed.type("ab").press(scan::insert).type("cd").press(scan::home).press(scan::insert).type("X");
    edit_until_keys_run_out();
    EXPECT_EQ(field().substr(0, 5), "Xbcd ");
    EXPECT_EQ(shape(), thin);
}

// The cursor may stand on any character or directly after the last one. Its cell follows from the
// position in the line: after 120 characters the offset is 1 + 120 = 121, which is column 42 of
// the second row.
TEST_F(LineEditor, LeftAndRightCrossTheRowBoundaryAndStopAtTheEnds) {
    struct move_case {
        const char* what;
        std::size_t length;
        std::vector<std::uint8_t> moves;
        std::pair<int, int> cursor;
    } cases[] = {
        {"79 characters: after them stands column 1 of the next row", 79, {}, {r + 1, 1}},
        {"left from there goes to column 80", 79, {scan::left}, {r, 80}},
        {"right from column 80 goes to column 1 below", 79, {scan::left, scan::right}, {r + 1, 1}},
        {"right stops one after the last character",
         3,
         {scan::home, scan::right, scan::right, scan::right, scan::right, scan::right},
         {r, 5}},
        {"left stops at the first position",
         3,
         {scan::left, scan::left, scan::left, scan::left, scan::left},
         {r, 2}},
        {"right on an empty line does nothing", 0, {scan::right}, {r, 2}},
        {"end after 78 characters stays on the row", 78, {scan::home, scan::end}, {r, 80}},
        {"end after 79 characters goes below", 79, {scan::home, scan::end}, {r + 1, 1}},
        {"end after 120 characters", 120, {scan::home, scan::end}, {r + 1, 42}},
        {"home goes back to the start", 120, {scan::home}, {r, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        typed.type(letters(c.length));
        for (auto scan_code : c.moves) typed.press(scan_code);
        edit_until_keys_run_out();
        EXPECT_EQ(cursor(), c.cursor);
        // Moving must not alter the text, so the whole field is compared and not just the cursor.
        EXPECT_EQ(field(), letters(c.length) + blanks(150 - c.length));
    }
}

TEST_F(LineEditor, BackspaceAndDeletePullTheLineBackAcrossTheRowBoundary) {
    const std::string line = letters(100);
    std::string shorter = line;
    shorter.erase(49, 1);  // the 50th character goes
    {
        SCOPED_TRACE("backspace after the 50th character");
        typed.type(line).press(scan::home);
        // Fifty steps from the start leave the cursor after the 50th character, the one Backspace
        // removes. Delete, tested below, removes the character under the cursor and so needs only
        // 49 steps. Both end in column 51.
        for (int i = 0; i < 50; ++i) typed.press(scan::right);
        typed.type("\b");
        edit_until_keys_run_out();
        EXPECT_EQ(field(), shorter + blanks(51));
        EXPECT_EQ(row(r)[79], line[79]);  // the first character of row r + 1 came up
        EXPECT_EQ(cursor(), std::make_pair(r, 51));
    }
    {
        SCOPED_TRACE("delete on the 50th character");
        typed.type(line).press(scan::home);
        for (int i = 0; i < 49; ++i) typed.press(scan::right);
        typed.press(scan::del);
        edit_until_keys_run_out();
        EXPECT_EQ(field(), shorter + blanks(51));
        EXPECT_EQ(cursor(), std::make_pair(r, 51));
    }
    // Delete takes the b under the cursor, then Backspace takes the a before it, which leaves the
    // line from its third character on.
    typed.type(line).press(scan::home).press(scan::right).press(scan::del).type("\b\r");
    EXPECT_EQ(edit(), line.substr(2));
}

TEST_F(LineEditor, BackspaceAndDeleteAtTheEnds) {
    struct end_case {
        const char* what;
        std::string typed_text;
        std::vector<std::uint8_t> keys;  // scan codes after the text; 0 stands for Backspace
        std::string line;
        std::pair<int, int> cursor;
    } cases[] = {
        {"backspace at the first position does nothing", "abc", {scan::home, 0}, "abc", {r, 2}},
        {"backspace on an empty line does nothing", "", {0}, "", {r, 2}},
        {"backspace after the last character", "abc", {0}, "ab", {r, 4}},
        {"delete after the last character removes nothing", "abc", {scan::del}, "abc", {r, 5}},
        {"delete on an empty line does nothing", "", {scan::del}, "", {r, 2}},
        {"delete on the last character", "abc", {scan::left, scan::del}, "ab", {r, 4}},
        {"delete from the first position", "abc", {scan::home, scan::del, scan::del}, "c", {r, 2}},
    };
    // Queues the keys of one case without an end key. Each case is played twice: first until the
    // keys run out, to check the field and the cursor, then with Enter, to check the returned
    // line.
    auto type_case = [&](const end_case& c) {
        typed.type(c.typed_text);
        for (auto k : c.keys) {
            if (k == 0)
                typed.type("\b");
            else
                typed.press(k);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        type_case(c);
        edit_until_keys_run_out();
        EXPECT_EQ(field(), c.line + blanks(150 - c.line.size()));
        EXPECT_EQ(cursor(), c.cursor);
        type_case(c);
        typed.type("\r");
        EXPECT_EQ(edit(), c.line);
    }
}

TEST_F(LineEditor, CharacterCodesOfEditingKeysActAsThoseKeys) {
    // 168 is the Left arrow's code, 165 Home's, 170 End's, 173 Insert's, 174 Delete's:
    // typed as characters they edit all the same.
    auto character = [](std::uint8_t c) { return key_press{c, 0}; };
    // Two steps left reach c, which Delete removes. Home and Insert then put X in front of abd,
    // and End moves behind the text before Enter, which returns the whole line wherever the cursor
    // is.
    typed.type("abcd");
    for (auto c : {168, 168, 174, 165, 173})
        typed.script.push_back(character(static_cast<std::uint8_t>(c)));
    typed.type("X");
    typed.script.push_back(character(170));
    typed.type("\r");
    EXPECT_EQ(edit(), "Xabd");
}

TEST_F(LineEditor, EveryCallStartsInOverwriteMode) {
    // The first edit ends while insert mode is on. If the mode outlived the call, the X typed
    // below would give Xabc instead of Xbc.
    typed.press(scan::insert).type("ab\r");
    EXPECT_EQ(edit(), "ab");
    typed.type("abc").press(scan::home).type("X");
    edit_until_keys_run_out();
    EXPECT_EQ(shape(), thin);
    EXPECT_EQ(field().substr(0, 4), "Xbc ");
}

TEST_F(LineEditor, TheCursorShapeFollowsTheMode) {
    typed.press(scan::insert);
    edit_until_keys_run_out();
    EXPECT_EQ(shape(), thick);
    EXPECT_EQ(shown.last.cursor_first_scan_line, 6);  // the display saw it before the wait
    // The new call starts thin again, so two presses switch insert mode on and back off.
    typed.press(scan::insert).press(scan::insert);
    edit_until_keys_run_out();
    EXPECT_EQ(shape(), thin);
}

TEST_F(LineEditor, OtherFieldGeometries) {
    struct field_case {
        // The cursor wraps as in the wrapped writer. From column 40 of row 10, 100 characters give
        // the offset 39 + 100 = 139: one row down, column 60. With 120 typed the cursor is the
        // same, since 20 are refused.
        int column, row, max_length;
        std::size_t typed_length;
        std::pair<int, int> cursor;
    } cases[] = {
        {40, 10, 100, 41, {11, 1}},  // columns 40 to 80 of the start row, then from column 1
        {40, 10, 100, 100, {11, 60}}, {40, 10, 100, 120, {11, 60}},  // the rest refused
        {1, 2, 200, 200, {4, 41}},    {80, 3, 5, 5, {4, 5}},
        {10, 1, 0, 3, {1, 10}},  // no room at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("field at column " + std::to_string(c.column) + " of row " +
                     std::to_string(c.row) + ", " + std::to_string(c.max_length) + " long");
        // Clears what the previous case wrote, so that the cell before the next field holds a dot
        // again.
        con.screen.image.cells.fill('.');
        typed.type(letters(c.typed_length));
        edit_until_keys_run_out(c.column, c.row, c.max_length);
        EXPECT_EQ(cursor(), c.cursor);
        typed.type(letters(c.typed_length) + "\r");
        std::string line =
            edit_line(con, c.column, c.row, c.max_length, "\r", accepted_characters());
        // The line is cut at the field's length. With room for 0 characters it stays empty
        // whatever is typed.
        EXPECT_EQ(line, letters(std::min<std::size_t>(c.typed_length,
                                                      static_cast<std::size_t>(c.max_length))));
        // The character before the field is untouched.
        if (c.column > 1) {
            EXPECT_EQ(con.screen.image.cell(c.row, c.column - 1), '.');
        }
    }
}

TEST_F(LineEditor, AFieldOffTheScreenFailsWithFailure5) {
    typed.type("\r");
    try {
        edit_line(con, 2, 26, 10, "\r", accepted_characters());
        // Reached only when the call returns normally. Without it the test would pass even if
        // nothing were thrown.
        ADD_FAILURE() << "no failure";
    } catch (const failure& f) {
        EXPECT_EQ(f.number, 5);
    }
    // A field that runs past row 25 fails as soon as the cursor must go there.
    try {
        // Of the 150 positions, 79 fit on row 25 and the other 71 would lie on row 26. No letter
        // is typed here, so the failure does not depend on text getting that far.
        edit_line(con, 2, 25, 150, "\r", accepted_characters());
        ADD_FAILURE() << "no failure";
    } catch (const failure& f) {
        EXPECT_EQ(f.number, 5);
    }
}
