// Learning what follows what: follow lists of phrases and of pairs, context lists, and the
// learning step of a typed sentence and of "LINK".
#include <string_view>

#include "knowledge/learning.h"
#include "knowledge/phrase_tree.h"
#include "storage/record_limits.h"

namespace duvo {
namespace {

// Appending a record to a list takes two writes: the record that will point to the new
// one (the owner of an empty list, or the old last record of a chain), and the new record
// itself. Every list append goes through here, so the order of the two writes is decided
// in this one place: the new record first, then the one that links to it. A run stopped
// between the two leaves only an unlinked record beyond the counters, never a link to a
// record that is not in the file.
template <typename WriteLink, typename WriteNew>
void append_to_list(WriteLink write_link, WriteNew write_new) {
    write_new();
    write_link();
}

// The first record of a list, walked from `head` by its next links, that `matches`.
template <typename Record>
struct list_place {
    record_number number = 0;  // the record found; 0 = none matches
    Record record;             // that record, or else the last record of the list
    record_number last = 0;    // the last record's number when none matches
};

template <typename Record, typename Read, typename Matches>
list_place<Record> find_in_list(record_number head, Read read, Matches matches) {
    list_place<Record> found;
    walk_guard guard;
    for (record_number n = head; n != 0; n = found.record.next) {
        guard.visit();
        found.record = read(n);
        if (matches(found.record)) {
            found.number = n;
            return found;
        }
        found.last = n;
    }
    return found;
}

// The entry naming `phrase` in the follow list from `head`.
using follow_entry = list_place<succession_record>;

follow_entry find_follower(const knowledge_files& files, record_number head, record_number phrase) {
    return find_in_list<succession_record>(
        head, [&](record_number n) { return read_succession(files, n); },
        [&](const succession_record& r) { return r.phrase == phrase; });
}

void raise_or_append(knowledge_state& state, const follow_entry& found, record_number phrase,
                     record_number added) {
    if (found.number != 0) {
        succession_record raised = found.record;
        ++raised.count;
        write_succession(state.files, found.number, raised);
        return;
    }
    succession_record last = found.record;
    last.next = added;
    append_to_list([&] { write_succession(state.files, found.last, last); },
                   [&] {
                       write_succession(state.files, added, {phrase, 1, 0});
                   });
}

// Records that `phrase` followed the owner of a follow list: a phrase record or a context
// record, whose total and head are given; `write_owner` writes the owner with the values
// these references hold.
//
// The owner's total is written last, after the entry's count (or the new entry), so that a
// run stopped in between leaves the total at most below the sum of its list, never above
// it: the weighted pick then always ends inside the list.
//
// A total or count is never raised past 32767, and no entry is added when the succession
// file is full; in both cases the step writes nothing at all, so the owner's total stays
// the sum of its list.
template <typename WriteOwner>
void learn_in_follow_list(knowledge_state& state, std::int16_t& total, std::int16_t& head,
                          record_number phrase, WriteOwner write_owner) {
    if (total >= largest_record_number) {
        ++state.steps_at_count_limit;
        return;
    }
    if (head == 0) {
        record_number added = take_next_number(state.counts.succession_count, 0);
        if (added == 0) {
            ++state.steps_without_room;
            return;
        }
        ++total;
        head = added;
        append_to_list(write_owner, [&] { write_succession(state.files, added, {phrase, 1, 0}); });
        return;
    }
    follow_entry found = find_follower(state.files, head, phrase);
    if (found.number != 0 && found.record.count >= largest_record_number) {
        ++state.steps_at_count_limit;
        return;
    }
    record_number added = 0;
    if (found.number == 0) {
        // A new entry needs a number; with the succession file full it is not stored.
        added = take_next_number(state.counts.succession_count, 0);
        if (added == 0) {
            ++state.steps_without_room;
            return;
        }
    }
    raise_or_append(state, found, phrase, added);
    ++total;
    write_owner();
}

// The context record whose before is `before` in the context list from `head`.
using context_entry = list_place<context_record>;

context_entry find_context(const knowledge_files& files, record_number head, record_number before) {
    return find_in_list<context_record>(
        head, [&](record_number n) { return read_context(files, n); },
        [&](const context_record& r) { return r.before == before; });
}

// The three facts of one link: `c` followed `b`; `b` joins the context list of `c`; `c`
// followed the pair (`a`, then `b`) when that pair is known.
void learn_link(knowledge_state& state, record_number a, record_number b, record_number c) {
    if (b == 0 || c == 0) return;
    learn_follow(state, b, c);
    learn_context(state, b, c);
    if (a != 0) learn_follow_in_context(state, a, b, c);
}

}  // namespace

void learn_follow(knowledge_state& state, record_number a, record_number b) {
    phrase_record owner = read_phrase(state.files, a);
    learn_in_follow_list(state, owner.follow_total, owner.follow_head, b,
                         [&] { write_phrase(state.files, a, owner); });
}

void learn_context(knowledge_state& state, record_number a, record_number b) {
    phrase_record owner = read_phrase(state.files, b);
    if (owner.context_head == 0) {
        record_number added = take_next_number(state.counts.context_count, 0);
        if (added == 0) {
            ++state.steps_without_room;
            return;
        }
        owner.context_head = added;
        append_to_list([&] { write_phrase(state.files, b, owner); },
                       [&] {
                           write_context(state.files, added, {a, 0, 0, 0});
                       });
        return;
    }
    context_entry found = find_context(state.files, owner.context_head, a);
    if (found.number != 0) return;
    record_number added = take_next_number(state.counts.context_count, 0);
    if (added == 0) {
        ++state.steps_without_room;
        return;
    }
    context_record last = found.record;
    last.next = added;
    append_to_list([&] { write_context(state.files, found.last, last); },
                   [&] {
                       write_context(state.files, added, {a, 0, 0, 0});
                   });
}

void learn_follow_in_context(knowledge_state& state, record_number a, record_number b,
                             record_number c) {
    phrase_record owner = read_phrase(state.files, b);
    if (owner.context_head == 0) return;
    context_entry found = find_context(state.files, owner.context_head, a);
    if (found.number == 0) return;
    context_record pair = found.record;
    learn_in_follow_list(state, pair.follow_total, pair.follow_head, c,
                         [&] { write_context(state.files, found.number, pair); });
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
    conversation_history& h = state.history;
    h.earlier = h.previous;
    h.previous = h.current;
    if (!state.learning || key_names_the_program_or_is_empty(key)) {
        h.current = 0;
        return;
    }
    // 0 when the phrase file is full and the key is new: not stored either.
    h.current = find_or_add_phrase(state, key, line);
    learn_link(state, h.earlier, h.previous, h.current);
}

void confirm_answer(knowledge_state& state) {
    const conversation_history& h = state.history;
    learn_link(state, h.earlier, h.previous, h.current);
}

}  // namespace duvo
