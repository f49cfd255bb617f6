#pragma once
// The phrase tree: a search tree threaded through the greater and lesser links of the
// phrase records, rooted at record 1 and ordered by sentence key.
#include <string_view>

#include "knowledge/knowledge_state.h"
#include "knowledge/record_store.h"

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
//
// When the key is new, phrase_count grows by one, the new record is written (text the
// line, all links 0) and then its parent is rewritten as it was read, with only the link
// on the key's side changed.
template <record_store Store>
record_number find_or_add_phrase(Store& store, std::string_view key, std::string_view line) {
    typename Store::tree_place place = store.find_phrase(key);
    if (place.found != 0) return place.found;
    // A new key. With the phrase file full the sentence is not stored.
    const record_number added = take_next_number(store.counts().phrase_count, 1);
    if (added == 0) {
        store.no_room();
        return 0;
    }
    (place.order > 0 ? place.parent.greater : place.parent.lesser) = added;
    new_record_then_link([&] { store.write_new_phrase(place, added, key, line); },
                         [&] { store.write_phrase(place.parent_number, place.parent); });
    return added;
}

// The same through the record files of an open base.
record_number find_or_add_phrase(knowledge_state& state, std::string_view key,
                                 std::string_view line);

}  // namespace duvo
