#pragma once
// The text screen: 80x25 cells, a cursor, and the scrolling window of rows 1 to 24.
// Row 25 never scrolls and is reached only with move_cursor.
#include <string_view>

#include "host/host.h"

namespace duvo {

struct text_screen {
    screen_image image;
    display* shown_on = nullptr;  // may be null: a screen with no display behind it
};

void clear_screen(text_screen& screen);
// Failure 5 when the row is outside 1..25 or the column outside 1..80; the cursor stays.
void move_cursor(text_screen& screen, int row, int column);
void set_cursor_visible(text_screen& screen, bool shown);
void set_cursor_shape(text_screen& screen, int first_scan_line, int last_scan_line);
int cursor_row(const text_screen& screen);
int cursor_column(const text_screen& screen);
// Writes at the cursor with line fitting: a text that does not fit in the rest of the row
// starts on the next one; after column 80 a line end follows at once.
void write_text(text_screen& screen, std::string_view text);
void line_end(text_screen& screen);
// Blanks up to column ((n - 1) mod 80) + 1, ending the line first when already past it.
void tab_to(text_screen& screen, int n);
// Brings the display up to date.
void show_screen(text_screen& screen);

}  // namespace duvo
