// The console on a real terminal: real keys pressed in tmux (send-keys) into console_probe,
// which is built from the console and the real terminal layer; and the exact bytes it
// writes, read on a pseudo-terminal of our own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/pty_session.h"
#include "testing/temp_dir.h"
#include "testing/tmux_session.h"

using duvo::testing::pty_session;
using duvo::testing::run_command;
using duvo::testing::shell_quote;
using duvo::testing::temp_dir;
using duvo::testing::tmux_session;
using duvo::testing::trimmed_rows;

namespace {

// The first argument picks the mode: keys shows the code of each key read, edit runs the line
// editor on a field whose column and row follow, and fail ends with the failure report.
const std::string probe = std::string(DUVO_BIN_DIR) + "/console_probe";

// The key codes that the probe shows, in the order pressed.
std::vector<int> shown_codes(const std::vector<std::string>& rows) {
    // Reads rows 1 to 24 and leaves out row 25, which holds the COUNT text. The rows given must
    // number at least 24. Within a row, reading stops at the first thing that is not a number.
    std::vector<int> codes;
    for (int row = 0; row < 24; ++row) {
        std::istringstream in(rows[static_cast<std::size_t>(row)]);
        for (int code; in >> code;) codes.push_back(code);
    }
    return codes;
}

std::string count_text(std::size_t n) { return "COUNT " + std::to_string(n); }

// Rows count from 1 here, as on the screen, while the vector counts from 0. With start position 0,
// rfind looks at the beginning of the row alone.
bool row_starts_with(tmux_session& tmux, int row, const std::string& text) {
    return tmux.wait_for([&](const std::vector<std::string>& rows) {
        return rows[static_cast<std::size_t>(row - 1)].rfind(text, 0) == 0;
    });
}

// Polls up to 250 times with 20 ms between, so for at least 5 seconds before it gives up. The
// position is row first, then column, both from 1.
bool wait_cursor(tmux_session& tmux, int row, int column) {
    for (int i = 0; i < 250; ++i) {
        if (tmux.cursor() == std::make_pair(row, column)) return true;
        usleep(20000);
    }
    return false;
}

// Gives the first child that Linux lists for the process, or 0 when there is none or the list
// cannot be read. Callers must check for 0 before kill, which would take it as the test's own
// process group.
int child_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = 0;
    in >> child;
    return child;
}

// The window's rows with the lines that scrolled off above it.
std::vector<std::string> rows_with_history(tmux_session& tmux) {
    // Starting 50 lines up is needed because the 25 rows written out at the end and the shell's
    // lines below them do not fit a 25-row window together, so the top rows have scrolled off.
    return trimmed_rows(run_command("tmux -L " + tmux.socket() + " capture-pane -p -S -50 -t 0"));
}

// A file that is missing reads as empty text, which the wait for "after" below depends on.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// tmux key name and the key code that read_key must return for it.
struct pressed_key {
    // For characters that are sent with type instead of keys, this is no more than the label in a
    // failure message.
    std::string name;
    int code;
};

