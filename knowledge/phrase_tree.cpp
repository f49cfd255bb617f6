#include "knowledge/phrase_tree.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "console/text_normalisation.h"
#include "storage/record_limits.h"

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

int compare_key_with_text(std::string_view key, std::string_view text) {
    key_characters of_text = start_key_characters(text);
    for (char k : key) {
        int t = next_key_character(of_text);
        if (t < 0) return 1;  // the text's key is a prefix of the key: it sorts first
        if (int c = static_cast<unsigned char>(k) - t; c != 0) return c;
    }
    return next_key_character(of_text) < 0 ? 0 : -1;
}

file_store::tree_place file_store::find_phrase(std::string_view key) {
    // Two records are enough for the whole walk: the one being visited and its parent, as
    // they were read, and only the parent is ever decoded whole. Each visited key is
    // worked out only as far as its first difference from the key looked for, which in a
    // deep tree is a few characters.
    phrase_bytes records[2];
    int visiting = 0;  // records[visiting] is being visited, records[1 - visiting] its parent
    tree_place place;
    record_number number = 1;
    walk_guard guard;
    for (;;) {
        guard.visit();
        read_phrase_bytes(state.files, number, records[visiting]);
        // The key of the text as read back, trimmed, is the key of the whole field.
        place.order = compare_key_with_text(key, phrase_text_field(records[visiting]));
        if (place.order == 0) {
            place.found = number;
            return place;
        }
        const phrase_links links = decode_phrase_links(records[visiting]);
        const record_number child = place.order > 0 ? links.greater : links.lesser;
        visiting = 1 - visiting;
        place.parent_number = number;
        if (child == 0) break;
        number = child;
    }
    decode_phrase(records[1 - visiting], place.parent);
    return place;
}

record_number find_or_add_phrase(knowledge_state& state, std::string_view key,
                                 std::string_view line) {
    file_store files{state};
    return find_or_add_phrase(files, key, line);
}

}  // namespace duvo
