#pragma once
// Text that comes from outside the screen (a pipe, a program through the library) as the
// line editor would have taken it typed, and answers going back as the screen shows them.
#include <cstddef>
#include <string>
#include <string_view>

#include "console/typed_line.h"

namespace duvo {

// An answer (screen bytes) as UTF-8, each byte as the glyph the screen shows for it.
std::string answer_in_utf8(std::string_view answer);

// The most bytes answer_in_utf8 can give: a whole line of characters of at most three
// bytes each (every glyph of the screen lies below U+10000).
inline constexpr std::size_t longest_answer_in_utf8 = static_cast<std::size_t>(longest_line) * 3;

}  // namespace duvo