// The codes are worked out from where a key stands in its group. F3, for example, must give 157
// plain, 177 with Shift, 187 with Ctrl and 197 with Alt.
std::vector<pressed_key> keys_of_the_table() {
    std::vector<pressed_key> keys;
    for (int n = 1; n <= 10; ++n) {
        std::string f = "F" + std::to_string(n);
        keys.push_back({f, 154 + n});
        keys.push_back({"S-" + f, 174 + n});
        keys.push_back({"C-" + f, 184 + n});
        keys.push_back({"M-" + f, 194 + n});
    }
    // F11 and F12 do not continue the runs above: 154 + 11 would be 165, which is the code of
    // Home.
    keys.insert(keys.end(), {{"F11", 224},
                             {"F12", 225},
                             {"S-F11", 226},
                             {"S-F12", 227},
                             {"C-F11", 228},
                             {"C-F12", 229},
                             {"M-F11", 230},
                             {"M-F12", 231}});
    keys.insert(keys.end(), {{"Home", 165},
                             {"Up", 166},
                             {"PPage", 167},
                             {"Left", 168},
                             {"Right", 169},
                             {"End", 170},
                             {"Down", 171},
                             {"NPage", 172},
                             {"IC", 173},
                             {"DC", 174},
                             {"C-Left", 206},
                             {"C-Right", 207},
                             {"C-End", 208},
                             {"C-NPage", 209},
                             {"C-Home", 210},
                             {"C-PPage", 223},
                             {"BTab", 128}});
    // Alt codes follow the rows of the keyboard, not the alphabet, and the order of letters in
    // these strings matters: q to p give 129 to 138, a to l 139 to 147, and z to m 148 to 154,
    // just below F1.
    const std::string alt_row1 = "qwertyuiop", alt_row2 = "asdfghjkl", alt_row3 = "zxcvbnm";
    for (std::size_t i = 0; i < alt_row1.size(); ++i)
        keys.push_back({std::string("M-") + alt_row1[i], 129 + static_cast<int>(i)});
    for (std::size_t i = 0; i < alt_row2.size(); ++i)
        keys.push_back({std::string("M-") + alt_row2[i], 139 + static_cast<int>(i)});
    for (std::size_t i = 0; i < alt_row3.size(); ++i)
        keys.push_back({std::string("M-") + alt_row3[i], 148 + static_cast<int>(i)});
    // Zero stands after 9, as on the keyboard: M-1 gives 211, M-0 gives 220 and M-= gives 222.
    const std::string digits = "1234567890-=";
    for (std::size_t i = 0; i < digits.size(); ++i)
        keys.push_back({std::string("M-") + digits[i], 211 + static_cast<int>(i)});
    return keys;
}

std::vector<pressed_key> keys_with_characters_and_others() {
    return {
        {"Enter", 13},
        {"BSpace", 8},
        {"C-h", 8},
        {"Tab", 9},
        {"C-c", 3},
        {"C-z", 26},
        {"C-s", 19},
        {"C-q", 17},
        {"C-\\", 28},
        {"C-j", 10},
        {"a", 97},
        {"Z", 90},
        {"M-Q", 129},
        {"S-Left", 168},  // Shift: as the PC
        {"S-Home", 165},
        {"KP5", 53},
        {"KPEnter", 13},
        // Keys that the table lacks: each an extended key of its own, so KEY_UNMAPPED.
        {"C-Up", 127},
        {"C-Down", 127},
        {"M-Left", 127},
        {"M-Up", 127},
        {"C-IC", 127},
        {"C-DC", 127},
        {"M-Home", 127},
        {"M-BSpace", 127},
        {"M-Enter", 127},
    };
}

// The parameter is the terminal type under which the session runs the probe.
class KeysOnATerminal : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(KeysOnATerminal, EachKeyArrivesWithItsKeyCode) {
    // The shell reports the exit status: tmux itself does not always learn it in time.
    tmux_session tmux(probe + " keys; echo \"EXIT $?\"", ".", GetParam());
    // No key goes out before the probe is up: one sent earlier would meet the terminal in the
    // shell's modes, where Ctrl+C is a signal.
    ASSERT_TRUE(tmux.wait_for_text("COUNT 0")) << "the probe did not start";

    std::vector<pressed_key> pressed = keys_of_the_table();
    for (const auto& k : keys_with_characters_and_others()) pressed.push_back(k);
    // All at once: they are typed ahead and must come out one by one, in order.
    std::vector<std::string> names;
    for (const auto& k : pressed) names.push_back(k.name);
    tmux.keys(names);
    // 103 keys of the table and 26 others make 129. A key lost on the way leaves the count short
    // and ends the test here, before the codes are compared one by one.
    ASSERT_TRUE(tmux.wait_for_text(count_text(pressed.size())))
        << tmux.row(25) << " of " << pressed.size();

