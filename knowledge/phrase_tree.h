#pragma once
// The phrase tree: a search tree threaded through the greater and lesser links of the
// phrase records, rooted at record 1 and ordered by sentence key.
#include <string_view>

#include "knowledge/knowledge_state.h"

namespace duvo {

// The order of sentence keys: byte by byte as unsigned values, a key that is a prefix of
// another sorting first. Negative, zero or positive as a sorts before, equal to or after b.
int compare_keys(std::string_view a, std::string_view b);

// compare_keys(key, sentence_key(text)), computing the text's key only up to the first
// difference.
int compare_key_with_text(std::string_view key, std::string_view text);

// The number of the phrase whose key equals `key`, appending a record for `line` when
// there is none. 0 when the key is new and the phrase file already holds 32767 phrases:
// the sentence is then not stored and nothing is written.
record_number find_or_add_phrase(knowledge_state& state, std::string_view key,
                                 std::string_view line);

}  // namespace duvo
