#pragma once
// A knowledge base as text, one JSON object a line, for export and import: the format's
// name and version, and a phrase's text field as UTF-8. The lines are laid out beside
// their writer, in inspector/export.cpp.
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
