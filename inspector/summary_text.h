#pragma once
// What a duvokb command tells the user when it is done: plain sentences, wrapped between
// words so that no line is wider than the terminal's 80 columns.
#include <cstddef>
#include <string>
#include <string_view>

namespace duvo {

inline constexpr std::size_t summary_width = 80;

// The text as lines of at most `width` characters (a UTF-8 character counts as one),
// broken at blanks; each line ends with a line feed. A word longer than a line is cut.
// A line feed in the text ends a line there.
std::string wrapped_summary(std::string_view text, std::size_t width = summary_width);

}  // namespace duvo