    // A lone Esc, and characters typed that the PC character set has or lacks.
    tmux.keys({"Escape"});
    pressed.push_back({"Escape", 27});
    // This wait parts the lone Esc from the characters typed next. With a byte right behind it,
    // Esc could be taken for the start of an Alt key, as Esc q is.
    ASSERT_TRUE(tmux.wait_for_text(count_text(pressed.size())));
    tmux.type("\u00BF\u00E9\u20AC\u00C7");  // the euro sign has no code and gives nothing
    // Four characters are typed and three codes expected. A code for the euro sign would show up
    // between those of its neighbours and upset the comparison below.
    pressed.insert(pressed.end(), {{"\u00BF", 168}, {"\u00E9", 130}, {"\u00C7", 128}});
    ASSERT_TRUE(tmux.wait_for_text(count_text(pressed.size())));

    std::vector<int> codes = shown_codes(tmux.screen());
    // Equal sizes keep the index below inside both vectors.
    ASSERT_EQ(codes.size(), pressed.size());
    for (std::size_t i = 0; i < pressed.size(); ++i)
        EXPECT_EQ(codes[i], pressed[i].code) << pressed[i].name << " under TERM=" << GetParam();

    tmux.keys({"C-d"});
    EXPECT_TRUE(tmux.wait_for_text("EXIT 0"));
}

// The field starts at column 2 of row 3, so its row begins with a blank and the cursor stands at 2
// plus the number of characters before it: 13 after the 11 of "hello world".
TEST_P(KeysOnATerminal, TheLineEditorEditsOnTheScreen) {
    tmux_session tmux(probe + " edit 2 3 150; echo \"EXIT $?\"", ".", GetParam());
    ASSERT_TRUE(tmux.wait_for_text("CALLS 0"));
    ASSERT_TRUE(wait_cursor(tmux, 3, 2));

    tmux.type("hello world");
    ASSERT_TRUE(row_starts_with(tmux, 3, " hello world"));
    EXPECT_TRUE(wait_cursor(tmux, 3, 13));
    // Insert leaves the overwrite mode in which the editor starts, so "Oh " pushes the text along
    // instead of covering "hel". The cursor ends at 2 + 3 = 5.
    tmux.keys({"Home", "IC"});
    tmux.type("Oh ");
    ASSERT_TRUE(row_starts_with(tmux, 3, " Oh hello world"));
    EXPECT_TRUE(wait_cursor(tmux, 3, 5));
    // Backspace takes the d, two steps left reach the r, and Delete takes it, which leaves "Oh
    // hello wol" with 11 characters before the cursor, hence column 13. The five keys after that
    // must change neither the text nor the cursor.
    tmux.keys({"End", "BSpace", "Left", "Left", "DC", "F1", "C-Left", "Up", "Tab", "Escape"});
    ASSERT_TRUE(tmux.wait_for([](const std::vector<std::string>& rows) {
        return rows[2] == " Oh hello wol";
    })) << tmux.row(3);
    EXPECT_TRUE(wait_cursor(tmux, 3, 13));
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("CALLS 1 LENGTH 12"));
    // The brackets would show blanks left at the end of the returned text.
    EXPECT_EQ(tmux.row(20), "[Oh hello wol]");

    // The next call blanks the field and starts in overwrite mode; 100 characters take
    // two rows.
    ASSERT_TRUE(wait_cursor(tmux, 3, 2));
    EXPECT_EQ(tmux.row(3), "");
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
    tmux.type(hundred);
    // Row 3 has room for 79 characters from column 2 to column 80. The other 21 run on from column
    // 1 of row 4, which puts the cursor at column 22.
    ASSERT_TRUE(row_starts_with(tmux, 4, hundred.substr(79)));
    EXPECT_EQ(tmux.row(3), " " + hundred.substr(0, 79));
    EXPECT_TRUE(wait_cursor(tmux, 4, 22));
    tmux.keys({"Home"});
    // In overwrite mode X replaces the a. Right then steps over the b and Delete takes the c, so
    // 99 characters remain: X, b and 77 more on row 3, and the text from index 80 on row 4. The
    // cursor is on the third character, column 4.
    tmux.type("X");
    tmux.keys({"Right", "DC"});
    // Pulled back across the row boundary.
    ASSERT_TRUE(tmux.wait_for([&](const std::vector<std::string>& rows) {
        return rows[3] == hundred.substr(80);
    })) << tmux.row(4);
    EXPECT_EQ(tmux.row(3), " Xb" + hundred.substr(3, 77));
    EXPECT_TRUE(wait_cursor(tmux, 3, 4));
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("CALLS 2 LENGTH 99"));

    // The word quit, entered as a line, ends the probe's loop.
    tmux.type("quit");
    tmux.keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("EXIT 0"));
}

