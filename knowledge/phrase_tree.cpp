#include "knowledge/phrase_tree.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "console/text_normalisation.h"
#include "knowledge/conversation.h"
#include "knowledge/record_limits.h"

namespace duvo {

int compare_keys(std::string_view a, std::string_view b) {
    std::size_t common = std::min(a.size(), b.size());
    if (common > 0) {
        // memcmp compares as unsigned char, which is the order keys are kept in.
        if (int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

record_number find_or_add_phrase(knowledge_state& state, std::string_view key,
                                 std::string_view line) {
    // Two records are enough for the whole walk: the one being visited and its parent, as
    // they were read. Swapping them moves no text, so the walk allocates nothing per
    // record.
    phrase_record visiting, parent;
    std::string visited_key;
    record_number number = 1, parent_number = 0;
    int order = 0;  // how the key compares with the parent's key
    walk_guard guard;
    for (;;) {
        guard.visit();
        read_phrase_into(state.files, number, visiting);
        sentence_key_into(visiting.text, visited_key);
        order = compare_keys(key, visited_key);
        if (order == 0) return number;
        record_number child = order > 0 ? visiting.greater : visiting.lesser;
        std::swap(parent, visiting);
        parent_number = number;
        if (child == 0) break;
        number = child;
    }

    // A new key. With the phrase file full the sentence is not stored.
    record_number added = take_next_number(state.counts.phrase_count, 1);
    if (added == 0) return 0;
    (order > 0 ? parent.greater : parent.lesser) = added;
    // The new record is in the file before its parent links to it.
    write_phrase(state.files, added, phrase_record{std::string(line)});
    write_phrase(state.files, parent_number, parent);
    return added;
}

}  // namespace duvo
