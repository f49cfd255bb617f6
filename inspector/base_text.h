#pragma once
// A knowledge base as text, one JSON object a line, for export and import:
//
//   {"format":"duvo knowledge base","version":1,"phrase_count":3,"context_count":2,...}
//   {"record":"phrase","number":1,"text":"HI THERE!","greater":2,"lesser":0,...}
//   {"record":"context","number":1,"before":1,"follow_total":1,"follow_head":2,"next":0}
//   {"record":"succession","number":1,"phrase":2,"count":1,"next":0}
//
// The first line holds the counters; then every phrase, context and succession record
// in use, in record order, with every field of its layout. A phrase's text is its whole
// text field without the blanks that pad it, leading blanks kept, each byte as the glyph
// the screen shows for it in UTF-8 (byte 0, which the screen shows as a blank, as U+0000).
#include <optional>
#include <string>
#include <string_view>

#include "storage/records.h"

namespace duvo {

inline constexpr std::string_view base_text_format = "duvo knowledge base";
inline constexpr int base_text_version = 1;

// The text field as UTF-8 glyphs.
std::string text_field_as_utf8(const phrase_bytes& record);

// The text field's 150 bytes (padded with blanks) for UTF-8 glyphs, or nothing with `why`
// when a character is not one of the screen's or the text is longer than the field.
std::optional<std::string> text_field_from_utf8(std::string_view utf8, std::string& why);

}  // namespace duvo
