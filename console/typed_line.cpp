#include "console/typed_line.h"

#include <cstdint>

#include "host/terminal_glyphs.h"

namespace duvo {
namespace {

// The key a character is typed as: itself in ASCII, the PC's own code for one outside
// it, 0 for one the PC has no key for.
std::uint8_t key_of(char32_t character) {
    if (character < 0x80) return static_cast<std::uint8_t>(character);
    return cp437_from_typed(character).value_or(0);
}

// Types the character into `line` when the line editor accepts its key; false once the
// line is full.
bool type_character(char32_t character, const std::array<bool, 256>& accepted, std::string& line) {
    const std::uint8_t key = key_of(character);
    if (key == 0 || !accepted[key]) return true;
    line += static_cast<char>(key);
    return line.size() != static_cast<std::size_t>(longest_line);
}

// Takes the bytes into `line` until a bad byte or a full line; false then.
bool take(utf8_decoder& decoder, const std::array<bool, 256>& accepted, std::string_view bytes,
          std::string& line) {
    for (char byte : bytes) {
        switch (decoder.add(static_cast<unsigned char>(byte))) {
            case utf8_decoder::step::more: continue;
            case utf8_decoder::step::bad: return false;
            case utf8_decoder::step::character: break;
        }
        if (!type_character(decoder.character(), accepted, line)) return false;
    }
    return true;
}

}  // namespace

typed_line_builder::typed_line_builder(std::string_view accepted_characters) : accepted{} {
    for (char c : accepted_characters) accepted[static_cast<unsigned char>(c)] = true;
}

void typed_line_builder::add(std::string_view bytes) {
    if (!stopped) stopped = !take(decoder, accepted, bytes, line);
}

std::string typed_line_builder::finish() {
    std::string taken = std::move(line);
    line.clear();
    decoder.reset();
    stopped = false;
    return taken;
}

std::string typed_line_from_utf8(std::string_view text, std::string_view accepted_characters) {
    typed_line_builder builder(accepted_characters);
    builder.add(text);
    return builder.finish();
}

void typed_line_into(std::string_view text, std::string& line) {
    line.clear();
    utf8_decoder decoder;
    take(decoder, line_character_table, text, line);
}

}  // namespace duvo
