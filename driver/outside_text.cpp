#include "driver/outside_text.h"

#include <cstdint>

#include "driver/session.h"
#include "host/terminal_glyphs.h"

namespace duvo {

typed_line_builder::typed_line_builder(std::string_view accepted_characters) {
    for (char c : accepted_characters) accepted[static_cast<unsigned char>(c)] = true;
}

void typed_line_builder::add(std::string_view bytes) {
    for (char byte : bytes) {
        if (stopped) return;
        const auto b = static_cast<unsigned char>(byte);
        if (continuations_left > 0) {
            if (b < lowest_next || b > highest_next) {
                stopped = true;
                return;
            }
            partial = (partial << 6) | (b & 0x3Fu);
            lowest_next = 0x80;
            highest_next = 0xBF;
            if (--continuations_left > 0) continue;
        } else if (b < 0x80) {
            partial = b;
        } else {
            // The lead byte sets how many bytes follow and, against overlong forms,
            // surrogates and code points past U+10FFFF, the range of the next one.
            if (b >= 0xC2 && b <= 0xDF) {
                continuations_left = 1;
                partial = b & 0x1Fu;
            } else if (b >= 0xE0 && b <= 0xEF) {
                continuations_left = 2;
                partial = b & 0x0Fu;
                if (b == 0xE0) lowest_next = 0xA0;
                if (b == 0xED) highest_next = 0x9F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                continuations_left = 3;
                partial = b & 0x07u;
                if (b == 0xF0) lowest_next = 0x90;
                if (b == 0xF4) highest_next = 0x8F;
            } else {
                stopped = true;
                return;
            }
            continue;
        }
        // A whole character: the key it is typed as (the PC's own code for a character
        // outside ASCII), kept when the editor accepts it.
        std::uint8_t key = 0;
        if (partial < 0x80) {
            key = static_cast<std::uint8_t>(partial);
        } else if (auto pc = cp437_from_typed(partial)) {
            key = *pc;
        }
        if (key != 0 && accepted[key]) {
            line += static_cast<char>(key);
            if (line.size() == static_cast<std::size_t>(longest_line)) stopped = true;
        }
    }
}

std::string typed_line_builder::finish() {
    std::string taken = std::move(line);
    line.clear();
    partial = 0;
    continuations_left = 0;
    lowest_next = 0x80;
    highest_next = 0xBF;
    stopped = false;
    return taken;
}

std::string typed_line_from_utf8(std::string_view text, std::string_view accepted_characters) {
    typed_line_builder builder(accepted_characters);
    builder.add(text);
    return builder.finish();
}

std::string answer_in_utf8(std::string_view answer) { return cp437_to_utf8(answer); }

}  // namespace duvo
