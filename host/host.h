#pragma once
// The machine under the program: a few small interfaces, each a plain struct of functions
// with a context pointer. Every interface has one real implementation (host/terminal_*.h
// and friends) and small fakes for tests (host/fake_*.h). Nothing here includes curses.
#include <array>
#include <cstdint>

#include "host/file_calls.h"

namespace duvo {

inline constexpr int screen_rows = 25;
inline constexpr int screen_columns = 80;

// What the character display shows: 80x25 cells of one byte each (the PC character set)
// and the cursor.
struct screen_image {
    std::array<std::uint8_t, screen_rows * screen_columns> cells;  // row-major, row 1 first
    int cursor_row = 1;                                            // 1..25
    int cursor_column = 1;                                         // 1..80
    bool cursor_visible = true;
    int cursor_first_scan_line = 6;
    int cursor_last_scan_line = 7;
    screen_image() { cells.fill(' '); }
    std::uint8_t cell(int row, int column) const {
        return cells[static_cast<std::size_t>((row - 1) * screen_columns + (column - 1))];
    }
    std::uint8_t& cell(int row, int column) {
        return cells[static_cast<std::size_t>((row - 1) * screen_columns + (column - 1))];
    }
};

struct display {
    void* context;
    // Brings the real display up to date with the image. Called before every wait for a
    // key and at the end of the run, not after every character.
    void (*show)(void* context, const screen_image& image);
};

// One key press: a character code 1..255, or character 0 and the PC scan code of a key
// that produces no character.
struct key_press {
    std::uint8_t character = 0;
    std::uint8_t scan_code = 0;
};

struct keyboard {
    void* context;
    // Waits (blocking in the operating system, no spinning) for the next key press, in
    // the order typed. Returns false instead when the run must end (a signal asked for
    // it, or the terminal went away).
    bool (*next_key)(void* context, key_press* key);
};

enum class printer_status { ready, time_out, out_of_paper, device_error };

struct printer {
    void* context;
    // Hands one character to the printer and returns the printer's answer.
    printer_status (*send)(void* context, std::uint8_t character);
};

struct speaker {
    void* context;
    // Starts a tone of the given pitch lasting about `milliseconds`; returns at once.
    void (*tone)(void* context, int hertz, int milliseconds);
    // Waits the given number of system-clock ticks (18.2 a second).
    void (*wait_ticks)(void* context, int ticks);
};

struct wall_clock {
    void* context;
    // Seconds since local midnight with their fraction, in steps of one clock tick.
    double (*seconds_since_midnight)(void* context);
};

// Everything the conversation program uses of the machine.
struct host {
    display* screen;
    keyboard* keys;
    printer* paper;
    speaker* sound;
    wall_clock* time;
    const file_calls* files;
};

}  // namespace duvo
