/*
 * Turns an answer's CP437 screen bytes into UTF-8 for callers outside.
 */
#include "driver/outside_text.h"

#include "host/terminal_glyphs.h"

namespace duvo {

std::string answer_in_utf8(std::string_view answer) { return cp437_to_utf8(answer); }

}  // namespace duvo
