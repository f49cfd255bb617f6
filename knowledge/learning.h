#pragma once
// Learning what follows what: the follow lists of phrases and of pairs, the context lists,
// and the learning step of a typed sentence and of "LINK". One algorithm over a record
// store (knowledge/record_store.h): duvo's turns learn through the record files, teach
// and the batch commands on a base in memory, with the same records, numbers, order of
// writes and limits.
//
// A step that would raise a count or total past 32767, or needs a new record when its file
// already holds 32767, writes nothing; the store counts it (no_room, at_count_limit).
#include <string_view>

#include "knowledge/knowledge_state.h"
#include "knowledge/phrase_tree.h"
#include "knowledge/record_store.h"

namespace duvo {

// Records that `phrase` followed the owner of a follow list, whose total and head are
// given; `write_owner` writes the owner with the values these references hold.
//
// A total or count is never raised past 32767, and no entry is added when the succession
// file is full; in both cases the step writes nothing at all, so the owner's total stays
// the sum of its list.
template <record_store Store, typename WriteOwner>
void learn_in_follow_list(Store& store, follow_owner owner, std::int16_t& total, std::int16_t& head,
                          record_number phrase, WriteOwner write_owner) {
    if (total >= largest_record_number) {
        store.at_count_limit();
        return;
    }
    if (head == 0) {
        const record_number added = take_next_number(store.counts().succession_count, 0);
        if (added == 0) {
            store.no_room();
            return;
        }
        ++total;
        head = added;
        const auto write_entry = [&] { store.write_new_succession(owner, added, {phrase, 1, 0}); };
        new_record_then_link(write_entry, write_owner);
        return;
    }
    const list_place<succession_record> found = store.find_follower(owner, head, phrase);
    if (found.number != 0) {
        if (found.record.count >= largest_record_number) {
            store.at_count_limit();
            return;
        }
        succession_record raised = found.record;
        ++raised.count;
        ++total;
        count_then_total([&] { store.write_succession(found.number, raised); }, write_owner);
        return;
    }
    // A new entry needs a number; with the succession file full it is not stored.
    const record_number added = take_next_number(store.counts().succession_count, 0);
    if (added == 0) {
        store.no_room();
        return;
    }
    succession_record last = found.record;
    last.next = added;
    ++total;
    const auto write_entry = [&] { store.write_new_succession(owner, added, {phrase, 1, 0}); };
    const auto write_last = [&] { store.write_succession(found.last, last); };
    count_then_total([&] { new_record_then_link(write_entry, write_last); }, write_owner);
}

// Record that phrase b followed phrase a (follow list of a).
template <record_store Store>
void learn_follow(Store& store, record_number a, record_number b) {
    typename Store::phrase owner = store.read_phrase(a);
    learn_in_follow_list(store, {data_file::phrase, a}, owner.follow_total, owner.follow_head, b,
                         [&] { store.write_phrase(a, owner); });
}

// Make sure phrase a is in the context list of phrase b; nothing is written when it is.
template <record_store Store>
void learn_context(Store& store, record_number a, record_number b) {
    typename Store::phrase owner = store.read_phrase(b);
    record_number last_number = 0;
    context_record last;
    if (owner.context_head != 0) {
        const list_place<context_record> found = store.find_context(b, owner.context_head, a);
        if (found.number != 0) return;
        last_number = found.last;
        last = found.record;
    }
    const record_number added = take_next_number(store.counts().context_count, 0);
    if (added == 0) {
        store.no_room();
        return;
    }
    // The new record, then the one that links to it: the owner of an empty list or the old
    // last record of the list.
    const auto write_context = [&] { store.write_new_context(b, added, {a, 0, 0, 0}); };
    const auto write_link = [&] {
        if (last_number == 0) {
            owner.context_head = added;
            store.write_phrase(b, owner);
        } else {
            last.next = added;
            store.write_context(last_number, last);
        }
    };
    new_record_then_link(write_context, write_link);
}

// Record that phrase c followed the pair (a, then b), in the follow list of b's context
// record for a. Does nothing when that context record does not exist.
template <record_store Store>
void learn_follow_in_context(Store& store, record_number a, record_number b, record_number c) {
    const typename Store::phrase owner = store.read_phrase(b);
    if (owner.context_head == 0) return;
    const list_place<context_record> found = store.find_context(b, owner.context_head, a);
    if (found.number == 0) return;
    context_record pair = found.record;
    learn_in_follow_list(store, {data_file::context, found.number}, pair.follow_total,
                         pair.follow_head, c, [&] { store.write_context(found.number, pair); });
}

// The three facts of one link: `c` followed `b`; `b` joins the context list of `c`; `c`
// followed the pair (`a`, then `b`) when that pair is known.
template <record_store Store>
void learn_link(Store& store, record_number a, record_number b, record_number c) {
    if (b == 0 || c == 0) return;
    learn_follow(store, b, c);
    learn_context(store, b, c);
    if (a != 0) learn_follow_in_context(store, a, b, c);
}

// True when a sentence with this key is not stored even with learning on.
bool key_names_the_program_or_is_empty(std::string_view key);

// The learning step of a typed sentence: the history moves one place, and unless the
// sentence is not to be stored (learning off, or its key) the sentence becomes the current
// phrase and what it followed is learned.
template <record_store Store>
void learn_sentence(Store& store, conversation_history& h, bool learning, std::string_view key,
                    std::string_view line) {
    h.earlier = h.previous;
    h.previous = h.current;
    if (!learning || key_names_the_program_or_is_empty(key)) {
        h.current = 0;
        return;
    }
    // 0 when the phrase file is full and the key is new: not stored either.
    h.current = find_or_add_phrase(store, key, line);
    learn_link(store, h.earlier, h.previous, h.current);
}

// What "LINK" does: the program's last answer learned as following the user's sentence;
// the history is left as it was.
template <record_store Store>
void confirm_answer(Store& store, const conversation_history& h) {
    learn_link(store, h.earlier, h.previous, h.current);
}

// The same through the record files of an open base, the history and the learning switch
// the state's.
void learn_follow(knowledge_state& state, record_number a, record_number b);
void learn_context(knowledge_state& state, record_number a, record_number b);
void learn_follow_in_context(knowledge_state& state, record_number a, record_number b,
                             record_number c);
void learn_sentence(knowledge_state& state, std::string_view key, std::string_view line);
void confirm_answer(knowledge_state& state);

}  // namespace duvo
