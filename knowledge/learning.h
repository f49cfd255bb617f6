#pragma once
// Learning what follows what: the follow lists of phrases and of pairs, the context lists,
// and the learning step of a typed sentence and of "LINK".
#include <string_view>

#include "knowledge/knowledge_state.h"

namespace duvo {

// A step that would raise a count or total past 32767, or needs a new record when its file
// already holds 32767, writes nothing.
void learn_follow(knowledge_state& state, record_number a, record_number b);
void learn_context(knowledge_state& state, record_number a, record_number b);
void learn_follow_in_context(knowledge_state& state, record_number a, record_number b,
                             record_number c);
// True when a sentence with this key is not stored even with learning on.
bool key_names_the_program_or_is_empty(std::string_view key);
void learn_sentence(knowledge_state& state, std::string_view key, std::string_view line);
void confirm_answer(knowledge_state& state);

}  // namespace duvo
