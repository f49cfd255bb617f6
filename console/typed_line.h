#pragma once
// The characters a line may hold, and text from outside (a pipe, a program through the
// library, a transcript) made into the line the line editor would have taken typed.
#include <array>
#include <string>
#include <string_view>

#include "host/utf8.h"

namespace duvo {

// The most characters a typed line (and so a phrase) holds.
inline constexpr int longest_line = 150;

// The 74 characters that can be typed into the conversation.
inline constexpr std::string_view line_characters =
    " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!():;',./?-";

// line_characters as a table of the 256 key codes: true for those that may be typed.
inline constexpr std::array<bool, 256> line_character_table = [] {
    std::array<bool, 256> table{};
    for (char c : line_characters) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// Builds a typed line from UTF-8 bytes given in any pieces: each character becomes the
// key it would be typed as, and is kept only when the line editor accepts that key, up
// to 150. At the first byte that is not valid UTF-8 the rest of the line is passed over.
struct typed_line_builder {
    std::array<bool, 256> accepted = line_character_table;
    std::string line;      // what has been taken so far
    utf8_decoder decoder;  // the character being decoded
    bool stopped = false;  // a bad byte came, or the line is full

    typed_line_builder() = default;
    explicit typed_line_builder(std::string_view accepted_characters);
    void add(std::string_view bytes);
    // The line so far (a character cut off at the end counts as a bad byte), and a fresh
    // start for the next line.
    std::string finish();
};

// The typed line of one whole text of UTF-8.
std::string typed_line_from_utf8(std::string_view text,
                                 std::string_view accepted_characters = line_characters);

// The same into `line`, whose room is used again (for many lines in a row).
void typed_line_into(std::string_view text, std::string& line);

}  // namespace duvo
