/*
 * Runs an editable input field on the text screen, wrapping over rows where it must. The edit loop
 * keeps the typed text in a string and a 1-based edit position beside it; each pass turns that
 * position into a screen cell, waits in read_key, which also shows the screen, and applies the
 * key. Changes go to both the string and the screen image, so the two must stay in step.
 */
#include "console/line_editor.h"

#include <algorithm>

namespace duvo {

namespace {

bool holds(std::string_view keys, key_code key) {
    return keys.find(static_cast<char>(key)) != std::string_view::npos;
}

struct screen_position {
    int row;
    int column;
};

// Where edit position p stands: the start column plus p - 1 on the start row, brought
// into 1..80 by moving whole rows.
screen_position position_of(int start_column, int start_row, int p) {
    // With start column 71, row 5 and p = 11, column 81 becomes column 1 of row 6.
    int row = start_row;
    int column = start_column + p - 1;
    while (column > screen_columns) {
        column -= screen_columns;
        ++row;
    }
    while (column < 1) {
        column += screen_columns;
        --row;
    }
    return {row, column};
}

}  // namespace

std::string accepted_characters() { return std::string(line_characters); }

void write_wrapped(text_screen& screen, int start_column, int start_row, std::string_view text) {
    move_cursor(screen, start_row, start_column);
    // Start column 71 leaves 10 cells, columns 71 to 80.
    std::size_t room = static_cast<std::size_t>(screen_columns + 1 - start_column);
    if (text.size() <= room) {
        write_text(screen, text);
        return;
    }
    // Every piece fills exactly the rest of its row, so write_text never fits a line itself.
    write_text(screen, text.substr(0, room));
    text.remove_prefix(room);
    for (int row = start_row + 1;; ++row) {
        move_cursor(screen, row, 1);
        if (text.size() <= screen_columns) {
            write_text(screen, text);
            return;
        }
        write_text(screen, text.substr(0, screen_columns));
        text.remove_prefix(screen_columns);
    }
}

std::string edit_line(console& con, int start_column, int start_row, int max_length,
                      std::string_view end_keys, std::string_view accepted) {
    text_screen& screen = con.screen;
    // A negative length would become a huge unsigned limit, so it counts as 0.
    const std::size_t limit = static_cast<std::size_t>(std::max(max_length, 0));

    write_wrapped(screen, start_column, start_row, std::string(limit, ' '));
    move_cursor(screen, start_row, start_column);
    set_cursor_visible(screen, true);
    set_cursor_shape(screen, 7, 7);

    std::string line;
    // Stays within 1..line.size() + 1, which keeps the string indexes below valid; the top value
    // means appending.
    std::size_t p = 1;  // the edit position, 1-based
    bool insert_mode = false;

    for (;;) {
        screen_position at = position_of(start_column, start_row, static_cast<int>(p));
        move_cursor(screen, at.row, at.column);
        set_cursor_visible(screen, true);
        if (insert_mode)
            set_cursor_shape(screen, 6, 7);
        else
            set_cursor_shape(screen, 7, 7);

        key_code key = read_key(con);
        // Tested before the accepted characters, so an end key never enters the line.
        if (holds(end_keys, key)) break;

        const char typed = static_cast<char>(key);
        // Overwriting is bounded by the position, inserting by the length: a full line can still
        // be overtyped but takes no insertion.
        if (!insert_mode && holds(accepted, key) && p <= limit) {
            write_text(screen, std::string_view(&typed, 1));
            if (p == line.size() + 1)
                line += typed;
            else
                line[p - 1] = typed;
            ++p;
        } else if (insert_mode && holds(accepted, key) && line.size() < limit) {
            line.insert(p - 1, 1, typed);
            ++p;
            write_wrapped(screen, start_column, start_row, line);
        } else if (key == KEY_LEFT && p > 1) {
            --p;
        } else if (key == KEY_RIGHT && p <= line.size()) {
            ++p;
        } else if (key == KEY_BACKSPACE && p > 1) {
            // In "abcd" with p = 4 this removes "c"; "d" and a blank are then drawn from position
            // 3, the blank wiping the old last cell.
            line.erase(p - 2, 1);
            --p;
            screen_position from = position_of(start_column, start_row, static_cast<int>(p));
            write_wrapped(screen, from.column, from.row, line.substr(p - 1) + ' ');
        } else if (key == KEY_INSERT) {
            insert_mode = !insert_mode;
        } else if (key == KEY_DELETE && p <= limit && !line.empty()) {
            if (p <= line.size()) line.erase(p - 1, 1);
            std::string rest = p <= line.size() ? line.substr(p - 1) : std::string();
            // The cursor still stands at p from the top of the loop, so the tail is redrawn from
            // there.
            write_wrapped(screen, cursor_column(screen), cursor_row(screen), rest + ' ');
        } else if (key == KEY_END) {
            p = line.size() + 1;
        } else if (key == KEY_HOME) {
            p = 1;
        }
    }

    move_cursor(screen, 1, 1);
    set_cursor_visible(screen, false);
    return line;
}

}  // namespace duvo
