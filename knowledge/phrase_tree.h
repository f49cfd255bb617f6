#pragma once
// The phrase tree: a search tree threaded through the greater and lesser links of the
// phrase records, rooted at record 1 and ordered by sentence key. find_or_add_phrase
// (knowledge/conversation.h) walks it.
#include <string_view>

namespace duvo {

// The order of sentence keys: byte by byte as unsigned values, a key that is a prefix of
// another sorting first. Negative, zero or positive as a sorts before, equal to or after b.
int compare_keys(std::string_view a, std::string_view b);

}  // namespace duvo
