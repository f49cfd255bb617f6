/*
 * Turns UTF-8 bytes into code points and code points back into bytes. The decoder is a state
 * machine fed one byte per call; between calls it keeps the bits gathered so far, the number of
 * bytes still due and the range the next one must fall in. The two functions that read from a text
 * run a fresh decoder at the given place, so nothing carries over from one call to the next.
 */
#include "host/utf8.h"

namespace duvo {

utf8_decoder::step utf8_decoder::add(unsigned char b) {
    if (left_ > 0) {
        if (b < lowest_next_ || b > highest_next_) {
            reset();
            return step::bad;
        }
        // A continuation byte adds its low six bits: E2 82 AC gives 2, then 82 hex, then U+20AC.
        partial_ = (partial_ << 6) | (b & 0x3Fu);
        // A range narrowed by the lead byte holds for the second byte only; later ones may be
        // anything from 80 to BF.
        lowest_next_ = 0x80;
        highest_next_ = 0xBF;
        return --left_ > 0 ? step::more : step::character;
    }
    if (b < 0x80) {
        partial_ = b;
        return step::character;
    }
    // The lead byte sets how many bytes follow and, against overlong forms, surrogates and
    // code points past U+10FFFF, the range of the next one.
    if (b >= 0xC2 && b <= 0xDF) {
        left_ = 1;
        partial_ = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        left_ = 2;
        partial_ = b & 0x0Fu;
        if (b == 0xE0) lowest_next_ = 0xA0;
        if (b == 0xED) highest_next_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        left_ = 3;
        partial_ = b & 0x07u;
        if (b == 0xF0) lowest_next_ = 0x90;
        if (b == 0xF4) highest_next_ = 0x8F;
    } else {
        // No reset is needed: left_ is 0 here and the range is still the full one.
        return step::bad;
    }
    return step::more;
}

void utf8_decoder::reset() {
    partial_ = 0;
    left_ = 0;
    lowest_next_ = 0x80;
    highest_next_ = 0xBF;
}

std::size_t utf8_character_length(std::string_view text, std::size_t at) {
    utf8_decoder decoder;
    // Four bytes are enough, as by the fourth the decoder has answered character or bad.
    for (std::size_t k = at; k < text.size() && k < at + 4; ++k) {
        switch (decoder.add(static_cast<unsigned char>(text[k]))) {
            case utf8_decoder::step::character: return k + 1 - at;
            case utf8_decoder::step::bad: return 0;
            case utf8_decoder::step::more: break;
        }
    }
    return 0;
}

std::optional<char32_t> next_utf8_character(std::string_view text, std::size_t& at) {
    utf8_decoder decoder;
    for (std::size_t k = at; k < text.size() && k < at + 4; ++k) {
        switch (decoder.add(static_cast<unsigned char>(text[k]))) {
            case utf8_decoder::step::character: at = k + 1; return decoder.character();
            case utf8_decoder::step::bad: return std::nullopt;
            case utf8_decoder::step::more: break;
        }
    }
    return std::nullopt;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 becomes C3 A9: the top bits 3 go into the lead byte, the low six bits 29 hex into
        // the next.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace duvo
