#pragma once
// The PC character set (code page 437) as the terminal shows it: every byte of a screen
// cell is drawn as the glyph it had on the PC's screen, box drawing and accents included.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/utf8.h"

namespace duvo {

// The glyph of a screen byte as a Unicode code point. Byte 0 shows as a blank; bytes 1
// to 31 and 127 show as the PC's symbols for them.
char32_t cp437_glyph(std::uint8_t byte);

// The byte 128..255 whose glyph is the typed character, if the PC character set has it.
std::optional<std::uint8_t> cp437_from_typed(char32_t typed);

// The byte whose glyph is `glyph`, for every byte but 0 (whose blank is byte 32's): the
// exact inverse of cp437_glyph, no look-alikes.
std::optional<std::uint8_t> cp437_byte_of_glyph(char32_t glyph);

// A screen row (or any text of screen bytes) as UTF-8 glyphs.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace duvo
