// A small program built from the console and the real terminal, for the end-to-end tests
// and the rendering measurements.
//
//   console_probe keys             shows the key code of every key pressed, 20 to a row,
//                                  and "COUNT n LAST k" on row 25 ("COUNT 0" while it
//                                  waits for the first); Ctrl+D ends it
//   console_probe edit COL ROW MAX runs edit_line in the field at (ROW, COL) again and
//                                  again; each line comes back as "[line]" from row 20 and
//                                  "CALLS n LENGTH k" on row 25 ("CALLS 0" at first); the
//                                  line "quit" ends it
//   console_probe turn             conversation turns as the conversation program takes
//                                  them, with five answers in turn; "bye" ends it
//   console_probe row25            "ROWS 1 TO 24" on row 1; each key then writes "ROW 25" on
//                                  row 25 or blanks it again, in turn; Ctrl+D ends it
//   console_probe fail             ends with the failure report of a cursor off the screen
//
// Exit status: 0 at a normal end, 2 without a terminal, 3 when the terminal went away,
// 128 + the signal that ended it, 1 after the failure report.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/key_reader.h"
#include "console/line_editor.h"
#include "console/text_screen.h"
#include "host/failure.h"
#include "host/terminal.h"

using namespace duvo;

namespace {

void show_status(console& con, const std::string& status) {
    move_cursor(con.screen, 25, 1);
    write_text(con.screen, status + std::string(40 - status.size(), ' '));
}

void show_keys(console& con) {
    int count = 0;
    show_status(con, "COUNT 0");
    for (;;) {
        key_code key = read_key(con);
        if (key == 4) return;
        ++count;
        std::string code = std::to_string(key);
        code.insert(0, 3 - code.size(), ' ');
        move_cursor(con.screen, 1 + (count - 1) / 20, 1 + ((count - 1) % 20) * 4);
        write_text(con.screen, code);
        show_status(con, "COUNT " + std::to_string(count) + " LAST " + std::to_string(key));
    }
}

void edit_lines(console& con, int column, int row, int max_length) {
    show_status(con, "CALLS 0");
    for (int calls = 1;; ++calls) {
        std::string line = edit_line(con, column, row, max_length, "\r", accepted_characters());
        write_wrapped(con.screen, 1, 20, std::string(160, ' '));
        write_wrapped(con.screen, 1, 20, "[" + line + "]");
        show_status(con,
                    "CALLS " + std::to_string(calls) + " LENGTH " + std::to_string(line.size()));
        if (line == "quit") return;
    }
}

void use_row_25_in_turn(console& con) {
    write_text(con.screen, "ROWS 1 TO 24");
    for (bool written = false;;) {
        if (read_key(con) == 4) return;
        written = !written;
        move_cursor(con.screen, 25, 1);
        write_text(con.screen, written ? "ROW 25" : "      ");
        move_cursor(con.screen, 1, 13);
    }
}

void take_turns(console& con) {
    write_text(con.screen, "HI THERE!  I'M DUVO!");
    line_end(con.screen);
    line_end(con.screen);
    for (int turn = 0;;) {
        line_end(con.screen);
        line_end(con.screen);
        int input_row = cursor_row(con.screen) - 2;
        move_cursor(con.screen, input_row, 1);
        write_text(con.screen, ">");
        std::string line = edit_line(con, 2, input_row, 150, "\r", accepted_characters());
        move_cursor(con.screen, input_row, 1);
        if (line == "bye") {
            line_end(con.screen);
            write_text(con.screen, "BYE.....");
            line_end(con.screen);
            line_end(con.screen);
            line_end(con.screen);
            return;
        }
        static const char* const answers[] = {
            "WHAT MAKES YOU SAY THAT, MY FRIEND?",
            "I LIKE TALKING TO YOU.",
            "DO YOU REALLY THINK SO?",
            "TELL ME MORE ABOUT IT, PLEASE.",
            "THAT IS WHAT EVERYBODY SAYS.",
        };
        line_end(con.screen);
        write_text(con.screen, answers[turn++ % 5]);
        line_end(con.screen);
        line_end(con.screen);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "keys";
    std::string why = terminal_unavailable_reason();
    if (!why.empty()) {
        std::fprintf(stderr, "console_probe: %s\n", why.c_str());
        return 2;
    }
    terminal* term = open_terminal();
    if (!term) {
        std::fprintf(stderr, "console_probe: cannot use this terminal\n");
        return 2;
    }
    console con;
    con.screen.shown_on = terminal_display(term);
    con.keys = terminal_keyboard(term);
    clear_screen(con.screen);
    int status = 0;
    try {
        if (mode == "edit" && argc == 5)
            edit_lines(con, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
        else if (mode == "row25")
            use_row_25_in_turn(con);
        else if (mode == "turn")
            take_turns(con);
        else if (mode == "fail")
            move_cursor(con.screen, 26, 1);
        else
            show_keys(con);
    } catch (const stop_requested&) {
        int signal_number = terminal_end_signal(term);
        status = signal_number ? 128 + signal_number : 3;
    } catch (const failure& f) {
        if (cursor_column(con.screen) != 1) line_end(con.screen);
        write_text(con.screen, failure_report(f));
        status = 1;
    }
    close_terminal(term, con.screen.image);
    return status;
}