INSTANTIATE_TEST_SUITE_P(Terms, KeysOnATerminal,
                         ::testing::Values("xterm-256color", "tmux-256color", "screen", "linux"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest takes letters, digits and underscores in the name of a
                             // parameter, so xterm-256color becomes xterm_256color.
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST(TerminalWindow, ASmallWindowShowsANoticeUntilItFitsAgain) {
    // With exec the probe takes the shell's place, and the session ends when the probe does.
    tmux_session tmux("exec " + probe + " keys");
    ASSERT_TRUE(tmux.wait_for_text("COUNT 0"));
    tmux.keys({"x"});
    ASSERT_TRUE(tmux.wait_for_text("COUNT 1 LAST 120"));
    tmux.resize(60, 20);
    ASSERT_TRUE(tmux.wait_for_text("Please make the window at least 80x25 (it is 60x20)."));
    // A key pressed while the notice shows is read and dropped.
    ASSERT_TRUE(tmux.type_and_wait_until_read("y"));
    tmux.resize(100, 30);
    ASSERT_TRUE(tmux.wait_for_text("COUNT 1 LAST 120"));
    tmux.keys({"z"});
    // The count goes from 1 to 2 with z, code 122. The y, code 121, must be missing from both the
    // count and row 1.
    ASSERT_TRUE(tmux.wait_for_text("COUNT 2 LAST 122"));
    auto rows = tmux.screen();
    EXPECT_EQ(rows[0], "120 122");
    EXPECT_EQ(rows[1], "");
    for (const auto& r : rows) EXPECT_EQ(r.find("Please make"), std::string::npos);
    tmux.keys({"C-d"});
    EXPECT_TRUE(tmux.wait_until_ended());
}

// A window of 80x24 shows the screen while row 25 is blank; once something is written
// there it asks for the 25th row, drops the keys meanwhile, and shows row 25 at 80x25; blank
// again, row 25 goes off screen at 80x24.
TEST(TerminalWindow, AWindowOf24RowsAsksForRow25OnlyWhileItIsInUse) {
    tmux_session tmux("exec " + probe + " row25", ".", "tmux-256color", 24);
    ASSERT_TRUE(tmux.wait_for_text("ROWS 1 TO 24"));
    EXPECT_EQ(tmux.cursor(), std::make_pair(1, 13));
    tmux.keys({"x"});
    ASSERT_TRUE(tmux.wait_for_text("Please make the window at least 80x25 (it is 80x24)."));
    // Read and dropped: it would have blanked row 25 again.
    ASSERT_TRUE(tmux.type_and_wait_until_read("y"));
    tmux.resize(80, 25);
    ASSERT_TRUE(tmux.wait_for([](const std::vector<std::string>& rows) {
        return rows[0] == "ROWS 1 TO 24" && rows[24] == "ROW 25";
    }));
    tmux.keys({"z"});
    ASSERT_TRUE(
        tmux.wait_for([](const std::vector<std::string>& rows) { return rows[24].empty(); }));
    tmux.resize(80, 24);
    ASSERT_TRUE(tmux.wait_for([&](const std::vector<std::string>& rows) {
        return rows[0] == "ROWS 1 TO 24" && tmux.exact_screen().size() == 24;
    }));
    for (const auto& r : tmux.screen()) EXPECT_EQ(r.find("Please make"), std::string::npos);
    EXPECT_EQ(tmux.cursor(), std::make_pair(1, 13));
    tmux.keys({"C-d"});
    EXPECT_TRUE(tmux.wait_until_ended());
}

// Runs the probe between two stty calls in one shell, ends it in a different way for each case,
// and compares the terminal modes, the exit status and the screen left behind.
TEST(TerminalWindow, EveryEndRestoresTheTerminalAndLeavesTheLastScreen) {
    temp_dir dir;
    struct end_case {
        const char* what;
        const char* mode;
        int signal_number;  // 0: ended by keys
        // A shell reports 128 plus the signal number for a process that a signal ended, so
        // SIGTERM, 15, gives 143.
        int status;
        // How the row right above the EXIT line must begin: row 25 of the last screen in the keys
        // mode.
        const char* last_text;
    } cases[] = {
        {"a normal end", "keys", 0, 0, "COUNT 2 LAST 98"},
        {"SIGTERM", "keys", SIGTERM, 128 + SIGTERM, "COUNT 2 LAST 98"},
        {"SIGHUP", "keys", SIGHUP, 128 + SIGHUP, "COUNT 2 LAST 98"},
        {"SIGINT", "keys", SIGINT, 128 + SIGINT, "COUNT 2 LAST 98"},
        {"the failure report", "fail", 0, 1, "Error 5  at pgm-ctr:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case's "after" must not be the one the case before left, or the wait below
        // would end while the shell is still truncating it.
        std::filesystem::remove(dir.path() / "before");
        std::filesystem::remove(dir.path() / "after");
        std::string command =
            "stty -g > before; " + probe + " " + c.mode + "; echo \"EXIT $?\"; stty -g > after";
        tmux_session tmux(command, dir.path().string());
        // The fail mode ends by itself and is sent neither keys nor a signal.
        if (std::string(c.mode) == "keys") {
            ASSERT_TRUE(tmux.wait_for_text("COUNT 0"));
            tmux.type("ab");
            ASSERT_TRUE(tmux.wait_for_text("COUNT 2"));
            if (c.signal_number) {
                // The session's own process is the shell, and the probe is its child. The signal
                // goes to the probe alone, because the shell must live on to print the status and
                // run the second stty.
                int child = child_of(tmux.pid());
                ASSERT_GT(child, 0);
                kill(child, c.signal_number);
            } else {
                tmux.keys({"C-d"});
            }
        }
        ASSERT_TRUE(tmux.wait_for_text("EXIT " + std::to_string(c.status)))
            << tmux.row(1) << "|" << tmux.row(25);
        // EXIT is printed before the second stty runs, and the shell creates "after" empty before
        // stty writes to it. So the wait is for text in the file, not for the file.
        ASSERT_TRUE(tmux.wait_for([&](const std::vector<std::string>&) {
            return !file_text((dir.path() / "after").string()).empty();
        }));
        EXPECT_EQ(file_text((dir.path() / "before").string()),
                  file_text((dir.path() / "after").string()));
        // The last screen written out again, the shell's output right below it.
        auto rows = rows_with_history(tmux);
        std::size_t at = 0;
        while (at < rows.size() && rows[at].rfind(c.last_text, 0) != 0) ++at;
        // Makes sure that the text was found and that a row follows it, which the next line reads.
        ASSERT_LT(at + 1, rows.size()) << c.last_text;
        EXPECT_EQ(rows[at + 1], "EXIT " + std::to_string(c.status));
        if (std::string(c.mode) == "keys") {
            // All 25 rows, from the codes on row 1 to the status on row 25.
            ASSERT_GE(at, 24u);
            // The codes of a and b, the two keys typed. The check above also keeps at - 24 from
            // wrapping, as the index is unsigned.
            EXPECT_EQ(rows[at - 24], " 97  98");
        }
    }
}

// Standard input, standard output and the terminal type are each made unusable in turn. Each time
// the probe must give one message and end with status 2.
TEST(TerminalWindow, WithoutATerminalTheProgramSaysSoInOneLine) {
    int status = 0;
    std::string out = run_command(probe + " keys < /dev/null 2>&1", &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "console_probe: standard input is not a terminal\n");

    // Standard error still goes to the terminal here, so the message is read from the window.
    tmux_session piped(probe + " keys > /dev/null; echo \"EXIT $?\"");
    EXPECT_TRUE(piped.wait_for_text("EXIT 2"));
    auto rows = rows_with_history(piped);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], "console_probe: standard output is not a terminal");
    EXPECT_EQ(rows[1], "EXIT 2");

    tmux_session unknown("TERM=no-such-terminal " + probe + " keys; echo \"EXIT $?\"");
    EXPECT_TRUE(unknown.wait_for_text("EXIT 2"));
    rows = rows_with_history(unknown);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0] + rows[1],  // one line, longer than the window is wide
              "console_probe: the terminal type \"no-such-terminal\" is not in the terminal "
              "database");
    EXPECT_EQ(rows[2], "EXIT 2");
}

