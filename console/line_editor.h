#pragma once
// The line editor through which the user types, and the positioned output it draws with.
#include <string>
#include <string_view>

#include "console/key_reader.h"
#include "console/typed_line.h"

namespace duvo {

// The characters that can be typed into the conversation (line_characters).
std::string accepted_characters();

// Writes the text laid out continuously from (start_row, start_column): the rest of the
// start row, then whole rows from column 1. The cursor is left after the last character.
void write_wrapped(text_screen& screen, int start_column, int start_row, std::string_view text);

// Edits a line of at most max_length characters in the field at (start_row, start_column)
// until a key of end_keys is pressed; only characters of `accepted` can be typed. Starts
// in overwrite mode every time. On return the cursor is hidden at row 1, column 1.
std::string edit_line(console& con, int start_column, int start_row, int max_length,
                      std::string_view end_keys, std::string_view accepted);

}  // namespace duvo
