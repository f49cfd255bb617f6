#include "console/text_screen.h"

#include <algorithm>
#include <cstring>

#include "host/failure.h"

namespace duvo {

namespace {

constexpr int window_last_row = 24;  // rows 1..24 scroll; row 25 stays

// Rows 2..24 move up to rows 1..23; row 24 becomes blank; row 25 is untouched.
void scroll_window(screen_image& image) {
    std::uint8_t* cells = image.cells.data();
    std::memmove(cells, cells + screen_columns,
                 static_cast<std::size_t>((window_last_row - 1) * screen_columns));
    std::fill_n(cells + (window_last_row - 1) * screen_columns, screen_columns,
                static_cast<std::uint8_t>(' '));
}

}  // namespace

void clear_screen(text_screen& screen) {
    screen.image.cells.fill(' ');
    screen.image.cursor_row = 1;
    screen.image.cursor_column = 1;
}

void move_cursor(text_screen& screen, int row, int column) {
    if (row < 1 || row > screen_rows || column < 1 || column > screen_columns)
        fail(failure_out_of_range);
    screen.image.cursor_row = row;
    screen.image.cursor_column = column;
}

void set_cursor_visible(text_screen& screen, bool shown) { screen.image.cursor_visible = shown; }

void set_cursor_shape(text_screen& screen, int first_scan_line, int last_scan_line) {
    screen.image.cursor_first_scan_line = first_scan_line;
    screen.image.cursor_last_scan_line = last_scan_line;
}

int cursor_row(const text_screen& screen) { return screen.image.cursor_row; }

int cursor_column(const text_screen& screen) { return screen.image.cursor_column; }

void line_end(text_screen& screen) {
    screen_image& image = screen.image;
    if (image.cursor_row < window_last_row) {
        ++image.cursor_row;
    } else {
        // On row 24 the window moves up; from row 25 the cursor comes back into the window
        // and the window moves up all the same.
        scroll_window(image);
        image.cursor_row = window_last_row;
    }
    image.cursor_column = 1;
}

void write_text(text_screen& screen, std::string_view text) {
    screen_image& image = screen.image;
    if (image.cursor_column - 1 + static_cast<long>(text.size()) > screen_columns) line_end(screen);
    for (char c : text) {
        image.cell(image.cursor_row, image.cursor_column) = static_cast<std::uint8_t>(c);
        if (image.cursor_column == screen_columns)
            line_end(screen);
        else
            ++image.cursor_column;
    }
}

void tab_to(text_screen& screen, int n) {
    int target = ((n - 1) % screen_columns + screen_columns) % screen_columns + 1;
    if (screen.image.cursor_column > target) line_end(screen);
    // The target is at most column 80 and nothing is written on it, so no blank here
    // reaches column 80 and no automatic line end can happen.
    while (screen.image.cursor_column < target) {
        screen.image.cell(screen.image.cursor_row, screen.image.cursor_column) = ' ';
        ++screen.image.cursor_column;
    }
}

void show_screen(text_screen& screen) {
    if (screen.shown_on) screen.shown_on->show(screen.shown_on->context, screen.image);
}

}  // namespace duvo
