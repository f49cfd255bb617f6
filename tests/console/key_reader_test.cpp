/*
 * Checks how read_key turns scripted key presses into key codes. A fixture joins a console to a
 * fake keyboard and a fake display; the reading tests queue presses, call read_key and compare
 * what comes back. A table kept here, separate from the map under test, supplies the expected
 * codes of the extended keys. The last tests watch the display, which must be shown before each
 * wait, and the exception that ends a read once the queue is empty.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "console/key_reader.h"
#include "host/fake_display.h"
#include "host/fake_keyboard.h"

using namespace duvo;

namespace {

// The console points into the two fakes, so they must live as long as it does. googletest builds a
// new fixture for each test, so no queued press or show count carries over.
struct KeyReader : ::testing::Test {
    fake_display shown;
    fake_keyboard typed;
    console con;
    KeyReader() {
        con.screen.shown_on = &shown.screen;
        con.keys = &typed.keys;
    }
};

// The table of extended keys, row by row: the first scan code of the row, how many scan
// codes run in step from it, and the key code of the first.
struct table_row {
    const char* keys;
    // Within a row both codes rise together: scan code 61 is 59 + 2 in the F1 row, so its key code
    // is 155 + 2 = 157.
    int first_scan_code, count, first_key_code;
};
constexpr table_row key_table[] = {
    {"Shift+Tab", 15, 1, 128},
    {"Alt+Q to Alt+P", 16, 10, 129},
    {"Alt+A to Alt+L", 30, 9, 139},
    {"Alt+Z to Alt+M", 44, 7, 148},
    {"F1 to F10", 59, 10, 155},
    {"Home", 71, 1, 165},
    {"Up", 72, 1, 166},
    {"Page Up", 73, 1, 167},
    {"Left", 75, 1, 168},
    {"Right", 77, 1, 169},
    {"End", 79, 1, 170},
    {"Down", 80, 1, 171},
    {"Page Down", 81, 1, 172},
    {"Insert", 82, 1, 173},
    {"Delete", 83, 1, 174},
    {"Shift+F1 to Shift+F10", 84, 10, 175},
    {"Ctrl+F1 to Ctrl+F10", 94, 10, 185},
    {"Alt+F1 to Alt+F10", 104, 10, 195},
    {"Ctrl+PrtSc", 114, 1, 205},
    {"Ctrl+Left", 115, 1, 206},
    {"Ctrl+Right", 116, 1, 207},
    {"Ctrl+End", 117, 1, 208},
    {"Ctrl+Page Down", 118, 1, 209},
    {"Ctrl+Home", 119, 1, 210},
    {"Alt+1 to Alt+=", 120, 12, 211},
    {"Ctrl+Page Up", 132, 1, 223},
    {"F11 to Alt+F12", 133, 8, 224},
};

}  // namespace

TEST_F(KeyReader, TheMapHolds104DistinctScanCodes) {
    extended_key_map map = build_extended_key_map();
    // The set drops duplicates, so two entries with the same scan code would leave fewer than 104.
    std::set<int> distinct(map.begin(), map.end());
    EXPECT_EQ(distinct.size(), 104u);
    EXPECT_EQ(*distinct.begin(), 15);
    EXPECT_EQ(*distinct.rbegin(), 140);
    for (int missing : {74, 76, 78}) EXPECT_EQ(distinct.count(missing), 0u) << missing;
}

TEST_F(KeyReader, EveryRowOfTheTableGivesItsKeyCodes) {
    int total = 0;
    for (const auto& row : key_table) {
        for (int i = 0; i < row.count; ++i) {
            typed.press(static_cast<std::uint8_t>(row.first_scan_code + i));
            EXPECT_EQ(read_key(con), row.first_key_code + i)
                << row.keys << ", scan code " << row.first_scan_code + i;
            ++total;
        }
    }
    // Catches a row lost from the table, which the loop alone would not notice.
    EXPECT_EQ(total, 104);
}

TEST_F(KeyReader, NamedKeysAndExamples) {
    struct named_case {
        // Character first, then scan code. With character 0 the scan code decides; otherwise the
        // character itself is the result.
        key_press press;
        key_code expected;
    } cases[] = {
        {{0, 75}, KEY_LEFT},   {{0, 77}, KEY_RIGHT},     {{0, 71}, KEY_HOME}, {{0, 79}, KEY_END},
        {{0, 82}, KEY_INSERT}, {{0, 83}, KEY_DELETE},    {{0, 59}, 155},      {{0, 68}, 164},
        {{0, 15}, 128},        {{0, 16}, 129},           {{0, 131}, 222},     {{0, 140}, 231},
        {{13, 28}, KEY_ENTER}, {{8, 14}, KEY_BACKSPACE},  // characters, not the table
    };
    for (const auto& c : cases) {
        typed.script.push_back(c.press);
        EXPECT_EQ(read_key(con), c.expected)
            << int(c.press.character) << "/" << int(c.press.scan_code);
    }
}

TEST_F(KeyReader, ScanCodesOutsideTheTableAreUnmapped) {
    // 14 and 28 come with Backspace and Enter, which are known by their characters, so without a
    // character they map to nothing. 141 is one past the last mapped code.
    for (int scan : {0, 1, 3, 14, 28, 74, 76, 78, 141, 155, 200, 255}) {
        typed.press(static_cast<std::uint8_t>(scan));
        EXPECT_EQ(read_key(con), KEY_UNMAPPED) << "scan code " << scan;
    }
}

TEST_F(KeyReader, CharactersComeBackAsTheyAre) {
    // Every character code, 168 (the same code as the Left arrow) and 127 included.
    for (int c = 1; c <= 255; ++c) {
        // Character 0 is left out of the loop because it marks a press that is looked up by scan
        // code.
        typed.script.push_back({static_cast<std::uint8_t>(c), 0});
        EXPECT_EQ(read_key(con), c);
    }
}

TEST_F(KeyReader, KeysTypedAheadComeInOrderOnePerCall) {
    typed.type("ab").press(scan::f1).type("\r");
    EXPECT_EQ(read_key(con), 'a');
    // Four presses were queued and one was taken, so b, F1 and Enter still wait.
    EXPECT_EQ(typed.script.size(), 3u);
    EXPECT_EQ(read_key(con), 'b');
    EXPECT_EQ(read_key(con), 155);
    EXPECT_EQ(read_key(con), 13);
}

TEST_F(KeyReader, TheScreenIsShownBeforeEachWaitAndNotChanged) {
    move_cursor(con.screen, 7, 9);
    write_text(con.screen, "WAIT");
    set_cursor_visible(con.screen, false);
    screen_image before = con.screen.image;
    typed.type("xy");
    read_key(con);
    EXPECT_EQ(shown.shows, 1);
    EXPECT_EQ(shown.last.cells, before.cells);
    EXPECT_EQ(shown.last.cursor_row, 7);
    // Writing the four letters of WAIT moved the cursor from column 9 to 13.
    EXPECT_EQ(shown.last.cursor_column, 13);
    EXPECT_FALSE(shown.last.cursor_visible);
    read_key(con);
    EXPECT_EQ(shown.shows, 2);
    EXPECT_EQ(con.screen.image.cells, before.cells);
    EXPECT_EQ(con.screen.image.cursor_column, 13);
}

TEST_F(KeyReader, AKeyboardThatEndsTheRunStopsTheRead) {
    typed.type("q");
    EXPECT_EQ(read_key(con), 'q');
    EXPECT_THROW(read_key(con), stop_requested);
    EXPECT_EQ(shown.shows, 2);  // shown before the wait that ended the run as well
}
