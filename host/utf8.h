#pragma once
// UTF-8, the one way text from outside comes in and goes out: a strict decoder (well-formed
// sequences only: no overlong forms, no surrogates, nothing past U+10FFFF) and its encoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duvo {

// Decodes bytes given one at a time, in pieces of any size.
class utf8_decoder {
public:
    enum class step {
        more,       // part of a character; more bytes must come
        character,  // a whole character is done: character() holds it
        bad,        // the byte cannot stand here; the decoder starts afresh after it
    };
    step add(unsigned char byte);
    char32_t character() const { return partial_; }
    // A character has begun and is not done yet.
    bool inside_character() const { return left_ > 0; }
    void reset();

private:
    char32_t partial_ = 0;
    int left_ = 0;  // continuation bytes still to come
    unsigned char lowest_next_ = 0x80, highest_next_ = 0xBF;
};

// The bytes of the well-formed character that starts at `at` (1 to 4), or 0 when the
// bytes there start none (a bad byte, or a character cut off by the end of the text).
std::size_t utf8_character_length(std::string_view text, std::size_t at);

// The character that starts at `at`, and `at` moved past it; nothing (and `at` unchanged)
// when the bytes there are not a well-formed character or the text has ended.
std::optional<char32_t> next_utf8_character(std::string_view text, std::size_t& at);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace duvo
