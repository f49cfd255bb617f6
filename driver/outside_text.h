#pragma once
// Text that comes from outside the screen (a pipe, a program through the library) as the
// line editor would have taken it typed, and answers going back as the screen shows them.
#include <array>
#include <string>
#include <string_view>

namespace duvo {

// Builds a typed line from UTF-8 bytes given in any pieces: each character becomes the
// key it would be typed as, and is kept only when the line editor accepts that key, up
// to 150. At the first byte that is not valid UTF-8 the rest of the line is passed over.
struct typed_line_builder {
    std::array<bool, 256> accepted{};
    std::string line;            // what has been taken so far
    char32_t partial = 0;        // the character being decoded
    int continuations_left = 0;  // bytes still to come of it
    unsigned char lowest_next = 0x80, highest_next = 0xBF;  // range of its next byte
    bool stopped = false;        // a bad byte came, or the line is full

    explicit typed_line_builder(std::string_view accepted_characters);
    void add(std::string_view bytes);
    // The line so far (a character cut off at the end counts as a bad byte), and a fresh
    // start for the next line.
    std::string finish();
};

// The typed line of one whole text of UTF-8.
std::string typed_line_from_utf8(std::string_view text, std::string_view accepted_characters);

// An answer (screen bytes) as UTF-8, each byte as the glyph the screen shows for it.
std::string answer_in_utf8(std::string_view answer);

// The most bytes answer_in_utf8 can give: 150 characters of at most three bytes each.
inline constexpr std::size_t longest_answer_in_utf8 = 150 * 3;

}  // namespace duvo
