#pragma once
// The real terminal under the program: the 80x25 screen drawn through curses (on 80x24
// while row 25 is blank) and the keyboard read from it. Only host/ files include curses;
// this header does not.
//
// How a program uses it:
//
//     std::string why = terminal_unavailable_reason();
//     if (!why.empty()) { print "duvo: " + why on stderr; exit non-zero; }   // before any file
//     terminal* term = open_terminal();
//     console con;
//     con.screen.shown_on = terminal_display(term);
//     con.keys = terminal_keyboard(term);
//     ... the run; read_key throws stop_requested once the keyboard reports the end ...
//     close_terminal(term, con.screen.image);   // on every way out: normal end, failure
//                                               // report, data-file error, signal
//
// While open:
// - SIGHUP, SIGTERM and SIGINT only set a flag and wake the key wait: next_key then returns
//   false (so read_key throws stop_requested), and so it does when the terminal hangs up.
//   terminal_end_signal tells which signal it was. Ctrl+C and Ctrl+Z are ordinary keys.
// - A window of 80x24 shows rows 1 to 24, row 25 kept off screen, for as long as row 25
//   is blank and the cursor is not shown on it; the program's screens never use it.
// - A window smaller than that (or of 24 rows while row 25 is in use) shows a one-line
//   notice asking for 80x25 until it is large enough again; every resize, and every
//   screen that starts or stops using row 25, redraws. Keys pressed while the notice shows
//   are dropped, not given to the program.
// - The wait for a key blocks in poll(); nothing runs while the program waits.
#include <string>

#include "host/host.h"

namespace duvo {

struct terminal;

// Empty when the program can run full-screen here; otherwise why not, in a few words
// without a full stop ("standard input is not a terminal", "the terminal type "foo" is
// not in the terminal database", ...). Touches neither the screen nor any file.
std::string terminal_unavailable_reason();

// Takes over the terminal (curses in raw mode, keypad decoding, the signal handlers).
// Returns null when it cannot, which terminal_unavailable_reason tells beforehand.
terminal* open_terminal();

// The display and the keyboard of an open terminal; they live until close_terminal.
display* terminal_display(terminal* term);
keyboard* terminal_keyboard(terminal* term);

// The signal (SIGHUP, SIGTERM or SIGINT) that asked the run to end, or 0.
int terminal_end_signal(const terminal* term);

// Shows `last` one more time, gives the terminal back in its own modes and cursor shape,
// and writes the last screen out again on the terminal's normal screen, so that it stays
// readable with the shell's prompt below it. Frees the terminal; null is allowed.
void close_terminal(terminal* term, const screen_image& last);

}  // namespace duvo