// The editor starts in overwrite mode with the thin cursor, and insert mode has the thick one. A
// pseudo-terminal is used because tmux would act on these sequences itself instead of showing
// them.
TEST(TerminalBytes, TheCursorShapesAndTheirRestore) {
    struct shape_case {
        const char* term;
        std::string thin, thick, restored;
    } cases[] = {
        {"xterm-256color", "\x1b[3 q", "\x1b[1 q", "\x1b[2 q"},  // terminfo Ss and Se
        {"screen", "\x1b[3 q", "\x1b[1 q", "\x1b[0 q"},          // no Ss: the sequence itself
        {"linux", "\x1b[?2c", "\x1b[?6c", "\x1b[?0c"},           // the console's own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        pty_session program({probe, "edit", "2", "3", "150"}, c.term);
        std::string start = program.read_until(c.thin);
        ASSERT_NE(start.find("CALLS 0"), std::string::npos);
        program.send("\x1b[2~");  // Insert
        EXPECT_NE(program.read_until(c.thick), "");
        // Insert mode is on from the key before, so this types two characters in it and switches
        // back. The thick shape was sent at the switch and must not be sent again for each
        // character.
        program.send("ab\x1b[2~");
        std::string back = program.read_until(c.thin);
        EXPECT_NE(back.find("ab"), std::string::npos);
        EXPECT_EQ(back.find(c.thick), std::string::npos);  // sent only when it changes
        // Enters "ab" first and then quit, which ends the probe.
        program.send("\rquit\r");
        std::string end = program.read_until("[quit]", 10, true);
        end += program.read_quiet(0.2);
        EXPECT_EQ(program.wait_exit(), 0);
        // The last restore is the one that counts. After it must come the screen text with [quit]
        // at the end of a line, so a [quit] drawn while the editor ran does not satisfy the check.
        std::size_t restored = end.rfind(c.restored);
        ASSERT_NE(restored, std::string::npos);
        // The last screen comes after the terminal has its modes back.
        std::size_t dump = end.rfind("[quit]");
        EXPECT_LT(restored, dump);
        EXPECT_NE(end.find("[quit]\r\n", restored), std::string::npos)
            << "the screen written out again";
    }
}

// The probe must be up, with COUNT 0 on its screen, before the terminal goes away. Otherwise the
// hangup could strike before it has begun to read keys.
TEST(TerminalBytes, AHangupEndsTheRun) {
    pty_session program({probe, "keys"}, "xterm-256color");
    ASSERT_NE(program.read_until("COUNT 0", 10, true), "");
    program.hang_up();
    int status = program.wait_exit();
    // Two ends are accepted: 128 + SIGHUP, which is 129 as in the signal case above, or 3.
    EXPECT_TRUE(status == 3 || status == 128 + SIGHUP) << status;
}
