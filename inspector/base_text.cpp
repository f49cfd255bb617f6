#include "inspector/base_text.h"

#include <cstdio>

#include "host/terminal_glyphs.h"

namespace duvo {
namespace {

// The next code point of valid UTF-8 (the JSON reader has checked it), or -1 at the end.
long next_code_point(std::string_view text, std::size_t& at) {
    if (at >= text.size()) return -1;
    const auto lead = static_cast<unsigned char>(text[at++]);
    int more = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    long code = more == 0 ? lead : lead & (0x3F >> more);
    for (; more > 0 && at < text.size(); --more)
        code = (code << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
    return code;
}

}  // namespace

std::string text_field_as_utf8(const phrase_bytes& record) {
    std::size_t end = phrase_text_length;
    while (end > 0 && record[end - 1] == ' ') --end;
    std::string text;
    for (std::size_t i = 0; i < end; ++i) {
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
    std::size_t at = 0;
    for (long code; (code = next_code_point(utf8, at)) >= 0;) {
        std::optional<std::uint8_t> byte =
            code == 0 ? std::optional<std::uint8_t>(0) : cp437_byte_of_glyph(static_cast<char32_t>(code));
        if (!byte) {
            char name[32];
            std::snprintf(name, sizeof name, "U+%04lX", code);
            why = std::string("the text holds ") + name + ", which is not in the screen's character set";
            return std::nullopt;
        }
        field += static_cast<char>(*byte);
    }
    if (field.size() > phrase_text_length) {
        why = "the text is " + std::to_string(field.size()) + " characters long, more than the 150 of a phrase";
        return std::nullopt;
    }
    field.resize(phrase_text_length, ' ');
    return field;
}

}  // namespace duvo
