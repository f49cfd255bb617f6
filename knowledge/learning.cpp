// Learning what follows what through the record files of an open base: the one algorithm
// of knowledge/learning.h over the file store.
#include "knowledge/learning.h"

#include <string_view>

namespace duvo {

static_assert(record_store<file_store>);

void learn_follow(knowledge_state& state, record_number a, record_number b) {
    file_store files{state};
    learn_follow(files, a, b);
}

void learn_context(knowledge_state& state, record_number a, record_number b) {
    file_store files{state};
    learn_context(files, a, b);
}

void learn_follow_in_context(knowledge_state& state, record_number a, record_number b,
                             record_number c) {
    file_store files{state};
    learn_follow_in_context(files, a, b, c);
}

bool key_names_the_program_or_is_empty(std::string_view key) {
    if (key.empty()) return true;
    // "DUVO " at the start, " DUVO" at the end or " DUVO " anywhere: looked for from each
    // D, which keys hold far fewer of than blanks.
    for (std::size_t at = key.find('D'); at != std::string_view::npos; at = key.find('D', at + 1)) {
        if (key.substr(at, 4) != "DUVO") continue;
        const bool blank_before = at > 0 && key[at - 1] == ' ';
        const bool blank_after = at + 4 < key.size() && key[at + 4] == ' ';
        if (blank_after && (at == 0 || blank_before)) return true;
        if (blank_before && at + 4 == key.size()) return true;
    }
    return false;
}

void learn_sentence(knowledge_state& state, std::string_view key, std::string_view line) {
    file_store files{state};
    learn_sentence(files, state.history, state.learning, key, line);
}

void confirm_answer(knowledge_state& state) {
    file_store files{state};
    confirm_answer(files, state.history);
}

}  // namespace duvo
