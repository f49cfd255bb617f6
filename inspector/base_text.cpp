/*
 * Converts the fixed-length text field of a phrase record to UTF-8 and back, one field byte to one
 * character. Reading drops the blanks that pad the field and writing puts them back, so blanks at
 * the end of a text are not kept apart from padding.
 */
#include "inspector/base_text.h"

#include <cstdio>

#include "host/terminal_glyphs.h"
#include "host/utf8.h"

namespace duvo {
std::string text_field_as_utf8(const phrase_bytes& record) {
    std::size_t end = phrase_text_length;
    while (end > 0 && record[end - 1] == ' ') --end;
    std::string text;
    for (std::size_t i = 0; i < end; ++i) {
        // Byte 0 bypasses the glyph table and becomes U+0000; the other direction makes the same
        // exception.
        if (record[i] == 0) {
            text += '\0';
        } else {
            append_utf8(text, cp437_glyph(record[i]));
        }
    }
    return text;
}

std::optional<std::string> text_field_from_utf8(std::string_view utf8, std::string& why) {
    std::string field;
    for (std::size_t at = 0; at < utf8.size();) {
        const std::optional<char32_t> code = next_utf8_character(utf8, at);
        if (!code) {
            // A failed read leaves `at` on the start of the bad character; adding 1 makes the
            // reported place count from 1.
            why = "the text is not valid UTF-8 at its byte " + std::to_string(at + 1);
            return std::nullopt;
        }
        std::optional<std::uint8_t> byte =
            *code == 0 ? std::optional<std::uint8_t>(0) : cp437_byte_of_glyph(*code);
        if (!byte) {
            char name[32];
            std::snprintf(name, sizeof name, "U+%04lX", static_cast<unsigned long>(*code));
            why = std::string("the text holds ") + name +
                  ", which is not in the screen's character set";
            return std::nullopt;
        }
        field += static_cast<char>(*byte);
    }
    // The field holds one byte per character by now, so the limit counts characters, not UTF-8
    // bytes.
    if (field.size() > phrase_text_length) {
        why = "the text is " + std::to_string(field.size()) + " characters long, more than the " +
              std::to_string(phrase_text_length) + " of a phrase";
        return std::nullopt;
    }
    field.resize(phrase_text_length, ' ');
    return field;
}

}  // namespace duvo
