#pragma once
// A base in memory to learn on: the record store of knowledge/record_store.h that teach
// learns a transcript on. The learning is the one of knowledge/learning.h, the same
// records, numbered the same way, with the same limits, as through the record files; only
// every look-up is answered by an index instead of a walk, and every record written is
// marked, so that a batch of learned lines goes to the files in a few large writes
// (base_change_since_last).
//
// The base must be sound (check_base_image finds nothing): the indexes take each list to
// name each phrase once, as a sound base does.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/conversation_history.h"
#include "storage/base_image.h"
#include "storage/base_replacement.h"
#include "storage/record_vector.h"

namespace duvo {

// Record numbers by a 32-bit key, open addressing in one flat table, key and record in
// one slot so that a look-up touches one place: a base holds at most 32767 records of a
// kind, so the table never fills past a half and never grows.
struct record_index {
    static constexpr std::size_t slots = std::size_t{1} << 16;
    static constexpr std::uint64_t empty = ~std::uint64_t{0};
    // Key in the high 32 bits, record in the low 16.
    std::vector<std::uint64_t> entries = std::vector<std::uint64_t>(slots, empty);

    static std::size_t slot_of(std::uint32_t key) {
        return static_cast<std::size_t>((key * 2654435761u) >> 16) & (slots - 1);
    }
    // The record of `key`, or 0.
    std::int16_t find(std::uint32_t key) const {
        for (std::size_t at = slot_of(key);; at = (at + 1) & (slots - 1)) {
            const std::uint64_t entry = entries[at];
            if (entry == empty) return 0;
            if (entry >> 32 == key) return static_cast<std::int16_t>(entry & 0xFFFF);
        }
    }
    // Keeps the first record added for a key, as a list walk finds the first.
    void add(std::uint32_t key, std::int16_t record) {
        for (std::size_t at = slot_of(key);; at = (at + 1) & (slots - 1)) {
            const std::uint64_t entry = entries[at];
            if (entry == empty) {
                entries[at] = std::uint64_t{key} << 32 | static_cast<std::uint16_t>(record);
                return;
            }
            if (entry >> 32 == key) return;
        }
    }
};

struct image_learner {
    base_image image;
    conversation_history history;
    bool learning = true;
    // Learning steps that stored nothing, counted as the learning through the files counts
    // them (knowledge_state): for want of room (a new record for a full file), or because
    // the count or total to raise was already at 32767.
    std::uint32_t steps_without_room = 0;
    std::uint32_t steps_at_count_limit = 0;

    // The sentence key of every phrase, one after the other in phrase order (phrase n's from
    // key_end[n - 1] to key_end[n]; element 0 is 0, where phrase 1's key begins), and the
    // phrase of each key by its hash (open
    // addressing over 65536 slots for at most 32767 phrases): in a sound base the tree walk
    // finds exactly the phrase of its key, so only a new key needs the walk (to find its
    // parent).
    std::string key_bytes;
    record_vector<std::uint32_t> key_end;
    struct key_entry {
        std::uint16_t hash = 0;   // the high half of the key's hash
        std::int16_t phrase = 0;  // 0: a free slot
        std::uint32_t place = 0;  // where the key is in key_bytes: start << 8 | length
    };
    std::vector<key_entry> phrase_of_key = std::vector<key_entry>(std::size_t{1} << 16);
    // The tree as the walk needs it, element n for phrase n, in a few bytes: the key's first
    // eight characters as a number that orders as they do, and the two links.
    struct tree_node {
        std::uint64_t prefix = 0;
        std::int16_t greater = 0, lesser = 0;
    };
    record_vector<tree_node> tree;
    // The succession record naming a phrase in a follow list, by (owner, phrase): an owner
    // is a phrase n, or 32768 + n for context n. The last record of each list by owner.
    record_index follower;
    std::vector<std::int16_t> follow_tail;
    // The context record of a pair, by (phrase, before); the last record of each phrase's
    // context list.
    record_index context_of;
    record_vector<std::int16_t> context_tail;
    // The last two pairs found or added in context_of, the last first (key 0: none).
    struct recent_pair {
        std::uint32_t key = 0;
        std::int16_t record = 0;
    };
    recent_pair recent_pairs[2];
    // Records written since the last batch, by file: a flag for each record number, and
    // the lowest and highest numbers flagged (lowest above highest: none). The counters as
    // the files hold them, at the end of the last batch: records beyond them are new.
    struct changed_records {
        record_vector<std::uint8_t> flags = record_vector<std::uint8_t>(largest_record_number, 0);
        int lowest = largest_record_number + 1, highest = 0;
    };
    changed_records changed[3];
    counters written;
};

image_learner start_learning(base_image image);

// learn_sentence on the image, the history and the learning switch the learner's.
void learn_sentence(image_learner& learner, std::string_view key, std::string_view line);

// The records written since the last call, as a change for make_base_change (those
// beyond the counters of the last call as its appended pieces, views of the image valid
// until the next learning step); marks them as written.
base_change base_change_since_last(image_learner& learner);

}  // namespace duvo
